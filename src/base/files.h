// Whole-file reads and writes over plain descriptors, where std::fstream would hide the system's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The file's bytes; a missing file fails with ENOENT in `Error::code()`.
Result<std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file of at most `max_bytes`. Anything else fails at once without blocking or
// reading on: a FIFO or a device (EINVAL), a folder (EISDIR), a larger file (EFBIG); missing: ENOENT.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `data`, going on after interrupted or partial writes.
Result<void> write_all(int fd, std::string_view data);

// Flushes a folder's entries to disk, so a rename in it survives a power cut.
Result<void> sync_folder(const std::filesystem::path& folder);

// `configured`, or the system's temporary folder when that is empty.
Result<std::filesystem::path> temp_folder(const std::filesystem::path& configured);

}  // namespace base
