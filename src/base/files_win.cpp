// The Windows form of the whole-file helpers, over the C runtime's descriptors (which set errno), and
// the durable replacement of a file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/files_win.h"
#include "base/wide_win.h"

namespace base {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    int got = ::_read(fd, buffer, sizeof buffer);
    if (got < 0) {
      int failure = errno;
      ::_close(fd);
      return fail(Error::from_errno(failure));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::_close(fd);
  return content;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    int written = ::_write(fd, data.data(), chunk);
    if (written < 0) return fail(Error::from_errno(errno));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::filesystem::path> temp_folder(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return fail(Error::from_code(error));
  return folder;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    int failure = errno;
    std::error_code ignored;
    // Windows refuses to open a folder as a file with "access denied".
    if (failure == EACCES && std::filesystem::is_directory(path, ignored)) failure = EISDIR;
    return fail(Error::from_errno(failure));
  }
  auto failed = [fd](int failure) {
    ::_close(fd);
    return fail(Error::from_errno(failure));
  };
  struct _stat64 info {};
  if (::_fstat64(fd, &info) != 0) return failed(errno);
  if ((info.st_mode & _S_IFMT) == _S_IFDIR) return failed(EISDIR);
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return failed(EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return failed(EFBIG);
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    int got = ::_read(fd, buffer, sizeof buffer);
    if (got < 0) return failed(errno);
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > max_bytes) return failed(EFBIG);
  }
  ::_close(fd);
  return content;
}

// A replacing move with write-through is on disk when it returns; folders need no flush of their own here.
Result<void> sync_folder(const std::filesystem::path&) { return {}; }

Result<void> replace_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                  std::string_view content) {
  {
    win::Handle file(
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(win::last_error());
    while (!content.empty()) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
      if (!WriteFile(file.get(), content.data(), chunk, &written, nullptr)) return fail(win::last_error());
      content.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) return fail(win::last_error());
  }
  // One step that replaces the target and returns only once the move is on disk.
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win::last_error());
  }
  return {};
}

}  // namespace base
