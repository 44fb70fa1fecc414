// One program per data folder: an exclusive lock that a program holds on its folder for its whole life.
// A lock left by a program that ended, however it ended, is free again. The lock does not pass to child
// programs nor to the program a restart runs in the same process, which takes it anew.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace base {

// The file in the data folder that carries the lock; its content is never read or written.
inline constexpr const char* folder_lock_file = "instance.lock";

class FolderLock {
 public:
  // Locks the existing folder `folder` without waiting; nullopt when another program holds it.
  static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& folder);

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
