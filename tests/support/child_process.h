// A child process for end-to-end tests: its whole environment chosen by the test, its standard error kept.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

using Environment = std::map<std::string, std::string>;

// The test's own environment, as a map to change.
inline Environment current_environment() {
  Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return env;
}

class ChildProcess {
 public:
  // keep_stderr: the child's standard error is read by wait(); otherwise it shares the test's own.
  ChildProcess(const std::vector<std::string>& argv, const Environment& env, bool keep_stderr = true) {
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. Its own process group, so the test can end it with every
      // child it started; and it ends with the test, even when the test is killed on a time-out.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(null_in, 0);
      ::dup2(null_out, 1);
      if (keep_stderr) ::dup2(pipe_fds[1], 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_in);
    ::close(null_out);
    ::close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGTERM);
      wait();
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // True once the process has ended by itself, checked until `limit` has passed; then wait() does not block
  // on the process (only on children of its that still hold its standard error).
  bool ends_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Reads standard error to its end and waits for the exit; the exit status, or nullopt after a signal.
  std::optional<int> wait() {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(stderr_fd_, chunk, sizeof chunk)) > 0) stderr_text_.append(chunk, static_cast<size_t>(got));
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }

  [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string stderr_text_;
};

}  // namespace testing_support
