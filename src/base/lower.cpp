/*
 * Lower-cases UTF-8 text with GLib's per-character mapping plus a few mappings of its own. The
 * text is first decoded into a vector of code points. Each code point is then mapped on its own,
 * but two characters are checked against context rules first. U+0130 becomes two code points, and
 * a capital sigma that ends a word takes the final form, which needs the neighbouring code points
 * and so the whole vector. The ASCII variant changes only the bytes A to Z.
 */
#include "base/lower.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace base {
namespace {

constexpr gunichar capital_i_with_dot = 0x0130;
constexpr gunichar capital_sigma = 0x03A3;
constexpr gunichar final_sigma = 0x03C2;

// Relies on valid UTF-8: g_utf8_next_char steps by the lead byte alone, so each code point is read
// once. Empty text gives an empty vector.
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

struct Range {
  gunichar first;
  gunichar last;
};

// Unicode 14's Other_Lowercase and Other_Uppercase: cased characters that are not letters to GLib (Roman
// numerals, circled letters, modifier letters), so its category tables do not show them.
constexpr std::array<Range, 27> other_cased{{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},
    {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1F130, 0x1F149},
    {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
}};

// Capital Roman numerals and circled capital letters have lower-case forms that GLib leaves alone.
constexpr Range roman_capitals{0x2160, 0x216F};
// U+2160 + 0x10 = U+2170, so each capital numeral in the range lands on its small form.
constexpr gunichar roman_case_offset = 0x10;
constexpr Range circled_capitals{0x24B6, 0x24CF};
// U+24B6 (circled A) + 0x1A = U+24D0 (circled small a); the range stops at U+24CF, the 26th
// letter.
constexpr gunichar circled_case_offset = 0x1A;

bool in(const Range& range, gunichar c) { return c >= range.first && c <= range.last; }

// The two fixed shifts are tried before GLib, so its unchanged result for those characters is
// never used.
gunichar lower_simple(gunichar c) {
  if (in(roman_capitals, c)) return c + roman_case_offset;
  if (in(circled_capitals, c)) return c + circled_case_offset;
  return g_unichar_tolower(c);
}

// Unicode's Cased property.
bool is_cased(gunichar c) {
  if (g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c)) return true;
  // Falls back to the table for characters GLib reports as neither upper, lower nor title case.
  return std::ranges::any_of(other_cased, [c](const Range& range) { return in(range, c); });
}

// Unicode's Case_Ignorable property: marks, format characters, modifiers and the word-inner punctuation.
bool is_case_ignorable(gunichar c) {
  static constexpr std::array<gunichar, 17> word_inner{0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                       0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                       0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  // Checked before the category switch because this punctuation falls in none of the categories
  // below.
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
  // Counts down from at - 1 to 0 without unsigned wrap-around. The first character that is not
  // case-ignorable decides, and if there is none cased_before stays false. Example: in "ΟΔΟΣ" the
  // sigma at 3 sees Ο, which is cased.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(points[i])) continue;
    cased_before = is_cased(points[i]);
    break;
  }
  if (!cased_before) return false;
  // After the sigma, the first non-ignorable character must not be cased, and reaching the end
  // counts as a word end. So "ΟΔΟΣ" gives true, while "ΣΑ" already failed above.
  for (std::size_t i = at + 1; i < points.size(); ++i) {
    if (is_case_ignorable(points[i])) continue;
    return !is_cased(points[i]);
  }
  return true;
}

void append_utf8(std::string& out, gunichar c) {
  // Six bytes hold any sequence g_unichar_to_utf8 writes; its return value is the byte count
  // appended.
  std::array<char, 6> buffer{};
  out.append(buffer.data(), static_cast<std::size_t>(g_unichar_to_utf8(c, buffer.data())));
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::vector<gunichar> points = code_points(text);
  std::string out;
  // Only a starting size: the output can be longer, as U+0130 takes two bytes in and three out.
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    gunichar c = points[i];
    if (c == capital_i_with_dot) {
      // The escape is the UTF-8 of U+0307, written after the plain i.
      out += "i\xCC\x87";
    } else if (c == capital_sigma && ends_word(points, i)) {
      append_utf8(out, final_sigma);
    } else {
      append_utf8(out, lower_simple(c));
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above, so they are never changed.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
