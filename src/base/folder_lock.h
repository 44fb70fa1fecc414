// One program per data folder: an exclusive lock that a program holds on its folder for its whole life.
// A lock left by a program that ended, however it ended, is free again. The lock does not pass to child
// programs nor to the program a restart runs in the same process, which takes it anew.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace base {

#ifdef _WIN32
// The file in the data folder that carries the lock; its content is never read or written. It cannot be
// deleted while a program holds it.
inline constexpr const char* folder_lock_file = "instance.lock";
#endif

class FolderLock {
 public:
  // Locks the existing folder `folder` without waiting; nullopt when another program holds it. A folder
  // this program cannot write, or whose file system has no locks, is an error that says so.
  static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& folder);

  // As try_take, waiting for the program that holds the folder to let it go: as long as that program is
  // ending (POSIX), and up to `limit` while it runs on.
  static Result<std::optional<FolderLock>> take_within(const std::filesystem::path& folder,
                                                       std::chrono::milliseconds limit);

#ifndef _WIN32
  // Whether the program that holds `folder` has begun to end (or nothing holds it): a start that meets it
  // waits for the folder instead of leaving it to that program. A start waiting for the folder counts as a
  // program that runs on, so a third start leaves the folder to it.
  static bool holder_is_ending(const std::filesystem::path& folder);

  // This program's end has begun: it keeps the folder until the process ends, but later starts wait for it.
  void end_begins();
#endif

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
#ifdef _WIN32
  explicit FolderLock(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
#else
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

}  // namespace base
