/*
 * Checks UTF-8 by hand against the standard's well-formed byte ranges and uses that check three
 * ways: to measure one valid or invalid sequence for callers, to copy text with each bad sequence
 * replaced, and to trim white space from both ends. The decoder runs only on sequences already
 * checked, so it masks and shifts without testing.
 */
#include "base/text.h"

#include <cstdint>

namespace base {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid sequence starting at bytes[i], or 0 with `consumed` set to the bytes of the maximal
// invalid prefix (at least 1).
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  // Reading past the end yields -1, which fails every range test, so a sequence cut short by the
  // end is invalid: E2 82 at the end gives consumed 2.
  auto at = [&](std::size_t k) -> int { return i + k < bytes.size() ? static_cast<std::uint8_t>(bytes[i + k]) : -1; };
  int lead = at(0);
  std::size_t length = 0;
  int second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These narrowed second-byte ranges reject overlong forms, surrogates and values above
    // U+10FFFF; lead bytes C0, C1, F5 to FF and lone continuation bytes take the else branch with
    // consumed 1.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    int byte = at(k);
    int low = k == 1 ? second_low : 0x80;
    int high = k == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) {
      consumed = k;
      return 0;
    }
  }
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character of the valid sequence bytes[i, i + length).
char32_t decode_valid(std::string_view bytes, std::size_t i, std::size_t length) {
  auto lead = static_cast<std::uint8_t>(bytes[i]);
  if (length == 1) return lead;
  // 0x7F >> length keeps the lead's payload bits: C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) |
  // 0x29 = 0xE9.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  // bytes[i] is read unchecked, so i must be below the size.
  if (static_cast<std::uint8_t>(bytes[i]) < 0x80) return 1;
  std::size_t consumed = 0;
  return valid_sequence_length(bytes, i, consumed);
}

std::size_t utf8_invalid_length(std::string_view bytes, std::size_t i) {
  std::size_t consumed = 1;
  // Where a valid sequence does start, `consumed` stays at 1.
  if (static_cast<std::uint8_t>(bytes[i]) >= 0x80) (void)valid_sequence_length(bytes, i, consumed);
  return consumed;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  // Output can outgrow the input, since one bad byte may become three.
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
    text.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    std::size_t consumed = 0;
    std::size_t length = valid_sequence_length(bytes, i, consumed);
    if (length > 0) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append(replacement_character);
      i += consumed;
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = utf8_sequence_length(text, begin);
    if (length == 0 || !is_white_space(decode_valid(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back over at most three continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = utf8_sequence_length(text, start);
    // A tail that is not one whole valid sequence ends trimming. For 61 E3 80 80 the scan backs up
    // to E3, whose three bytes decode to U+3000, so end becomes 1; the start > begin bound keeps
    // the scan out of what the first loop kept.
    if (length == 0 || start + length != end || !is_white_space(decode_valid(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base
