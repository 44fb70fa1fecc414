/*
 * Writes and reads JSON text by hand. Writer appends to one string and keeps a count of elements
 * for each open container, which places commas and, in pretty layout, a newline with two spaces
 * per level; a key sets a flag so its value skips that separator. Reader is a cursor over borrowed
 * text: a record reader calls begin_object or begin_array, then next_key or next_element until it
 * reports the end, reading each value with a read_ method, which keeps depth_ and started_ paired.
 * Free-form values are built into nlohmann::json by the Reader's own parser, and every failure
 * throws ReadFailure with a line and column counted up to the cursor.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace base::json {
namespace {

// Only what JSON requires is escaped; DEL and bytes from 0x80 up pass through.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

// The only caller passes code points up to U+10FFFF that are not surrogates. U+00E9 takes the
// two-byte branch: 0xC0|3 and 0x80|0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// `run` marks the first byte not yet copied, so plain bytes and valid UTF-8 go out in one append
// per stretch. For "a\nb", the newline flushes "a", adds \n and moves run to 2; the end flushes
// "b".
void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Bytes that are not UTF-8 would make the whole file unreadable; they go out as U+FFFD.
      if (std::size_t length = utf8_sequence_length(text, i); length > 0) {
        i += length;
        continue;
      }
      out.append(text.substr(run, i - run));
      out.append(replacement_character);
      i += utf8_invalid_length(text, i);
      run = i;
      continue;
    }
    if (needs_escape(c)) {
      out.append(text.substr(run, i - run));
      append_escape(out, c);
      run = i + 1;
    }
    ++i;
  }
  out.append(text.substr(run));
  out += '"';
}

// ---- Writer ----

void Writer::before_value() {
  // A value after a key follows the colon directly, with no comma or newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The post-increment counts this value and puts a comma before every value but the first; in
  // pretty layout the value then starts a new line, so a second element one level in gets ",\n  ".
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
}

// The separator goes before the key, and after_key_ keeps the value from getting a second one.
void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

// Must be paired with a begin on the same container. An empty container closes right after its
// opener, as {} or []; otherwise the bracket goes on a new line, indented to the level of its
// opener.
void Writer::close(char bracket) {
  std::size_t elements = counts_.back();
  counts_.pop_back();
  if (pretty_ && elements > 0) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    before_value();
    out_ += "null";
  }
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::count(std::uint64_t value) {
  before_value();
  out_ += fmt::format_int(value).str();
}

// Recurses once per nesting level. Strings go through append_string, so they are escaped like the
// writer's own; numbers, booleans and null come from nlohmann's dump.
void Writer::any(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        any(member);
      }
      end_object();
      return;
    case Type::array:
      begin_array();
      for (const auto& element : value) any(element);
      end_array();
      return;
    case Type::string:
      string(value.get_ref<const std::string&>());
      return;
    default:
      before_value();
      out_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

// An explicit stack of (container, level) pairs replaces recursion, with the outermost at level 1.
// A container at level 128 fails, so 127 nested arrays pass and 128 do not; scalar members are
// never pushed.
bool within_depth_limit(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    auto [container, level] = open.back();
    open.pop_back();
    if (!container->is_structured()) continue;
    if (level >= depth_limit) return false;
    for (const auto& member : *container) {
      if (member.is_structured()) open.emplace_back(&member, level + 1);
    }
  }
  return true;
}

// The scanner hides brackets inside strings. The check fails as soon as depth reaches `levels`, so
// with 3, "[[[" fails while "[[]]" passes; a closer with nothing open is ignored rather than
// taking depth below zero.
bool text_nests_fewer_than(std::string_view text, std::size_t levels) {
  StructureScanner scan;
  std::size_t depth = 0;
  for (char c : text) {
    if (!scan.structural(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth >= levels) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// ---- Reader ----

std::string ReadFailure::with_place() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float: return fmt::format("floating point `{}`", value.dump());
    case Type::string: {
      std::string quoted;
      append_string(quoted, value.get_ref<const std::string&>());
      return "string " + quoted;
    }
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "value";
  }
}

void Reader::fail(std::string message) const {
  ReadFailure failure{std::move(message), 1, 0};
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++failure.line;
      failure.column = 0;
    } else {
      ++failure.column;
    }
  }
  throw failure;
}

// Steps over the offending byte first, so the column names that byte rather than the one before
// it.
void Reader::fail_here(std::string message) {
  ++pos_;
  fail(std::move(message));
}

void Reader::fail_type(const nlohmann::json& found, std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

void Reader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char Reader::peek_significant() {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  return text_[pos_];
}

// Called just past the opening bracket, so a failure points at it.
void Reader::enter() {
  // depth_ counts open containers, so the 128th fails, matching within_depth_limit; this also
  // bounds parse_value's recursion.
  if (++depth_ >= depth_limit) fail("recursion limit exceeded");
  started_.push_back(false);
}

void Reader::begin_object(std::string_view expected) {
  // The unexpected value is parsed only to describe it; if that value is itself malformed, its
  // syntax error is reported instead.
  if (peek_significant() != '{') fail_type(parse_value(), expected);
  ++pos_;
  enter();
}

void Reader::begin_array(std::string_view expected) {
  if (peek_significant() != '[') fail_type(parse_value(), expected);
  ++pos_;
  enter();
}

// The caller must read the key's value before asking again, and keep calling until nullopt, which
// pops this object's state.
std::optional<std::string> Reader::next_key() {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return std::nullopt;
  }
  // After the first member a comma is required, and a '}' straight after that comma is reported as
  // a trailing comma at the brace.
  if (started_.back()) {
    if (text_[pos_] != ',') fail_here("expected `,` or `}`");
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == '}') fail_here("trailing comma");
  }
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != '"') fail_here("key must be a string");
  std::string name = parse_string();
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing an object");
  if (text_[pos_] != ':') fail_here("expected `:`");
  ++pos_;
  started_.back() = true;
  return name;
}

bool Reader::next_element() {
  skip_white_space();
  if (pos_ >= text_.size()) fail("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  if (started_.back()) {
    if (text_[pos_] != ',') fail_here("expected `,` or `]`");
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') fail_here("trailing comma");
  }
  started_.back() = true;
  return true;
}

std::string Reader::read_string() {
  if (peek_significant() != '"') fail_type(parse_value(), "a string");
  return parse_string();
}

std::optional<std::string> Reader::read_optional_string() {
  // Anything starting with 'n' must be exactly null; any other value goes to read_string, which
  // fails with its type.
  if (peek_significant() == 'n') {
    expect_literal("null");
    return std::nullopt;
  }
  return read_string();
}

bool Reader::read_bool() {
  nlohmann::json value = parse_value();
  if (!value.is_boolean()) fail_type(value, "a boolean");
  return value.get<bool>();
}

std::uint64_t Reader::read_count() {
  nlohmann::json value = parse_value();
  // Negative numbers parse as signed, so -5 and even -0 fail here as integers, and 5.0 fails as
  // floating point.
  if (!value.is_number_unsigned()) fail_type(value, "u64");
  return value.get<std::uint64_t>();
}

nlohmann::json Reader::read_any() { return parse_value(); }

void Reader::finish() {
  skip_white_space();
  if (pos_ < text_.size()) fail_here("trailing characters");
}

void Reader::expect_literal(std::string_view literal) {
  // substr stops at the end of the text, so a cut-off literal fails the comparison instead of
  // reading past the end; "nul" at the end fails with expected ident.
  if (text_.substr(pos_, literal.size()) != literal) fail_here("expected ident");
  pos_ += literal.size();
}

nlohmann::json Reader::parse_value() {
  char c = peek_significant();
  switch (c) {
    case '{': {
      ++pos_;
      enter();
      nlohmann::json object = nlohmann::json::object();
      while (auto name = next_key()) {
        // A repeated key keeps its last value.
        object[*name] = parse_value();
      }
      return object;
    }
    case '[': {
      ++pos_;
      enter();
      nlohmann::json array = nlohmann::json::array();
      while (next_element()) array.push_back(parse_value());
      return array;
    }
    case '"': return parse_string();
    case 't': expect_literal("true"); return true;
    case 'f': expect_literal("false"); return false;
    case 'n': expect_literal("null"); return nullptr;
    default:
      if (c == '-' || is_digit(c)) return parse_number();
      fail_here("expected value");
  }
}

std::string Reader::parse_string() {
  ++pos_;  // the opening quotation mark
  std::string out;
  // Each pass copies one stretch of plain bytes in a single append, then handles the quote,
  // control byte or backslash that stopped the scan.
  while (true) {
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // Multi-byte UTF-8 is checked in place; an invalid sequence fails pointing at its first
      // byte.
      std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) fail_here("invalid unicode code point");
      pos_ += length;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return out;
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char escape = text_[pos_++];
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&]() -> std::uint32_t {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            fail("EOF while parsing a string");
          }
          std::uint32_t value = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text_[pos_++];
            value <<= 4;
            if (is_digit(h)) value |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
          }
          return value;
        };
        std::uint32_t code_point = read_hex4();
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code_point);
        break;
      }
      default: fail("invalid escape");
    }
  }
}

// Follows JSON's number grammar: a lone leading zero ends the integer part, so "01" reads 0 and
// leaves "1" for the caller to reject.
nlohmann::json Reader::parse_number() {
  std::size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Integers become int64 when negative and uint64 otherwise; one that fits neither, such as
  // 18446744073709551616, falls through to double.
  if (integral) {
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Values too large for a double, such as 1e999, fail here instead of becoming infinity.
  if (ec != std::errc() || end != last || !std::isfinite(value)) fail("number out of range");
  return value;
}

}  // namespace base::json
