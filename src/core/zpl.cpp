#include "core/zpl.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace zpl {
namespace {

// '^' and '~' are the only bytes b with (b | 0x20) == 0x7E.
constexpr unsigned char command_folded = 0x7E;

bool is_command_start(unsigned char b) { return (b | 0x20) == command_folded; }

// Index of the first '^' or '~' at or after `i`, or `end` when there is none.
std::size_t find_command_start(const unsigned char* data, std::size_t i, std::size_t end) {
  // In ZPL the next command is usually a few parameter bytes away: look there before setting up blocks.
  for (std::size_t near_end = std::min(end, i + 16); i < near_end; ++i) {
    if (is_command_start(data[i])) return i;
  }
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i target = _mm_set1_epi8(static_cast<char>(command_folded));
  auto hits = [&](std::size_t at) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    return _mm_cmpeq_epi8(_mm_or_si128(block, fold), target);
  };
  while (i + 64 <= end) {
    __m128i any = _mm_or_si128(_mm_or_si128(hits(i), hits(i + 16)), _mm_or_si128(hits(i + 32), hits(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= end) {
    int mask = _mm_movemask_epi8(hits(i));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < end && !is_command_start(data[i])) ++i;
  return i;
}

// How many "^FD" or "~FD" the job holds: at least the number of barcodes it yields.
std::size_t count_field_commands(const unsigned char* data, std::size_t length) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i target = _mm_set1_epi8(static_cast<char>(command_folded));
  const __m128i f = _mm_set1_epi8('F');
  const __m128i d = _mm_set1_epi8('D');
  // Hits are summed per byte lane (a hit is -1) and folded into `count` before a lane can overflow.
  constexpr std::size_t blocks_per_fold = 255;
  while (i + 18 <= length) {
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t block = 0; block < blocks_per_fold && i + 18 <= length; ++block, i += 16) {
      __m128i at0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
      __m128i at2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
      __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(at0, fold), target),
                                   _mm_and_si128(_mm_cmpeq_epi8(at1, f), _mm_cmpeq_epi8(at2, d)));
      lanes = _mm_sub_epi8(lanes, hits);
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i + 2 < length; ++i) {
    if (is_command_start(data[i]) && data[i + 1] == 'F' && data[i + 2] == 'D') ++count;
  }
  return count;
}

// Index of the first "^FS" at or after `from`, or the input's length.
std::size_t find_field_end(std::string_view job, std::size_t from) {
  while (from < job.size()) {
    const void* caret = std::memchr(job.data() + from, '^', job.size() - from);
    if (caret == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(caret) - job.data());
    if (job.substr(at, 3) == "^FS") return at;
    from = at + 1;
  }
  return job.size();
}

std::optional<std::string_view> format_for(char selector) {
  switch (selector) {
    case '2': return "ITF";
    case '3': return "CODE_39";
    case '7': return "PDF_417";
    case '8': return "EAN_8";
    case '9': return "UPC_E";
    case 'A': return "CODE_93";
    case 'C': return "CODE_128";
    case 'E': return "EAN_13";
    case 'Q': return "QR_CODE";
    case 'U': return "UPC_A";
    case 'X': return "DATA_MATRIX";
    default: return std::nullopt;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(std::string& out, unsigned value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Field bytes to the barcode's text: lossy UTF-8, trimmed, one start-code prefix dropped, then ">8" to the
// group separator and "_hh" escapes decoded. One pass does both: a "_hh" window can never hold a ">8" (">" is
// no hexadecimal digit), and neither replacement is scanned again, so this equals ">8" first, escapes second.
std::string field_value(std::string_view field) {
  std::string decoded;
  if (!is_ascii(field)) {
    decoded = base::decode_utf8_lossy(field);
    field = decoded;
  }
  std::string_view text = base::trim(field);
  if (text.size() >= 2 && text[0] == '>' && (text[1] == ';' || text[1] == ':' || text[1] == '9')) {
    text.remove_prefix(2);
  }

  std::string value;
  value.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '>' && text[i + 1] == '8') {
      value.append(text, run, i - run);
      value += '\x1D';
      run = i + 2;
      ++i;
    } else if (text[i] == '_' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) continue;
      value.append(text, run, i - run);
      append_code_point(value, static_cast<unsigned>(high * 16 + low));
      run = i + 3;
      i += 2;
    }
  }
  value.append(text, run);
  return value;
}

}  // namespace

std::vector<model::DecodedBarcode> extract_barcodes(std::string_view job) {
  std::vector<model::DecodedBarcode> barcodes;
  const auto* data = reinterpret_cast<const unsigned char*>(job.data());
  const std::size_t length = job.size();
  if (length < 3) return barcodes;

  std::optional<std::string_view> format;
  std::size_t i = 0;
  while (i + 2 < length) {
    i = find_command_start(data, i, length - 2);
    if (i + 2 >= length) break;
    char first = job[i + 1];
    char second = job[i + 2];
    if (first == 'F' && second == 'D') {
      std::size_t start = i + 3;
      std::size_t end = find_field_end(job, start);
      if (format) {
        std::string value = field_value(job.substr(start, end - start));
        if (!value.empty()) {
          if (barcodes.capacity() == 0) {
            // Reserved at the first barcode, the list of a large job is never moved while it grows (a job
            // without barcodes pays nothing); the bound keeps the untouched reservation below the job's size.
            barcodes.reserve(
                std::min(count_field_commands(data + i, length - i), length / sizeof(model::DecodedBarcode) + 1));
          }
          barcodes.push_back({std::string(*format), std::move(value)});
        }
      }
      format.reset();
      i = end + 3 < end ? SIZE_MAX : end + 3;
      continue;
    }
    if (first == 'B') {
      if (auto selected = format_for(second)) format = selected;
    } else if ((first == 'F' && second == 'S') || (first == 'X' && second == 'Z')) {
      format.reset();
    }
    i += 3;
  }
  return barcodes;
}

}  // namespace zpl
