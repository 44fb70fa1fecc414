// Text helpers: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Valid UTF-8 unchanged; each maximal invalid sequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. Expects valid UTF-8.
std::string_view trim(std::string_view text);

// Length of the valid UTF-8 sequence that starts at bytes[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace base
