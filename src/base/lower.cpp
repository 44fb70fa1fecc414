#include "base/lower.h"

#include <glib.h>

#include <array>
#include <vector>

namespace base {
namespace {

constexpr gunichar capital_i_with_dot = 0x0130;
constexpr gunichar capital_sigma = 0x03A3;
constexpr gunichar final_sigma = 0x03C2;

std::vector<gunichar> code_points(std::string_view text) {
  std::vector<gunichar> points;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    points.push_back(g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
  return points;
}

// Unicode's Cased property, as closely as GLib's tables tell it.
bool is_cased(gunichar c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c) || g_unichar_tolower(c) != c ||
         g_unichar_toupper(c) != c;
}

// Unicode's Case_Ignorable property: marks, format characters, modifiers and the word-inner punctuation.
bool is_case_ignorable(gunichar c) {
  static constexpr std::array<gunichar, 16> word_inner{0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x05F4, 0x2018, 0x2019,
                                                       0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  for (gunichar w : word_inner) {
    if (c == w) return true;
  }
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool ends_word(const std::vector<gunichar>& points, std::size_t at) {
  bool cased_before = false;
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(points[i])) continue;
    cased_before = is_cased(points[i]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < points.size(); ++i) {
    if (is_case_ignorable(points[i])) continue;
    return !is_cased(points[i]);
  }
  return true;
}

void append_utf8(std::string& out, gunichar c) {
  std::array<char, 6> buffer{};
  out.append(buffer.data(), static_cast<std::size_t>(g_unichar_to_utf8(c, buffer.data())));
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::vector<gunichar> points = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    gunichar c = points[i];
    if (c == capital_i_with_dot) {
      out += "i\xCC\x87";
    } else if (c == capital_sigma && ends_word(points, i)) {
      append_utf8(out, final_sigma);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
