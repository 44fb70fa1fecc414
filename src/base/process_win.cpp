// Child processes through CreateProcessW: the command line is built so that the child's C runtime hands
// it each argument whole, whatever blanks, quotes or backslashes it holds.
#include <windows.h>

#include <mutex>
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

void drain(HANDLE pipe, std::string& into) {
  char buffer[16 * 1024];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

std::unexpected<ProcessError> failure(ProcessFailure kind) {
  return std::unexpected(ProcessError{kind, win::last_error().outermost()});
}

// Inheritable handles exist only while one child is being created, so no other child gets them.
std::mutex spawn_mutex;

}  // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
  if (request.argv.empty()) return std::unexpected(ProcessError{ProcessFailure::Start, "no program given"});

  Handle child_in, child_out, child_err, parent_in, parent_out, parent_err;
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
    BOOL started = CreateProcessW(has_folder ? application.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                                  request.env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                                  request.env.empty() ? nullptr : environment.data(), nullptr, &startup, &info);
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

  ProcessResult result;
  std::thread out_reader;
  std::thread err_reader;
  if (parent_out.valid()) out_reader = std::thread([&] { drain(parent_out.get(), result.out); });
  if (parent_err.valid()) err_reader = std::thread([&] { drain(parent_err.get(), result.err); });

  bool write_failed = false;
  std::string write_message;
  if (parent_in.valid()) {
    std::string_view left = request.input;
    while (!left.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 20));
      DWORD written = 0;
      if (!WriteFile(parent_in.get(), left.data(), chunk, &written, nullptr)) {
        write_failed = true;
        write_message = win::last_error().outermost();
        break;
      }
      left.remove_prefix(written);
    }
    parent_in.reset();
  }
  if (write_failed) TerminateProcess(process.get(), 1);

  bool waited = WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0;
  std::string wait_message = waited ? std::string() : win::last_error().outermost();
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  if (write_failed) return std::unexpected(ProcessError{ProcessFailure::Write, write_message});
  DWORD code = 0;
  if (!waited || !GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(ProcessError{ProcessFailure::Wait, waited ? win::last_error().outermost() : wait_message});
  }
  result.exited = true;
  result.exit_status = static_cast<int>(code);
  return result;
}

}  // namespace base
