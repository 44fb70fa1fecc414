// Whole-file reads and writes over plain descriptors, where std::fstream would hide the system's error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The file's bytes; a missing file fails with ENOENT in `Error::code()`.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `data`, going on after interrupted or partial writes.
Result<void> write_all(int fd, std::string_view data);

// `configured`, or the system's temporary folder when that is empty.
Result<std::filesystem::path> temp_folder(const std::filesystem::path& configured);

}  // namespace base
