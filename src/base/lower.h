// Unicode lower-casing that does not depend on the desktop's locale.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The full Unicode lower-case mapping (U+0130 becomes "i" + U+0307, a word-final capital sigma becomes
// U+03C2), the same on every desktop language. Expects valid UTF-8.
std::string to_lower_unicode(std::string_view text);

// Lower-cases ASCII letters only; every other byte stays.
std::string to_lower_ascii(std::string_view text);

}  // namespace base
