// What the folder routes ask of files, in this platform's terms: what a file is, the facts that tell one
// version of it from another, folder listings and reads. The Windows forms are in base/file_info_win.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "capture/file_identity.h"

#ifdef _WIN32
#include "base/file_info_win.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace capture::detail {

#ifdef _WIN32
using windows_files::FileInfo;
using windows_files::held_by_another;
using windows_files::is_regular;
using windows_files::list_folder;
using windows_files::Listing;
using windows_files::long_form;
using windows_files::open_for_reading;
using windows_files::path_key;
using windows_files::read_at;
using windows_files::Seen;
using windows_files::stat_fd;
using windows_files::stat_path;

inline FileIdentity identity_of(const FileInfo& info) { return {info.st_dev, info.st_ino, info.st_ino_high}; }
#else
using FileInfo = struct stat;
inline int stat_path(const std::filesystem::path& path, FileInfo& info) { return ::stat(path.c_str(), &info); }
inline int stat_fd(int fd, FileInfo& info) { return ::fstat(fd, &info); }
inline bool is_regular(const FileInfo& info) { return S_ISREG(info.st_mode); }
// Non-blocking, so that a pipe put in the file's place meanwhile cannot stall the open.
inline int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
inline ssize_t read_at(int fd, char* data, std::size_t size, std::int64_t offset) {
  return ::pread(fd, data, size, offset);
}
inline bool held_by_another(int) { return false; }
inline const std::filesystem::path& long_form(const std::filesystem::path& path) { return path; }

// The path as this system compares names: whole and normalised, its letters as written.
inline std::filesystem::path path_key(const std::filesystem::path& path) {
  std::error_code failure;
  std::filesystem::path key = std::filesystem::absolute(path, failure);
  if (failure) key = path;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

// The listing here tells nothing of a file without a look at it.
struct Seen {
  std::int64_t size = 0;
  timespec modified{};
  std::uint64_t file_index = 0;
};

struct Listing {
  std::vector<std::filesystem::path> paths;
  std::vector<std::optional<Seen> > seen;  // never filled here
  bool complete = true;
  std::optional<FileInfo> folder;
};

inline std::error_code list_folder(const std::filesystem::path& folder, Listing& listing) {
  std::error_code failure;
  std::filesystem::directory_iterator entries(folder, failure);
  if (failure) return failure;
  if (FileInfo info{}; ::stat(folder.c_str(), &info) == 0) listing.folder = info;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(failure)) {
    if (failure) break;
    listing.paths.push_back(entries->path());
  }
  listing.complete = !failure;
  return {};
}

inline FileIdentity identity_of(const FileInfo& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0};
}
#endif

// What a file in a listing is, where the listing tells it; an unknown identity where not.
inline FileIdentity identity_of(const Listing& listing, const Seen& seen) {
  if (!listing.folder || seen.file_index == 0) return {};
  return {identity_of(*listing.folder).volume, seen.file_index, 0};
}

// What a folder is; an unknown identity when it cannot be looked at.
inline FileIdentity folder_identity(const std::filesystem::path& folder) {
  FileInfo info{};
  return stat_path(folder, info) == 0 ? identity_of(info) : FileIdentity{};
}

// What tells one version of a file from another: the file, and its content as far as its size and write
// time tell.
struct FileMark {
  FileIdentity id;
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};  // the status change time: a change of permissions, too

  static FileMark of(const FileInfo& info) {
    return {identity_of(info), static_cast<std::int64_t>(info.st_size), info.st_mtim, info.st_ctim};
  }
  // The same bytes as were read: only content changes count, not a change of permissions.
  [[nodiscard]] bool same_content(const FileMark& other) const {
    return id == other.id && size == other.size && same(modified, other.modified);
  }
  bool operator==(const FileMark& other) const { return same_content(other) && same(changed, other.changed); }

 private:
  static bool same(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

// How the lists of files in the data folder find a file: by what it is, or by its path where its file system
// numbers no file.
struct FileKey {
  FileIdentity id;
  std::filesystem::path path;  // empty where the identity is known

  auto operator<=>(const FileKey&) const = default;
};

inline FileKey key_of(const std::filesystem::path& path, const FileIdentity& id) {
  return id.known() ? FileKey{id, {}} : FileKey{{}, path_key(path)};
}

}  // namespace capture::detail
