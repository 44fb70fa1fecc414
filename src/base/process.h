// Child processes started directly (no shell) with their arguments one by one.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class Stream {
  Null,     // /dev/null (stdin: an empty input; output: discarded)
  Inherit,  // the program's own stream
  Pipe,     // stdin: `input` is written, then closed; output: kept in the result
  File,     // stdin only: the file `input_file`, read by the child itself (for inputs too large to hold)
};

struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path, unless it names its folder
  Stream stdin_mode = Stream::Null;
  std::string_view input;            // written when stdin_mode is Pipe; must outlive the call
  std::filesystem::path input_file;  // read when stdin_mode is File
  Stream stdout_mode = Stream::Null;
  Stream stderr_mode = Stream::Null;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the program's own environment
  std::vector<std::string> unset_env = {};               // removed from the program's own environment
  // Windows: the child gets no console window of its own (CREATE_NO_WINDOW), so a windowed program's
  // helper runs unseen. Nothing changes elsewhere.
  bool no_console_window = false;
};

struct ProcessResult {
  bool exited = false;  // false when ended by a signal
  int exit_status = -1;
  std::string out;  // raw bytes of a piped stdout
  std::string err;  // raw bytes of a piped stderr

  [[nodiscard]] bool success() const { return exited && exit_status == 0; }
};

enum class ProcessFailure {
  NotFound,  // the program does not exist on the search path
  Start,     // any other start failure
  Write,     // writing stdin failed (the child was killed)
  Wait,      // waiting for the child or reading its output failed
  Stopped,   // the run's stop flag ended it (ProcessBounds)
  TimedOut,  // the run's time limit ended it (ProcessBounds)
};

struct ProcessError {
  ProcessFailure kind;
  std::string message;  // the system's text
};

// Waits for the child to exit, without a time limit. A child that stops reading a piped input makes the
// write fail (ProcessFailure::Write) only where SIGPIPE is ignored, as main does; elsewhere the signal ends
// the caller, so tests that pipe input ignore it too.
std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request);

// What may cut a run short. A child that reaches a bound is asked to end (SIGTERM) and killed `end_grace`
// later; the run then fails as Stopped or TimedOut, whatever the child did meanwhile. Windows has no such
// request for a program without a window: there the child and every process it started are ended at once,
// and none of them outlives a bounded run, however it ends (unless `whole_tree` is false).
struct ProcessBounds {
  // Once true (or true from the start), the child has `stop_wait` left to end by itself.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds stop_wait{0};
  // The longest the child may go without taking any of a piped input, and may take to end once it has all
  // of its input.
  std::optional<std::chrono::milliseconds> time_limit;
  std::chrono::milliseconds end_grace = std::chrono::seconds(2);
  // Windows: the child runs in a job of the run's own, so that ending it ends what it started too. False for
  // a child whose work is done by processes the system starts for it elsewhere, which no job would reach.
  bool whole_tree = true;
};

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request, const ProcessBounds& bounds);

}  // namespace base
