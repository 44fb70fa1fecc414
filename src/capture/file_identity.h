// What a file is, whatever path names it: its volume and its number there. Another spelling of its folder
// (a drive letter or a share, a short name, a link, other letter case) names the same file, and two files
// whose names differ only in letter case stay two.
#pragma once

#include <compare>
#include <cstdint>

namespace capture::detail {

struct FileIdentity {
  std::uint64_t volume = 0;     // the device; on Windows the volume's serial number
  std::uint64_t file = 0;       // the inode; on Windows the file index, or the low half of a 128-bit file id
  std::uint64_t file_high = 0;  // the high half of a 128-bit file id where a file system has them, else 0

  // A few file systems number no file: there only the path tells files apart.
  [[nodiscard]] bool known() const { return file != 0 || file_high != 0; }
  auto operator<=>(const FileIdentity&) const = default;
};

}  // namespace capture::detail
