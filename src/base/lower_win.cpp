// Unicode lower-casing on Windows: the platform's invariant-locale case tables for each character, with
// the two context rules of the full mapping (capital I with dot, final sigma) done here as elsewhere.
#include <windows.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/lower.h"
#include "base/text.h"

namespace base {
namespace {

// The same two context-rule characters as the GLib build, so both builds map them alike.
constexpr char32_t capital_i_with_dot = 0x0130;
constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t final_sigma = 0x03C2;

// Assumes length came from utf8_sequence_length and that this many bytes follow at i. Each case
// masks off the lead byte's length bits and appends six bits per continuation byte. Example: "é"
// as C3 A9 with length 2 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    // A length of 0 marks bytes that do not start a valid sequence. They become one U+FFFD, and
    // utf8_invalid_length gives how many bytes to skip so decoding goes on.
    if (length == 0) {
      points.push_back(0xFFFD);
      i += utf8_invalid_length(text, i);
      continue;
    }
    points.push_back(decode_at(text, i, length));
    i += length;
  }
  return points;
}

// Code points above U+FFFF become a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600,
// giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::wstring utf16(char32_t c) {
  if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  c -= 0x10000;
  return {static_cast<wchar_t>(0xD800 + (c >> 10)), static_cast<wchar_t>(0xDC00 + (c & 0x3FF))};
}

// Reverses utf16 for one character: a high surrogate with a second unit is joined, otherwise the
// first unit is taken. Empty text gives 0.
char32_t from_utf16(const std::wstring& text) {
  if (text.size() == 2 && text[0] >= 0xD800 && text[0] < 0xDC00) {
    return 0x10000 + ((static_cast<char32_t>(text[0]) - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00);
  }
  return text.empty() ? 0 : static_cast<char32_t>(text[0]);
}

struct Range {
  char32_t first;
  char32_t last;
};
bool in(const Range& range, char32_t c) { return c >= range.first && c <= range.last; }

// Cased characters that are not letters (Roman numerals, circled letters, modifier letters).
constexpr std::array<Range, 27> other_cased{{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},
    {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1F130, 0x1F149},
    {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
}};
constexpr Range roman_capitals{0x2160, 0x216F};
constexpr Range circled_capitals{0x24B6, 0x24CF};

// GetStringTypeW writes one WORD per UTF-16 unit, hence room for two when c is a surrogate pair;
// only the first is used. A failed call yields 0, meaning no flag is set.
WORD char_type(char32_t c, DWORD kind) {
  std::wstring text = utf16(c);
  std::array<WORD, 2> types{};
  if (!GetStringTypeW(kind, text.data(), static_cast<int>(text.size()), types.data())) return 0;
  return types[0];
}

char32_t lower_simple(char32_t c) {
  if (in(roman_capitals, c)) return c + 0x10;
  if (in(circled_capitals, c)) return c + 0x1A;
  std::wstring text = utf16(c);
  // The output buffer is only as long as the input. A lower-case form of another length either
  // fails or returns a different size, and then c is returned unchanged.
  std::wstring lowered(text.size(), L'\0');
  int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                           lowered.data(), static_cast<int>(lowered.size()), nullptr, nullptr, 0);
  if (size != static_cast<int>(text.size())) return c;
  return from_utf16(lowered);
}

bool is_cased(char32_t c) {
  // CT_CTYPE1 flags upper and lower case. A character it misses but whose lower form differs still
  // counts as cased, and the table covers the rest.
  if ((char_type(c, CT_CTYPE1) & (C1_UPPER | C1_LOWER)) != 0) return true;
  if (lower_simple(c) != c) return true;  // title-case letters
  return std::ranges::any_of(other_cased, [c](const Range& range) { return in(range, c); });
}

bool is_case_ignorable(char32_t c) {
  static constexpr std::array<char32_t, 17> word_inner{0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                       0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                       0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  if (std::ranges::find(word_inner, c) != word_inner.end()) return true;
  // Marks come from CT_CTYPE3, and U+200B to U+200F and U+00AD are added by code point.
  return (char_type(c, CT_CTYPE3) & (C3_NONSPACING | C3_DIACRITIC)) != 0 || (c >= 0x200B && c <= 0x200F) || c == 0x00AD;
}

bool ends_word(const std::vector<char32_t>& points, std::size_t at) {
  bool cased_before = false;
  // The same walk as the GLib build: backwards from at - 1, skipping case-ignorables, and the
  // first other character decides.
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

void append_utf8(std::string& out, char32_t c) {
  // Encodes into one to four bytes by value range. Example: U+03C2 gives 0xC0 | 0x0F = 0xCF, then
  // 0x80 | 0x02 = 0x82.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::vector<char32_t> points = code_points(text);
  std::string out;
  // A starting size only; U+0130 grows from two bytes to three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    char32_t c = points[i];
    if (c == capital_i_with_dot) {
      // The UTF-8 of i followed by U+0307.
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
    // ASCII only, as in the GLib build; bytes 0x80 and above are kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace base
