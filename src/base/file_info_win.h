// What the spool folder route asks of a file, in the Windows platform's terms: the folder's names, what
// a file is (its volume's serial number and its file index) and the facts that tell one version of it from
// another, and reads through C runtime descriptors of files
// opened so that they can still be moved away while open. Paths of any length: the runtime's own folder
// reader stops at MAX_PATH characters.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace capture::windows_files {

struct FileInfo {
  std::uint64_t st_dev = 0;       // the volume's serial number
  std::uint64_t st_ino = 0;       // the file index, or the low half of a 128-bit file id
  std::uint64_t st_ino_high = 0;  // the high half of a 128-bit file id (ReFS), else 0
  std::int64_t st_size = 0;
  timespec st_mtim{};
  timespec st_ctim{};
  bool regular = false;
};

inline timespec unix_time(LARGE_INTEGER file_time) {
  // 100 ns steps since 1601-01-01.
  constexpr std::int64_t unix_epoch = 116444736000000000LL;
  std::int64_t since = file_time.QuadPart - unix_epoch;
  std::int64_t seconds = since / 10'000'000;
  std::int64_t rest = since % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// The form of a path that the system takes beyond MAX_PATH characters.
inline std::filesystem::path long_form(const std::filesystem::path& path) {
  std::wstring text = path.lexically_normal().native();
  if (text.size() < MAX_PATH - 12 || !path.is_absolute() || text.starts_with(L"\\\\?\\")) return path;
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

// A path as Windows compares names, so that one file has one key however it is spelled: whole, with
// backslashes, "." and ".." resolved, no trailing separator and no long-path prefix, in upper case (names
// differ in case only, drive letters included). Short 8.3 aliases and links are not resolved.
inline std::filesystem::path path_key(const std::filesystem::path& path) {
  std::wstring text = path.native();
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    text = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  if (DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr); size > 0) {
    std::wstring full(size, L'\0');
    DWORD got = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (got > 0 && got < size) {
      full.resize(got);
      text = std::move(full);
    }
  }
  std::replace(text.begin(), text.end(), L'/', L'\\');
  while (text.size() > 3 && text.ends_with(L'\\')) text.pop_back();
  if (text.empty()) return text;
  std::wstring upper(text.size(), L'\0');
  int length = static_cast<int>(text.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), length, upper.data(), length, nullptr, nullptr,
                    0) != length) {
    return text;
  }
  return upper;
}

// What a listing tells of a file without opening it; a file index of 0 where the listing gives none.
struct Seen {
  std::int64_t size = 0;
  timespec modified{};
  std::uint64_t file_index = 0;
};

// The entries of one look at a folder, with what the listing tells of each file (nothing for a folder or
// a link); `complete` false when the listing broke off midway. `folder`: what the folder itself is.
struct Listing {
  std::vector<std::filesystem::path> paths;
  std::vector<std::optional<Seen>> seen;
  bool complete = true;
  std::optional<FileInfo> folder;
};

inline int stat_handle(HANDLE handle, FileInfo& info);

inline std::error_code find_files(const std::filesystem::path& folder, Listing& listing);

// A listing that gives each file's index with its size and time, so that a file already printed is known
// without opening it. Where the folder's file system cannot list them so (some shares), the plain one.
inline std::error_code list_folder(const std::filesystem::path& folder, Listing& listing) {
  HANDLE handle = CreateFileW(long_form(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return find_files(folder, listing);
  FileInfo info{};
  if (stat_handle(handle, info) != 0) {
    CloseHandle(handle);
    return find_files(folder, listing);
  }
  listing.folder = info;
  alignas(8) static thread_local char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(handle, kind, buffer, sizeof buffer)) {
    kind = FileIdBothDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        listing.paths.push_back(folder / name);
        std::optional<Seen> seen;
        if ((entry->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
          seen = Seen{.size = entry->EndOfFile.QuadPart,
                      .modified = unix_time(entry->LastWriteTime),
                      .file_index = static_cast<std::uint64_t>(entry->FileId.QuadPart)};
        }
        listing.seen.push_back(seen);
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
  DWORD ended = GetLastError();
  CloseHandle(handle);
  if (ended == ERROR_NO_MORE_FILES) return {};
  if (kind == FileIdBothDirectoryRestartInfo) {
    listing.folder.reset();
    return find_files(folder, listing);
  }
  listing.complete = false;
  return {};
}

inline std::error_code find_files(const std::filesystem::path& folder, Listing& listing) {
  WIN32_FIND_DATAW found{};
  HANDLE search =
      FindFirstFileExW((long_form(folder) / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return {static_cast<int>(GetLastError()), std::system_category()};
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    listing.paths.push_back(folder / name);
    std::optional<Seen> seen;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
      LARGE_INTEGER written{};
      written.LowPart = found.ftLastWriteTime.dwLowDateTime;
      written.HighPart = static_cast<LONG>(found.ftLastWriteTime.dwHighDateTime);
      seen = Seen{.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                                    found.nFileSizeLow),
                  .modified = unix_time(written)};
    }
    listing.seen.push_back(seen);
  } while (FindNextFileW(search, &found));
  listing.complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return {};
}

inline int set_errno_from(DWORD code) {
  errno = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)    ? ENOENT
          : code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ? EBUSY
          : code == ERROR_ACCESS_DENIED                                     ? EACCES
                                                                            : EIO;
  return -1;
}

// Another program has the file open in a way that excludes reading it whole now: not an error, the file
// is not ready yet.
inline bool held_by_another(int errno_value) { return errno_value == EBUSY; }

inline int stat_handle(HANDLE handle, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(handle, &identity) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
    return set_errno_from(GetLastError());
  }
  info.st_dev = identity.dwVolumeSerialNumber;
  info.st_ino = (static_cast<std::uint64_t>(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow;
  info.st_ino_high = 0;
  // Where the file system has 128-bit ids (ReFS), the 64-bit index need not be unique. The volume stays
  // the serial number that every Windows version gives, so entries written before still match.
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    if (low != 0 || high != 0) {
      info.st_ino = low;
      info.st_ino_high = high;
    }
  }
  info.st_size =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(identity.nFileSizeHigh) << 32) | identity.nFileSizeLow);
  info.st_mtim = unix_time(times.LastWriteTime);
  info.st_ctim = unix_time(times.ChangeTime);
  info.regular = (identity.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(handle) == FILE_TYPE_DISK;
  return 0;
}

// Links followed, as the system opens them.
inline int stat_path(const std::filesystem::path& path, FileInfo& info) {
  HANDLE handle =
      CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return set_errno_from(GetLastError());
  int result = stat_handle(handle, info);
  CloseHandle(handle);
  return result;
}

inline int stat_fd(int fd, FileInfo& info) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return stat_handle(handle, info);
}

inline bool is_regular(const FileInfo& info) { return info.regular; }

// Not shared for writing: the open fails while a writer still has the file open (it may pause longer than
// the settle age), and no writer can start while it is read. Shared for deletion, so the file can be moved
// into "processed" while it is still open.
inline int open_for_reading(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return set_errno_from(GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

inline long long read_at(int fd, char* data, std::size_t size, std::int64_t offset) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(handle, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return set_errno_from(GetLastError());
  }
  return got;
}

}  // namespace capture::windows_files
