// The two folder routes: one loop that takes up settled job files, forwards them, records them and moves
// them into "processed".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "base/clock.h"
#include "base/text.h"
#include "base/uuid.h"
#include "capture.h"
#include "capture_detail.h"

namespace capture {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> job_extensions = {"zpl", "raw", "prn", "spl", "ps",
                                                            "pdf", "png", "jpg", "jpeg"};
constexpr std::string_view processed_folder = "processed";
constexpr std::string_view unnamed_label = "spool-job";

bool is_job_name(const fs::path& name) {
  std::string extension = name.extension().string();  // "" for ".hidden" and names without a dot
  if (extension.size() < 2) return false;
  extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(job_extensions.begin(), job_extensions.end(), extension) != job_extensions.end();
}

std::string label_for(const fs::path& name) {
  std::string text = name.string();
  return base::decode_utf8_lossy(text) == text ? text : std::string(unnamed_label);
}

std::string processed_name(std::string_view label) {
  std::string safe(label);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), '\\', '_');
  return fmt::format("{}-{}-{}", base::file_stamp(base::utc_now()), base::new_uuid_v4(), safe);
}

// What identifies one version of a file: a file that changes is a new job.
struct FileMark {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const FileMark&) const = default;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Up to `limit` bytes from the start of the file.
base::Result<std::string> read_prefix(const fs::path& path, std::uint64_t limit) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return base::fail(base::Error::from_errno(errno != 0 ? errno : EIO));
  std::string bytes;
  std::array<char, raw_chunk_bytes> chunk{};
  while (bytes.size() < limit) {
    std::size_t want = std::min<std::uint64_t>(chunk.size(), limit - bytes.size());
    std::size_t got = std::fread(chunk.data(), 1, want, file.get());
    bytes.append(chunk.data(), got);
    if (got < want) {
      if (std::ferror(file.get())) return base::fail(base::Error::from_errno(errno != 0 ? errno : EIO));
      break;
    }
  }
  return bytes;
}

// Sends the whole file, from memory when it was read whole, else streamed from disk.
Forwarding send_upstream(std::string_view forward_addr, std::chrono::milliseconds timeout, std::string_view bytes,
                         const fs::path& path, bool read_whole) {
  auto upstream = detail::open_upstream(forward_addr, timeout);
  if (!upstream) return {false, std::move(upstream.error())};
  auto write_failed = [](const base::Error& error) {
    return Forwarding{false, fmt::format("forward write failed: {}", error.full())};
  };
  if (read_whole) {
    if (auto written = upstream->write_all(bytes); !written) return write_failed(written.error());
    return {true, std::nullopt};
  }
  std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return {false, fmt::format("spool file read failed: {}", base::Error::from_errno(errno).full())};
  std::array<char, raw_chunk_bytes> chunk{};
  for (;;) {
    std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got > 0) {
      if (auto written = upstream->write_all({chunk.data(), got}); !written) return write_failed(written.error());
    }
    if (got < chunk.size()) {
      if (std::ferror(file.get())) {
        return {false, fmt::format("spool file read failed: {}", base::Error::from_errno(errno).full())};
      }
      return {true, std::nullopt};
    }
  }
}

class FolderRoute {
 public:
  FolderRoute(model::AppConfig settings, state::SharedState shared, AppHandlePtr app, StopFlag stop_flag,
              fs::path folder, std::string source, bool already_forwarded, CaptureProfile profile)
      : settings_(std::move(settings)),
        shared_(std::move(shared)),
        app_(std::move(app)),
        stop_flag_(std::move(stop_flag)),
        folder_(std::move(folder)),
        source_(std::move(source)),
        already_forwarded_(already_forwarded),
        profile_(std::move(profile)) {}

  void run() {
    std::error_code ignored;
    fs::create_directories(folder_ / processed_folder, ignored);
    while (!stop_flag_->load()) {
      if (!pass()) {
        detail::pause(stop_flag_, profile_.timings.spool_list_retry);
        continue;
      }
      detail::pause(stop_flag_, profile_.timings.spool_pass_pause);
    }
  }

 private:
  // One look at the folder; false when it could not be listed.
  bool pass() {
    std::error_code failure;
    fs::directory_iterator listing(folder_, failure);
    if (failure) {
      std::string text = base::Error::from_code(failure).full();
      // Recorded when the failure starts or changes, not on every retry.
      if (listing_failure_ != text) {
        detail::push_failure_job(shared_, *app_, source_spool_folder, base::decode_utf8_lossy(folder_.string()),
                                 fmt::format("spool read failed: {}", text));
        listing_failure_ = std::move(text);
      }
      return false;
    }
    listing_failure_.reset();

    std::set<fs::path> present;
    for (; listing != fs::directory_iterator(); listing.increment(failure)) {
      if (failure) break;
      present.insert(listing->path());
      take_up(*listing);
    }
    // Forget files that left the folder, so a new file under an old name is a new job. A listing that broke
    // off names only some files: forgetting the rest would take stuck files up again.
    if (!failure) std::erase_if(stuck_, [&](const auto& entry) { return !present.contains(entry.first); });
    return true;
  }

  void take_up(const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    fs::path name = path.filename();
    if (!is_job_name(name)) return;
    std::error_code failure;
    // Links followed. Only regular files: reading a pipe or device would stall the route.
    if (!fs::is_regular_file(entry.status(failure)) || failure) return;
    FileMark mark;
    mark.size = fs::file_size(path, failure);
    if (failure) return;
    mark.modified = fs::last_write_time(path, failure);
    if (failure) return;
    if (fs::file_time_type::clock::now() - mark.modified < profile_.timings.spool_settle_age) return;
    // A file recorded before but not moved away, or unreadable, waits until it changes.
    if (auto found = stuck_.find(path); found != stuck_.end() && found->second == mark) return;

    std::string label = label_for(name);
    std::uint64_t limit = profile_.timings.max_copy_bytes;
    // One byte past the limit tells a file that outgrew its copy.
    auto bytes = read_prefix(path, limit + 1);
    if (!bytes) {
      process_payload(shared_, *app_, source_, label, {}, false,
                      fmt::format("spool file read failed: {}", bytes.error().full()));
      stuck_[path] = mark;
      return;
    }
    bool read_whole = bytes->size() <= limit;
    std::uint64_t total = read_whole ? bytes->size() : std::max<std::uint64_t>(mark.size, bytes->size());
    if (!read_whole) bytes->resize(limit);

    Forwarding result = forward(*bytes, path, read_whole);
    if (!read_whole && !result.error) result.error = capped_copy_note(limit);
    process_payload(shared_, *app_, source_, label, *bytes, result.forwarded, std::move(result.error), total);

    fs::rename(path, folder_ / processed_folder / processed_name(label), failure);
    if (failure) stuck_[path] = mark;
  }

  Forwarding forward(std::string_view bytes, const fs::path& path, bool read_whole) {
    if (already_forwarded_ && profile_.cups) return {true, std::nullopt};
    if (!base::is_blank(settings_.forward_addr)) {
      return send_upstream(settings_.forward_addr, profile_.timings.forward_connect_timeout, bytes, path,
                           read_whole);
    }
#ifndef _WIN32
    if (profile_.cups && !base::is_blank(settings_.forward_printer)) {
      return read_whole ? forward_to_system_printer(settings_.forward_printer, bytes)
                        : forward_file_to_system_printer(settings_.forward_printer, path);
    }
#endif
    return {false, std::nullopt};
  }

  model::AppConfig settings_;
  state::SharedState shared_;
  AppHandlePtr app_;
  StopFlag stop_flag_;
  fs::path folder_;
  std::string source_;
  bool already_forwarded_;
  CaptureProfile profile_;
  std::map<fs::path, FileMark> stuck_;
  std::optional<std::string> listing_failure_;
};

}  // namespace

void spool_folder_loop(model::AppConfig settings, state::SharedState shared, AppHandlePtr app, StopFlag stop_flag,
                       fs::path folder, std::string source, bool already_forwarded, CaptureProfile profile) {
  FolderRoute(std::move(settings), std::move(shared), std::move(app), std::move(stop_flag), std::move(folder),
              std::move(source), already_forwarded, std::move(profile))
      .run();
}

}  // namespace capture
