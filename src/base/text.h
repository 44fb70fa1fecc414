// Text helpers: lossy UTF-8 decoding and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Valid UTF-8 unchanged; each maximal invalid sequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property. Bytes that are not
// UTF-8 are never white space.
std::string_view trim(std::string_view text);

// Length of the valid UTF-8 sequence that starts at bytes[i], or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
// Length of the maximal invalid sequence that starts at bytes[i] (at least 1), where no valid one does.
std::size_t utf8_invalid_length(std::string_view bytes, std::size_t i);

inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace base
