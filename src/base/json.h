// JSON text with exact control of layout and reading rules: a writer for our records (compact or
// two-space pretty layout, minimal escaping) and a pull reader that knows where it failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// Appends `text` as a JSON string: only '"', '\\' and U+0000..U+001F are escaped (\b \t \n \f \r, else
// \u00xx in lower case). Each maximal invalid UTF-8 sequence is written as U+FFFD.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  // Writes into `storage`'s memory (its text is dropped), so a caller that writes often can keep it.
  Writer(bool pretty, std::string storage) : pretty_(pretty), out_(std::move(storage)) { out_.clear(); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void optional_string(const std::optional<std::string>& text);
  void boolean(bool value);
  void count(std::uint64_t value);
  // Free-form value; object keys come out in the value's own (for nlohmann::json: byte) order.
  void any(const nlohmann::json& value);

  // Room for `bytes` of output in one allocation (a long list would otherwise grow it many times).
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);

  bool pretty_;
  bool after_key_ = false;
  std::vector<std::size_t> counts_;  // elements written so far in each open container
  std::string out_;
};

// Thrown by Reader; the readers of records catch it and turn it into an Error.
struct ReadFailure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  [[nodiscard]] std::string with_place() const;
};

// Containers nested this deep fail the read (the outermost counts as the first level).
inline constexpr std::size_t depth_limit = 128;

// Whether the value's containers nest fewer than `depth_limit` levels; looks without recursion, so a value
// nested a million levels deep is refused before anything recursive (writing, comparing) touches it.
bool within_depth_limit(const nlohmann::json& value);

// Steps through JSON text one character at a time, telling the characters that shape it (brackets, commas,
// colons) from those inside strings. Nothing recurses, so text of any depth can be walked.
class StructureScanner {
 public:
  // True when `c` stands outside every string.
  bool structural(char c) {
    if (escaped_) {
      escaped_ = false;
      return false;
    }
    if (in_string_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') in_string_ = true;
    return !in_string_;
  }
  [[nodiscard]] bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Whether the containers of the JSON text `text` nest fewer than `levels` levels (brackets inside strings do
// not count). Counts without parsing, so text of any depth can be checked before a recursive parser sees it.
bool text_nests_fewer_than(std::string_view text, std::size_t levels);

// Reads one JSON value from text, step by step, as a record reader asks for it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Enters an object; anything else fails with "invalid type: {found}, expected {expected}".
  void begin_object(std::string_view expected);
  // The next key of the current object, or nullopt when the object ended.
  std::optional<std::string> next_key();
  void begin_array(std::string_view expected);
  // True when another element follows; false when the array ended.
  bool next_element();

  std::string read_string();
  std::optional<std::string> read_optional_string();
  bool read_bool();
  std::uint64_t read_count();
  nlohmann::json read_any();
  void skip_value() { (void)read_any(); }

  // Only white space may follow the value.
  void finish();

  [[noreturn]] void fail(std::string message) const;
  // Fails pointing at the byte under the cursor (the one that broke the syntax).
  [[noreturn]] void fail_here(std::string message);
  [[noreturn]] void fail_type(const nlohmann::json& found, std::string_view expected) const;

 private:
  void skip_white_space();
  char peek_significant();
  nlohmann::json parse_value();
  std::string parse_string();
  nlohmann::json parse_number();
  void enter();
  void expect_literal(std::string_view literal);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Per open container: whether an element was read yet.
  std::vector<bool> started_;
};

// One field of a record being read: a second appearance of its key fails the read.
template <class T, class Read>
void read_once(Reader& in, std::optional<T>& slot, std::string_view key, Read read) {
  if (slot) in.fail(fmt::format("duplicate field `{}`", key));
  slot = read(in);
}

// A field the record cannot do without, once its object has ended.
template <class T>
T take_required(Reader& in, std::optional<T>& slot, std::string_view key) {
  if (!slot) in.fail(fmt::format("missing field `{}`", key));
  return std::move(*slot);
}

// Reads one whole value with `read`; only white space may follow it. With `with_place` a failure ends with
// " at line {} column {}".
template <class T, class Read>
Result<T> read_text(std::string_view text, Read read, bool with_place = true) {
  Reader in(text);
  try {
    T value = read(in);
    in.finish();
    return value;
  } catch (const ReadFailure& failure) {
    return fail(with_place ? failure.with_place() : failure.message);
  }
}

// The "found" part of a type failure: null, boolean `true`, integer `5`, string "x", sequence, map ...
std::string describe(const nlohmann::json& value);

}  // namespace base::json
