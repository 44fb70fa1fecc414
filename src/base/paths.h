// Paths made from UTF-8 text and told as UTF-8 text. Settings and labels are UTF-8; on Windows a path
// built from a narrow string would read it in the ANSI code page, so every conversion goes through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The path that the UTF-8 text names. On Linux the bytes are taken as they stand.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, never failing: what has no UTF-8 form (bytes that are not UTF-8, a lone UTF-16
// surrogate) becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 text when it converts without loss.
std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path);

}  // namespace base
