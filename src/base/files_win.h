// Windows only: replacing a file so that a failure at any step leaves the old or the new file whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes `content` to `temporary`, flushes it to disk, then moves it over `target` with write-through.
Result<void> replace_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                  std::string_view content);

}  // namespace base
