#include <gio/gio.h>

#include <memory>

#include "base/process.h"

namespace base {
namespace {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

GSubprocessFlags flags_for(const ProcessRequest& request) {
  int flags = G_SUBPROCESS_FLAGS_NONE;
  if (request.stdin_mode == Stream::Pipe) flags |= G_SUBPROCESS_FLAGS_STDIN_PIPE;
  if (request.stdin_mode == Stream::Inherit) flags |= G_SUBPROCESS_FLAGS_STDIN_INHERIT;
  if (request.stdout_mode == Stream::Pipe) flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
  if (request.stdout_mode == Stream::Null) flags |= G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
  if (request.stderr_mode == Stream::Pipe) flags |= G_SUBPROCESS_FLAGS_STDERR_PIPE;
  if (request.stderr_mode == Stream::Null) flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
  return static_cast<GSubprocessFlags>(flags);
}

std::string bytes_text(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return data == nullptr ? std::string() : std::string(data, size);
}

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
  if (request.argv.empty()) return std::unexpected(ProcessError{ProcessFailure::Start, "no program given"});

  GObjectPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags_for(request)));
  if (request.stdin_mode == Stream::File) {
    g_subprocess_launcher_set_stdin_file_path(launcher.get(), request.input_file.c_str());
  }
  for (const auto& [name, value] : request.env) {
    g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
  }
  for (const auto& name : request.unset_env) g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());

  std::vector<const gchar*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& arg : request.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GError* raw_error = nullptr;
  GObjectPtr<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw_error));
  if (!child) {
    GErrorPtr error(raw_error);
    bool not_found = g_error_matches(error.get(), G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT);
    return std::unexpected(ProcessError{not_found ? ProcessFailure::NotFound : ProcessFailure::Start, error->message});
  }

  GBytesPtr input;
  if (request.stdin_mode == Stream::Pipe) input.reset(g_bytes_new_static(request.input.data(), request.input.size()));
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  gboolean communicated = g_subprocess_communicate(child.get(), input.get(), nullptr,
                                                   request.stdout_mode == Stream::Pipe ? &out : nullptr,
                                                   request.stderr_mode == Stream::Pipe ? &err : nullptr, &raw_error);
  GBytesPtr out_bytes(out);
  GBytesPtr err_bytes(err);
  if (!communicated) {
    GErrorPtr error(raw_error);
    bool write_failed = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE);
    g_subprocess_force_exit(child.get());
    g_subprocess_wait(child.get(), nullptr, nullptr);
    return std::unexpected(ProcessError{write_failed ? ProcessFailure::Write : ProcessFailure::Wait, error->message});
  }

  ProcessResult result;
  result.exited = g_subprocess_get_if_exited(child.get()) != FALSE;
  result.exit_status = result.exited ? g_subprocess_get_exit_status(child.get()) : -1;
  result.out = bytes_text(out_bytes.get());
  result.err = bytes_text(err_bytes.get());
  return result;
}

}  // namespace base
