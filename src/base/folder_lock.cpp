// The lock as flock(2) on a file in the folder: the kernel drops it with the last descriptor, so a program
// that died leaves it free, and O_CLOEXEC keeps it out of child programs and out of a restart's exec.
#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / folder_lock_file;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  int status;
  while ((status = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (status == 0) return FolderLock(fd);
  const int failure = errno;
  ::close(fd);
  if (failure == EWOULDBLOCK) return std::nullopt;
  return fail(Error::from_errno(failure));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace base
