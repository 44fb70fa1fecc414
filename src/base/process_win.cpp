// Child processes through CreateProcessW: the command line is built so that the child's C runtime hands
// it each argument whole, whatever blanks, quotes or backslashes it holds.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/command_line_win.h"
#include "base/process.h"
#include "base/wide_win.h"

namespace base {
namespace {

using win::Handle;

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    win::append_argument<wchar_t>(line, win::to_wide(arg));
  }
  return line;
}

// The program's environment with `changes` set on top, as CreateProcessW takes it: sorted is not
// required, each "name=value" ended by a null, the block by one more.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> entries;
  if (wchar_t* own = GetEnvironmentStringsW(); own != nullptr) {
    for (const wchar_t* p = own; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : changes) {
    std::wstring key = win::to_wide(name) + L'=';
    std::erase_if(entries, [&](const std::wstring& entry) {
      return entry.size() >= key.size() && CompareStringOrdinal(entry.data(), static_cast<int>(key.size()), key.data(),
                                                                static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
    });
    entries.push_back(key + win::to_wide(value));
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

Handle inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

Handle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// A pipe whose child end alone is inheritable.
bool make_pipe(Handle& parent_end, Handle& child_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  parent_end = Handle(child_reads ? write_end : read_end);
  child_end = Handle(child_reads ? read_end : write_end);
  SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0);
  return true;
}

using Clock = std::chrono::steady_clock;

// How often a run looks at its child, its stop flag and its time limit.
constexpr DWORD check_ms = 50;
// Input goes to the child in pieces, so that each piece it takes counts as progress towards a time limit.
constexpr std::size_t input_piece = 64 * 1024;
// Once a bounded child has ended, its pipes get this long to drain: a process it started outside the job
// may hold them open for ever, and the run is judged by the exit status, not by the pipes.
constexpr std::chrono::milliseconds exited_pipe_grace{500};
// How long an ended child may take to be gone: termination is asynchronous.
constexpr DWORD terminated_wait_ms = 5000;

// One piped output, read on a thread of its own. The thread shares the reader with the run, which may
// leave it behind when a process outside its reach holds the pipe open.
struct Reader {
  Handle pipe;
  std::mutex mutex;
  std::condition_variable finished;
  std::string text;
  bool done = false;
};

std::thread start_reader(const std::shared_ptr<Reader>& reader) {
  return std::thread([reader] {
    char buffer[16 * 1024];
    DWORD got = 0;
    while (ReadFile(reader->pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard lock(reader->mutex);
      reader->text.append(buffer, got);
    }
    std::lock_guard lock(reader->mutex);
    reader->done = true;
    reader->finished.notify_all();
  });
}

// What the reader holds once its pipe has closed or, with a grace, once that has passed.
std::string collect(const std::shared_ptr<Reader>& reader, std::thread& thread,
                    std::optional<std::chrono::milliseconds> grace) {
  if (!thread.joinable()) return {};
  std::unique_lock lock(reader->mutex);
  bool done = grace ? reader->finished.wait_for(lock, *grace, [&] { return reader->done; })
                    : (reader->finished.wait(lock, [&] { return reader->done; }), true);
  std::string text = std::move(reader->text);
  lock.unlock();
  if (done) {
    thread.join();
  } else {
    thread.detach();
  }
  return text;
}

// The piped input, written on a thread of its own so that a child that stops taking it cannot hold the
// run beyond its bounds. Each piece taken is progress.
struct Writer {
  Handle pipe;
  std::string owned;  // a bounded run's input, which a writer left behind may still be reading
  std::string_view input;
  std::atomic<Clock::rep> progress{Clock::now().time_since_epoch().count()};
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::string message;  // set before `failed`
};

void write_input(Writer& writer) {
  std::string_view left = writer.input;
  while (!left.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min(left.size(), input_piece));
    DWORD written = 0;
    if (!WriteFile(writer.pipe.get(), left.data(), chunk, &written, nullptr)) {
      writer.message = win::last_error().outermost();
      writer.failed = true;
      break;
    }
    left.remove_prefix(written);
    writer.progress = Clock::now().time_since_epoch().count();
  }
  writer.pipe.reset();
  writer.progress = Clock::now().time_since_epoch().count();
  writer.done = true;
}

// A job that the child is placed in before it runs, so that ending the run ends every process it started
// too; closing the job's last handle ends them as well, so nothing of a bounded run outlives it. Empty
// when the system refuses one: the child alone is then ended.
Handle kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return Handle();
  return job;
}

std::unexpected<ProcessError> failure(ProcessFailure kind) {
  return std::unexpected(ProcessError{kind, win::last_error().outermost()});
}

// Inheritable handles exist only while one child is being created, so no other child gets them.
std::mutex spawn_mutex;

std::expected<ProcessResult, ProcessError> run_child(const ProcessRequest& request, const ProcessBounds* bounds) {
  if (request.argv.empty()) return std::unexpected(ProcessError{ProcessFailure::Start, "no program given"});

  Handle child_in, child_out, child_err, parent_in, parent_out, parent_err;
  Handle job;
  if (bounds != nullptr && bounds->whole_tree) job = kill_on_close_job();
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(spawn_mutex);
    switch (request.stdin_mode) {
      case Stream::Null:
        child_in = inheritable_null(GENERIC_READ);
        break;
      case Stream::Inherit:
        child_in = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
        break;
      case Stream::Pipe:
        if (!make_pipe(parent_in, child_in, true)) return failure(ProcessFailure::Start);
        break;
      case Stream::File: {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        child_in = Handle(CreateFileW(request.input_file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!child_in.valid()) return failure(ProcessFailure::Start);
        break;
      }
    }
    auto output = [&](Stream mode, DWORD standard, Handle& parent_end, Handle& child_end) {
      if (mode == Stream::Pipe) return make_pipe(parent_end, child_end, false);
      child_end = mode == Stream::Inherit ? inheritable_copy(GetStdHandle(standard)) : inheritable_null(GENERIC_WRITE);
      return true;
    };
    if (!output(request.stdout_mode, STD_OUTPUT_HANDLE, parent_out, child_out) ||
        !output(request.stderr_mode, STD_ERROR_HANDLE, parent_err, child_err)) {
      return failure(ProcessFailure::Start);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_err.get();

    std::wstring line = command_line(request.argv);
    // Windows starts no program with a longer command line; wine would, so the limit is kept here.
    constexpr std::size_t max_command_line = 32767;
    if (line.size() >= max_command_line) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return failure(ProcessFailure::Start);
    }
    std::wstring environment;
    if (!request.env.empty()) environment = environment_block(request.env);
    // A program named with its folder starts from there alone; a bare name is looked up on the program
    // search path, ".exe" added.
    const std::string& program = request.argv.front();
    bool has_folder = program.find_first_of("\\/:") != std::string::npos;
    std::wstring application = has_folder ? win::to_wide(program) : std::wstring();
    // A child placed in a job starts suspended, so that it runs nothing, and starts nothing, outside it.
    DWORD flags = 0;
    if (!request.env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (request.no_console_window) flags |= CREATE_NO_WINDOW;
    if (job.valid()) flags |= CREATE_SUSPENDED;
    BOOL started = CreateProcessW(has_folder ? application.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                                  flags, request.env.empty() ? nullptr : environment.data(), nullptr, &startup, &info);
    if (!started) {
      DWORD code = GetLastError();
      bool not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
      return failure(not_found ? ProcessFailure::NotFound : ProcessFailure::Start);
    }
    child_in.reset();
    child_out.reset();
    child_err.reset();
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (job.valid()) {
    // A system that refuses the job (an older one, inside a job of its own) still runs the child, which is
    // then the only process a bound can end.
    if (!AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ResumeThread(thread.get());
  }

  auto out = std::make_shared<Reader>();
  auto err = std::make_shared<Reader>();
  std::thread out_reader;
  std::thread err_reader;
  out->pipe = std::move(parent_out);
  err->pipe = std::move(parent_err);
  if (out->pipe.valid()) out_reader = start_reader(out);
  if (err->pipe.valid()) err_reader = start_reader(err);
  auto writer = std::make_shared<Writer>();
  std::thread writer_thread;
  if (parent_in.valid()) {
    writer->pipe = std::move(parent_in);
    if (bounds != nullptr) {
      writer->owned = std::string(request.input);
      writer->input = writer->owned;
    } else {
      writer->input = request.input;
    }
    writer_thread = std::thread([writer] { write_input(*writer); });
  }

  enum class Cut { None, Stopped, TimedOut, WriteFailed } cut = Cut::None;
  auto end_child = [&] {
    if (!job.valid() || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), terminated_wait_ms);
  };
  auto stop_deadline = Clock::time_point::max();
  bool exited = false;
  DWORD wait_code = 0;
  std::string wait_message;
  for (;;) {
    wait_code = WaitForSingleObject(process.get(), check_ms);
    if (wait_code == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (wait_code != WAIT_TIMEOUT) {
      wait_message = win::last_error().outermost();
      break;
    }
    auto now = Clock::now();
    if (writer->failed) {
      cut = Cut::WriteFailed;
    } else if (bounds != nullptr) {
      if (bounds->stop != nullptr && bounds->stop->load() && stop_deadline == Clock::time_point::max()) {
        stop_deadline = now + bounds->stop_wait;
      }
      auto progress = Clock::time_point(Clock::duration(writer->progress.load()));
      if (now >= stop_deadline) {
        cut = Cut::Stopped;
      } else if (bounds->time_limit && now - progress >= *bounds->time_limit) {
        cut = Cut::TimedOut;
      }
    }
    if (cut != Cut::None) {
      end_child();
      break;
    }
  }
  // The child has ended: the writer fails on the broken pipe. A helper outside the job that holds the
  // pipe could still hold the writer, which is then left to end with it.
  if (writer_thread.joinable()) {
    if (cut != Cut::None || bounds != nullptr) {
      auto until = Clock::now() + exited_pipe_grace;
      while (!writer->done && Clock::now() < until) Sleep(check_ms);
    }
    if (writer->done || (cut == Cut::None && bounds == nullptr)) {
      writer_thread.join();
    } else {
      writer_thread.detach();
    }
  }
  std::optional<std::chrono::milliseconds> grace;
  if (bounds != nullptr || cut != Cut::None) grace = exited_pipe_grace;
  ProcessResult result;
  result.out = collect(out, out_reader, grace);
  result.err = collect(err, err_reader, grace);

  switch (cut) {
    case Cut::Stopped:
      return std::unexpected(ProcessError{ProcessFailure::Stopped, "stopped while the program ran"});
    case Cut::TimedOut:
      return std::unexpected(ProcessError{ProcessFailure::TimedOut, "the program did not finish in time"});
    case Cut::WriteFailed:
      return std::unexpected(ProcessError{ProcessFailure::Write, writer->message});
    case Cut::None:
      break;
  }
  if (writer->failed) return std::unexpected(ProcessError{ProcessFailure::Write, writer->message});
  DWORD code = 0;
  if (!exited || !GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(ProcessError{ProcessFailure::Wait, exited ? win::last_error().outermost() : wait_message});
  }
  result.exited = true;
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
  return run_child(request, nullptr);
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request, const ProcessBounds& bounds) {
  return run_child(request, &bounds);
}

}  // namespace base
