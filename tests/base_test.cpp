/*
 * Tests for the base library: error chains built with context, the Result carrier, version-4
 * UUIDs, RFC 3339 and file-stamp time text, lossy UTF-8 decoding, Unicode white-space trimming,
 * and the JSON writer and reader. Most tests are tables of cases that compare exact output
 * strings, so any change to a format, an escape or a failure message must be made here too. The
 * JSON reader tests go through the read_any_failure helper, which turns a caught ReadFailure into
 * its message with line and column, or into an empty string when the text reads.
 */
#include <cerrno>
#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"

namespace {

using namespace std::chrono;

// ---- Error ----

TEST(Error, ContextWrapsOutermostFirst) {
  // Each context call wraps the error so far, so the last one added is outermost; full() joins the
  // links with ": " from outside in and ends with the system message for ENOENT. The chain has
  // three links: two contexts and the root.
  base::Error error = base::Error::from_errno(ENOENT).context("open config.json").context("load settings");
  EXPECT_EQ(error.outermost(), "load settings");
  EXPECT_EQ(error.full(), "load settings: open config.json: No such file or directory");
  EXPECT_EQ(error.chain().size(), 3u);
  // The system error at the root survives the wrapping.
  EXPECT_EQ(error.code(), std::error_code(ENOENT, std::system_category()));

  // An error built from a message alone carries no error code, so code() tests false.
  base::Error plain("bad input");
  EXPECT_EQ(plain.outermost(), "bad input");
  EXPECT_EQ(plain.full(), "bad input");
  EXPECT_FALSE(plain.code());

  // context on a const error returns a new wrapped error instead of changing the one it was called
  // on.
  const base::Error inner("inner");
  base::Error outer = inner.context("outer");
  EXPECT_EQ(inner.full(), "inner");  // wrapping a const error leaves it unchanged
  EXPECT_EQ(outer.full(), "outer: inner");
}

TEST(Error, ResultCarriesTheError) {
  // base::fail converts into a failed Result<int>, which tests false and still gives the message
  // back.
  auto failing = []() -> base::Result<int> { return base::fail("no luck"); };
  auto result = failing();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "no luck");
}

// ---- UUID ----

TEST(Uuid, Version4LowerCaseHyphenated) {
  // Lower-case hex only; the version digit must be 4 and the variant digit one of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // A thousand ids that give a thousand distinct set entries means there are no repeats within
  // this run.
  for (int i = 0; i < 1000; ++i) {
    std::string id = base::new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// ---- Clock ----

base::TimePoint at(sys_days day, nanoseconds since_midnight) { return base::TimePoint(day) + since_midnight; }

// The fraction is left out when zero; otherwise it takes the fewest of 3, 6 or 9 digits that hold
// it exactly. So 120 ms gives .120, 100 µs needs six digits as .000100, and 123456780 ns keeps
// nine digits although the last is zero.
TEST(Clock, Rfc3339FractionDigits) {
  const sys_days day = 2026y / March / 1;
  const nanoseconds base_time = hours(8) + minutes(15) + seconds(42);
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2026-03-01T08:15:42+00:00"},
      {milliseconds(120), "2026-03-01T08:15:42.120+00:00"},
      {milliseconds(1), "2026-03-01T08:15:42.001+00:00"},
      {milliseconds(500), "2026-03-01T08:15:42.500+00:00"},
      {microseconds(100), "2026-03-01T08:15:42.000100+00:00"},
      {microseconds(123456), "2026-03-01T08:15:42.123456+00:00"},
      {nanoseconds(1), "2026-03-01T08:15:42.000000001+00:00"},
      {nanoseconds(123456780), "2026-03-01T08:15:42.123456780+00:00"},
      {nanoseconds(999999999), "2026-03-01T08:15:42.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::rfc3339(at(day, base_time + c.fraction)), c.text);
  }
  // The last second of a year checks that the date and time fields carry no rounding into the next
  // day.
  EXPECT_EQ(base::rfc3339(at(sys_days(1999y / December / 31), hours(23) + minutes(59) + seconds(59))),
            "1999-12-31T23:59:59+00:00");
  // A time before 1970 still prints its calendar date forward, with a positive .250 fraction
  // rather than a negative offset.
  EXPECT_EQ(base::rfc3339(base::TimePoint(sys_days(1969y / December / 31)) + hours(23) + milliseconds(250)),
            "1969-12-31T23:00:00.250+00:00");
}

TEST(Clock, NowIsUtcRfc3339) {
  // Accepts no fraction or one of 3, 6 or 9 digits, and always the +00:00 offset.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(base::rfc3339_now(), form));
}

TEST(Clock, FileStamp) {
  const sys_days day = 2026y / March / 1;
  // The compact stamp always has exactly three millisecond digits and truncates: 120999 µs gives
  // .120, not .121.
  EXPECT_EQ(base::file_stamp(at(day, hours(8) + minutes(5) + seconds(2) + microseconds(120999))),
            "20260301T080502.120Z");
  // Even midnight keeps its .000, so stamps of a single day always have the same length.
  EXPECT_EQ(base::file_stamp(at(day, nanoseconds(0))), "20260301T000000.000Z");
}

// ---- Text ----

TEST(Text, DecodeUtf8LossyOneReplacementPerMaximalInvalidSequence) {
  // The three-byte UTF-8 replacement character that each invalid run is turned into.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string output;
  };
  // A truncated prefix that could still have begun a valid sequence is replaced once as a whole,
  // while bytes that can never belong to a valid sequence (overlong leads, surrogates, values past
  // the top of the range) are replaced one by one.
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", fffd},                                     // lone continuation byte
      {"a\xBF\xBF" "b", "a" + fffd + fffd + "b"},         // each continuation byte on its own
      {"\xC3", fffd},                                     // truncated at the end
      {"\xE2\x82", fffd},                                 // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", fffd + "A"},                       // cut short by ASCII
      {"\xF0\x9F\x98", fffd},                             // truncated 4-byte sequence
      {"\xC0\x80", fffd + fffd},                          // overlong lead bytes are never valid
      {"\xE0\x80\x80", fffd + fffd + fffd},               // overlong 3-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},               // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // above U+10FFFF
      {"\xF5\x80", fffd + fffd},                          // lead byte out of range
      {"\xFF", fffd},
      // The Unicode standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
  };
  // PrintToString shows the escaped input bytes when a case fails.
  for (const auto& c : cases) {
    EXPECT_EQ(base::decode_utf8_lossy(c.input), c.output) << testing::PrintToString(c.input);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Only Unicode White_Space is stripped and only at the ends; look-alike format characters and
  // bytes that are not valid UTF-8 stop the trim.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\r\v\f abc \t\n\r\v\f ", "abc"},
      {"  a b  ", "a b"},                                              // inner white space stays
      {"\xC2\x85\xC2\xA0x\xC2\xA0", "x"},                              // U+0085, U+00A0
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+1680, U+2000, U+200A; U+2028/9
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},                  // U+202F; U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},      // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                              // nor is U+FEFF
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                              // nor U+180E
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"\xE3\x80\x80 \xC2\xA0", ""},
      // Bytes that are not UTF-8 are never white space, and trimming stops at them.
      {" \x85 ", "\x85"},
      {"\x82\x85x", "\x82\x85x"},
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::trim(c.input), c.output) << testing::PrintToString(c.input);
  }
  // is_blank holds for the empty string and for text made only of white space, multi-byte ones
  // included.
  EXPECT_TRUE(base::is_blank(""));
  EXPECT_TRUE(base::is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(base::is_blank(" x "));
}

// ---- JSON writer ----

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::json::append_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // Whatever is written must read back: a file with raw invalid bytes would be unreadable as a whole.
  std::string out;
  // The literal is split after \xFF so that the following "b" is not read as part of the hex
  // escape.
  base::json::append_string(out, "a\xFF" "b\xE2\x82");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

// Builds one document for both layouts, covering an empty array and an empty object inside an
// array, a null written by optional_string(nullopt), and keys that follow nested containers. Every
// begin call is paired with its end call before take.
std::string write_nested(bool pretty) {
  base::json::Writer out(pretty);
  out.begin_object();
  out.key("a");
  out.count(1);
  out.key("list");
  out.begin_array();
  out.begin_object();
  out.key("x");
  out.boolean(true);
  out.end_object();
  out.begin_array();
  out.end_array();
  out.begin_object();
  out.end_object();
  out.optional_string(std::nullopt);
  out.end_array();
  out.key("empty");
  out.begin_array();
  out.end_array();
  out.key("s");
  out.optional_string("v");
  out.end_object();
  return out.take();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The compact layout writes no spaces or newlines at all.
  EXPECT_EQ(write_nested(false), R"({"a":1,"list":[{"x":true},[],{},null],"empty":[],"s":"v"})");
  // The pretty layout indents two spaces per level, puts ": " after keys, keeps empty containers
  // as [] and {} on one line, and ends without a newline.
  EXPECT_EQ(write_nested(true),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"x\": true\n"
            "    },\n"
            "    [],\n"
            "    {},\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"s\": \"v\"\n"
            "}");
}

TEST(JsonWriter, FreeFormValuesSortKeysByByteAtEveryDepth) {
  // any sorts object keys by byte value at every depth: "B" (0x42) before "a" and "b", and the key
  // starting with byte 0xC3 last. Array order is kept as given.
  auto value = nlohmann::json::parse(R"({"b":{"z":1,"a":[{"y":null,"x":-2.5}]},"B":"\u00e9","a":false,"\u00e9":0})");
  base::json::Writer compact(false);
  compact.any(value);
  EXPECT_EQ(compact.take(),
            "{\"B\":\"\xC3\xA9\",\"a\":false,\"b\":{\"a\":[{\"x\":-2.5,\"y\":null}],\"z\":1},\"\xC3\xA9\":0}");

  base::json::Writer pretty(true);
  pretty.begin_array();
  // A value written by any inside an open container is indented from the current depth, not from
  // the left margin.
  pretty.any(nlohmann::json::parse(R"({"k":[1]})"));
  pretty.end_array();
  EXPECT_EQ(pretty.take(), "[\n  {\n    \"k\": [\n      1\n    ]\n  }\n]");
}

// ---- JSON reader ----

std::string read_any_failure(std::string_view text) {
  // finish is needed to report trailing text after the first value.
  base::json::Reader in(text);
  try {
    (void)in.read_any();
    in.finish();
  } catch (const base::json::ReadFailure& failure) {
    return failure.with_place();
  }
  return "";
}

TEST(JsonReader, DepthLimitCountsTheOutermostAsLevelOne) {
  // Nesting of n levels: 127 reads, while 128 fails at column 128, the bracket that opens the
  // 128th level, so the outermost level counts as one.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_any_failure(nested(127)), "");
  EXPECT_EQ(read_any_failure(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Objects count toward the same limit; wrapping 127 of them in one array reaches 128 and fails.
  for (int i = 0; i < 127; ++i) objects += R"({"k":)";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(read_any_failure(objects), "");
  EXPECT_NE(read_any_failure("[" + objects + "]"), "");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(read_any_failure(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// The count that runs before any recursive parser: the same limit as the reader, and brackets inside strings
// (escaped quotes included) are text.
TEST(JsonText, NestingIsCountedWithoutParsing) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // text_nests_fewer_than is true only when the deepest nesting is below the given limit.
  EXPECT_TRUE(base::json::text_nests_fewer_than(nested(127), 128));
  EXPECT_FALSE(base::json::text_nests_fewer_than(nested(128), 128));
  EXPECT_FALSE(base::json::text_nests_fewer_than(std::string(1000000, '['), 128));
  // The brackets and the escaped quote sit inside a string, so only the object and [1] count:
  // depth 2, fewer than 3.
  EXPECT_TRUE(base::json::text_nests_fewer_than(R"({"a":")" + std::string(500, '[') + R"(\"[","b":[1]})", 3));
  EXPECT_FALSE(base::json::text_nests_fewer_than(R"({"a":"\\",[[]]})", 3));
}

TEST(JsonReader, SyntaxFailuresCarryTheirPlace) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads
  };
  const Case cases[] = {
      {" \t\r\n{\"a\": [1, -2, 3.5e2, true, null, \"\\u00e9\\ud83d\\ude00\\/\"]} \n", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 2"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_any_failure(c.text), c.failure) << testing::PrintToString(c.text);
  }
}

TEST(JsonReader, ValuesAndTypeFailures) {
  // 18446744073709551615 is the largest u64 and must read back without loss.
  base::json::Reader in(R"({"n": 18446744073709551615, "s": "x\"y", "o": null, "b": false})");
  // The name given to begin_object appears only in failure messages, as the type-failure cases
  // show.
  in.begin_object("struct Test");
  ASSERT_EQ(in.next_key(), "n");
  EXPECT_EQ(in.read_count(), 18446744073709551615u);
  ASSERT_EQ(in.next_key(), "s");
  EXPECT_EQ(in.read_string(), "x\"y");
  ASSERT_EQ(in.next_key(), "o");
  EXPECT_EQ(in.read_optional_string(), std::nullopt);
  ASSERT_EQ(in.next_key(), "b");
  EXPECT_FALSE(in.read_bool());
  // next_key returns nullopt once the object's closing brace is read; finish then checks that
  // nothing follows.
  EXPECT_EQ(in.next_key(), std::nullopt);
  in.finish();

  // Runs one typed read and returns its failure message with place, or an empty string if it
  // succeeds.
  auto type_failure = [](std::string_view text, auto read) {
    base::json::Reader reader(text);
    try {
      read(reader);
    } catch (const base::json::ReadFailure& failure) {
      return failure.with_place();
    }
    return std::string();
  };
  auto string = [](base::json::Reader& r) { (void)r.read_string(); };
  auto boolean = [](base::json::Reader& r) { (void)r.read_bool(); };
  auto count = [](base::json::Reader& r) { (void)r.read_count(); };
  auto object = [](base::json::Reader& r) { r.begin_object("struct AppConfig"); };
  // Each message names the kind found (and its text for scalars), then what was expected, and is
  // placed just after the offending value.
  EXPECT_EQ(type_failure("null", string), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(type_failure("12", string), "invalid type: integer `12`, expected a string at line 1 column 2");
  EXPECT_EQ(type_failure("\"true\"", boolean), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(type_failure("-1", count), "invalid type: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(type_failure("1.5", count), "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(type_failure("[1]", object), "invalid type: sequence, expected struct AppConfig at line 1 column 3");
  EXPECT_EQ(type_failure("true", object), "invalid type: boolean `true`, expected struct AppConfig at line 1 column 4");
}

}  // namespace
