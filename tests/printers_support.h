// Shared by the printers tests: temporary folders, stand-in tools put first on PATH, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace printers_testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qp-printers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sets an environment variable for one scope and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of stand-in tools placed first on PATH for one scope. Every stand-in's command line is appended
// to calls.log as one line; `original_path` lets a stand-in run the real tool.
class StandIns {
 public:
  StandIns() : original_path_(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
    path_env_.emplace("PATH", (dir_.path() / "bin").string() + ":" + original_path_);
    fs::create_directory(dir_.path() / "bin");
  }

  // A stand-in that logs its name and arguments, then runs `body` (shell).
  void add(const std::string& name, const std::string& body) {
    write_file(dir_.path() / "bin" / name,
               "#!/bin/sh\necho \"" + name + " $*\" >>'" + log_path().string() + "'\n" + body + "\n", fs::perms(0755));
  }
  // pkexec that runs the real tool, as an approved elevation would.
  void add_approving_pkexec() { add("pkexec", "PATH='" + original_path_ + "' exec \"$@\""); }
  void add_exiting(const std::string& name, int status) { add(name, "exit " + std::to_string(status)); }

  [[nodiscard]] fs::path log_path() const { return dir_.path() / "calls.log"; }
  [[nodiscard]] std::string calls() const { return fs::exists(log_path()) ? read_file(log_path()) : std::string(); }
  // Only our stand-ins and nothing else: real tools disappear.
  void hide_real_tools() { path_env_.emplace("PATH", (dir_.path() / "bin").string()); }

 private:
  TempDir dir_;
  std::string original_path_;
  std::optional<ScopedEnv> path_env_;
};

}  // namespace printers_testing
