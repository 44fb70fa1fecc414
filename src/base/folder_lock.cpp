// The lock as flock(2) on the data folder's own directory: nothing in the folder can be deleted or replaced
// to free it, the kernel drops it with the last descriptor (a program that died leaves it free), and
// O_CLOEXEC keeps it out of child programs and out of a restart's exec. On the same descriptor a read lock
// of its open file description marks a program that runs on; its end drops the mark, so a start can tell
// an ending program from a running one.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/folder_lock.h"

namespace base {
namespace {

constexpr std::chrono::milliseconds retry_every{20};

struct flock running_mark(short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = 0;
  mark.l_len = 1;
  return mark;
}

// Setting and dropping the mark never fail on a folder that takes locks; without it a later start merely
// waits for the folder before it ends.
void set_mark(int fd, short type) {
  struct flock mark = running_mark(type);
  (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

// No other program marks the folder as running on: its holder, if any, is ending. This descriptor's own
// mark does not count.
bool no_other_mark(int fd) {
  struct flock probe = running_mark(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

Result<int> open_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(Error::from_errno(errno));
  return fd;
}

// The program writes in the folder it holds: one it cannot write is refused with the system's reason here,
// not at the first save.
Result<void> check_writable(int fd) {
  if (::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) return fail(Error::from_errno(errno));
  return {};
}

// True: taken; false: another program holds it.
Result<bool> lock(int fd, const std::filesystem::path& folder) {
  int status;
  while ((status = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (status == 0) return true;
  const int failure = errno;
  if (failure == EWOULDBLOCK) return false;
  if (failure == ENOLCK || failure == ENOTSUP || failure == EOPNOTSUPP) {
    return fail(Error::from_errno(failure).context(
        fmt::format("the file system of {} does not support locks", folder.string())));
  }
  return fail(Error::from_errno(failure));
}

}  // namespace

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& folder) {
  return take_within(folder, std::chrono::milliseconds::zero());
}

Result<std::optional<FolderLock>> FolderLock::take_within(const std::filesystem::path& folder,
                                                          std::chrono::milliseconds limit) {
  auto fd = open_folder(folder);
  if (!fd) return fail(fd.error());
  FolderLock held(*fd);
  if (auto writable = check_writable(*fd); !writable) return fail(writable.error());
  // A start that waits is marked too, so that a third start leaves the folder to it.
  if (limit > std::chrono::milliseconds::zero()) set_mark(*fd, F_RDLCK);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = lock(*fd, folder);
    if (!taken) return fail(taken.error());
    if (*taken) break;
    const auto now = std::chrono::steady_clock::now();
    // A holder that is still ending lets the folder go once its end is done, however long that takes.
    if (limit > std::chrono::milliseconds::zero() && no_other_mark(*fd)) until = now + limit;
    if (now >= until) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(retry_every, until - now));
  }
  set_mark(*fd, F_RDLCK);
  return std::optional<FolderLock>(std::move(held));
}

bool FolderLock::holder_is_ending(const std::filesystem::path& folder) {
  auto fd = open_folder(folder);
  if (!fd) return false;
  const bool ending = no_other_mark(*fd);
  ::close(*fd);
  return ending;
}

void FolderLock::end_begins() {
  if (fd_ >= 0) set_mark(fd_, F_UNLCK);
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
