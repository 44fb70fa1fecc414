// The lock as the lock file held open without sharing: a second opener is refused, and the system closes
// the handle of a program that died. The handle is not inherited by child programs.
#include <windows.h>

#include <utility>

#include "base/folder_lock.h"
#include "base/wide_win.h"

namespace base {

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / folder_lock_file;
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return FolderLock(handle);
  if (GetLastError() == ERROR_SHARING_VIOLATION) return std::nullopt;
  return fail(win::last_error());
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

}  // namespace base
