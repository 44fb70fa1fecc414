/*
 * Exercises the model layer's JSON reading and writing: application config, scan event lists and
 * reply records. Config texts are built by config_text from one template, with keys removed or
 * appended, and then read back or compared. Expected failure messages are assembled with at(),
 * which places a failure at a 1-based byte column. The failure_of helpers turn each Result into
 * either an empty string on success or its full error message, so a single EXPECT_EQ checks both
 * outcomes. Parsed nlohmann::json values go through app_config_from_value, which applies the same
 * rules as the text reader but reports no position.
 */
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model.h"

namespace {

using model::AppConfig;
using model::CaptureMode;
using model::Layout;
using model::ScanEvent;

// Fixed installation id, so written texts can be compared byte for byte instead of depending on
// the random default.
constexpr std::string_view installation = "0f8fad5b-d9cb-469f-a165-70867728950e";

AppConfig sample_config() {
  // The default is kept for every other field; only the random id is replaced.
  AppConfig config = AppConfig::make_default();
  config.installation_id = std::string(installation);
  return config;
}

// A config.json body with every key; `extra` is spliced in before the closing brace.
std::string config_text(std::string_view mode = "raw-proxy", std::string_view extra = "") {
  // Doubled braces are literal braces for fmt. The final "{}}}" is the `extra` slot followed by
  // the closing brace of the record.
  return fmt::format(
      R"({{"mode":"{}","listenAddr":"127.0.0.1:9100","forwardAddr":"","forwardPrinter":"","spoolDir":"/s",)"
      R"("apiBaseUrl":"https://a","issuer":"https://i","clientId":"c","stationId":"","installationId":"{}",)"
      R"("deviceId":null{}}})",
      mode, installation, extra);
}

// An empty result means success. Otherwise the full message is returned, so a single string
// comparison checks both the outcome and the wording.
std::string failure_of(const base::Result<AppConfig>& result) { return result ? "" : result.error().full(); }
std::string failure_of(const base::Result<std::vector<ScanEvent>>& result) {
  return result ? "" : result.error().full();
}

// ---- AppConfig ----

TEST(AppConfig, DefaultsDrawANewInstallationIdEachCall) {
  AppConfig first = AppConfig::make_default();
  AppConfig second = AppConfig::make_default();
  // Two calls give different ids. Making the ids equal afterwards makes the configs equal, which
  // shows the id is the only field drawn at random.
  EXPECT_NE(first.installation_id, second.installation_id);
  // 36 is the length of a hyphenated UUID text.
  EXPECT_EQ(first.installation_id.size(), 36u);
  second.installation_id = first.installation_id;
  EXPECT_EQ(first, second);

  EXPECT_EQ(first.mode, CaptureMode::RawProxy);
  EXPECT_EQ(first.listen_addr, "127.0.0.1:9100");
  EXPECT_EQ(first.client_id, "quorvel-print");
  EXPECT_TRUE(first.api_base_url.starts_with("https://"));
  EXPECT_FALSE(first.api_base_url.ends_with("/"));
  EXPECT_TRUE(first.issuer.starts_with("https://"));
  EXPECT_TRUE(first.issuer.ends_with("/realms/dev"));
  EXPECT_TRUE(first.forward_addr.empty() && first.forward_printer.empty() && first.spool_dir.empty());
  EXPECT_TRUE(first.station_id.empty());
  EXPECT_EQ(first.device_id, std::nullopt);
}

TEST(AppConfig, PrettyAndCompactForms) {
  AppConfig config = sample_config();
  // The pretty form indents by two spaces, puts a space after each colon, writes keys in field
  // order, and has no trailing newline.
  EXPECT_EQ(model::to_json(config, Layout::Pretty),
            fmt::format("{{\n"
                        "  \"mode\": \"raw-proxy\",\n"
                        "  \"listenAddr\": \"127.0.0.1:9100\",\n"
                        "  \"forwardAddr\": \"\",\n"
                        "  \"forwardPrinter\": \"\",\n"
                        "  \"spoolDir\": \"\",\n"
                        "  \"apiBaseUrl\": \"{}\",\n"
                        "  \"issuer\": \"{}\",\n"
                        "  \"clientId\": \"quorvel-print\",\n"
                        "  \"stationId\": \"\",\n"
                        "  \"installationId\": \"{}\",\n"
                        "  \"deviceId\": null\n"
                        "}}",
                        model::default_api_base_url, model::default_issuer, installation));

  config.mode = CaptureMode::SpoolFolder;
  // The backslash and both quotes must come out escaped. The forward slash is written as it is.
  config.spool_dir = "C:\\spool/\"in\"";
  config.device_id = "dev-1";
  EXPECT_EQ(model::to_json(config, Layout::Compact),
            fmt::format(R"({{"mode":"spool-folder","listenAddr":"127.0.0.1:9100","forwardAddr":"",)"
                        R"("forwardPrinter":"","spoolDir":"C:\\spool/\"in\"","apiBaseUrl":"{}","issuer":"{}",)"
                        R"("clientId":"quorvel-print","stationId":"","installationId":"{}","deviceId":"dev-1"}})",
                        model::default_api_base_url, model::default_issuer, installation));
  config.mode = CaptureMode::Both;
  // Only the mode's spelling is checked here; the rest of the text matches the compact form above.
  EXPECT_TRUE(model::to_json(config, Layout::Compact).starts_with(R"({"mode":"both",)"));
}

TEST(AppConfig, RoundTripKeepsEveryField) {
  AppConfig config = sample_config();
  config.mode = CaptureMode::Both;
  config.forward_addr = "10.0.0.5:9100";
  config.forward_printer = "Zebra \"GK420\"\nline two";
  // Non-ASCII UTF-8 bytes must pass through the writer and reader unchanged.
  config.spool_dir = "/home/\xC3\xA9t\xC3\xA9/spool \xE2\x9C\x93";
  config.station_id = std::string("st\x1f" "a", 4);
  // An empty device id differs from an absent one: it is written as "" and must not read back as
  // null.
  config.device_id = "";
  for (Layout layout : {Layout::Pretty, Layout::Compact}) {
    std::string text = model::to_json(config, layout);
    EXPECT_NE(text.find("st\\u001fa"), std::string::npos);
    EXPECT_NE(text.find("\"deviceId\":"), std::string::npos);
    auto read = model::app_config_from_text(text);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read, config);
    EXPECT_EQ(read->device_id, std::optional<std::string>(""));  // an empty device id stays a text
  }
}

TEST(AppConfig, OptionalKeysAndLenientReading) {
  struct Case {
    const char* what;
    std::string text;
    std::string forward_printer;
    std::optional<std::string> device_id;
  };
  std::string without_optionals = config_text();
  // 20 is the length of `"forwardPrinter":"",`, and 16 below is the length of `,"deviceId":null`,
  // so both optional keys vanish with their separators.
  without_optionals.replace(without_optionals.find(R"("forwardPrinter":"",)"), 20, "");
  without_optionals.replace(without_optionals.find(R"(,"deviceId":null)"), 16, "");
  std::string empty_device = config_text();
  empty_device.replace(empty_device.find(R"("deviceId":null)"), 15, R"("deviceId":"")");
  // Unknown keys may hold any nested value and may repeat without failing, unlike known keys.
  // "Mode" differs in case, so it counts as unknown rather than as mode.
  const std::string unknown_keys = R"(,"extra":{"a":[1,{"b":null}]},"extra":2,"Mode":"x")";
  const Case cases[] = {
      {"both optionals absent", without_optionals, "", std::nullopt},
      {"deviceId null", config_text(), "", std::nullopt},
      {"deviceId empty", empty_device, "", ""},
      {"unknown keys of any value, twice", config_text("raw-proxy", unknown_keys), "", std::nullopt},
      {"white space around", " \n\t" + config_text() + "\r\n  ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = model::app_config_from_text(c.text);
    // Every case must read, keep spool_dir "/s" and the installation id, and give the listed
    // optional values.
    ASSERT_TRUE(config) << c.what << ": " << config.error().full();
    EXPECT_EQ(config->forward_printer, c.forward_printer) << c.what;
    EXPECT_EQ(config->device_id, c.device_id) << c.what;
    EXPECT_EQ(config->installation_id, installation) << c.what;
    EXPECT_EQ(config->spool_dir, "/s") << c.what;
  }

  // Keys in another order read the same.
  auto reordered = model::app_config_from_text(
      R"({"deviceId":"d","installationId":"i","stationId":"st","clientId":"c","issuer":"is","apiBaseUrl":"a",)"
      R"("spoolDir":"sp","forwardPrinter":"p","forwardAddr":"f","listenAddr":"l","mode":"spool-folder"})");
  ASSERT_TRUE(reordered);
  // Field order in the text does not matter; each key lands in its own field.
  EXPECT_EQ(*reordered, (AppConfig{.mode = CaptureMode::SpoolFolder, .listen_addr = "l", .forward_addr = "f",
                                   .forward_printer = "p", .spool_dir = "sp", .api_base_url = "a", .issuer = "is",
                                   .client_id = "c", .station_id = "st", .installation_id = "i", .device_id = "d"}));

  // Unknown keys are gone after the next write.
  auto with_extra = model::app_config_from_text(config_text("both", R"(,"legacy":true)"));
  ASSERT_TRUE(with_extra);
  // Unknown keys are not retained, so writing a config that was read drops them.
  EXPECT_EQ(model::to_json(*with_extra, Layout::Compact).find("legacy"), std::string::npos);
}

// Where a failure is found: " at line 1 column N", N counting bytes up to and including the one at `index`.
std::string at(std::size_t index) { return fmt::format(" at line 1 column {}", index + 1); }

// In at(i) the column is the byte at index i plus one. For example, `{"mode":"both"}` is 15 bytes,
// and its closing brace at index 14 gives column 15. A type failure points at the last byte of the
// offending value. With `{"deviceId":7}` the 7 sits at index 12.
TEST(AppConfig, ReadFailures) {
  std::string missing_station = config_text();
  // Removes exactly the 15 bytes of `"stationId":"",`.
  missing_station.replace(missing_station.find(R"("stationId":"",)"), 15, "");
  const std::string missing_two = R"({"listenAddr":"l","forwardAddr":"f"})";
  const std::string twice_printer = config_text("raw-proxy", R"(,"forwardPrinter":"p")");
  const std::string twice_mode = config_text("raw-proxy", R"(,"mode":"both")");
  const std::string end = config_text();
  // For "Raw-Proxy" the closing quote sits at index 18, since the value starts at index 9. For the
  // empty name that quote is at index 9.
  const std::string modes = ", expected one of `raw-proxy`, `spool-folder`, `both`";
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case cases[] = {
      // A missing key is noticed at the closing brace; of several, the first in field order is named.
      {missing_station, "missing field `stationId`" + at(missing_station.size() - 1)},
      {missing_two, "missing field `mode`" + at(missing_two.size() - 1)},
      {R"({"mode":"both"})", "missing field `listenAddr`" + at(14)},
      // A mode name must match exactly; the place is the end of the string.
      {config_text("Raw-Proxy"), "unknown variant `Raw-Proxy`" + modes + at(18)},
      {config_text("raw_proxy"), "unknown variant `raw_proxy`" + modes + at(18)},
      {config_text(""), "unknown variant ``" + modes + at(9)},
      // A repeated key is noticed at its colon, before its value is read.
      {twice_printer, "duplicate field `forwardPrinter`" + at(twice_printer.rfind(':'))},
      {twice_mode, "duplicate field `mode`" + at(twice_mode.rfind(':'))},
      {end + " x", "trailing characters" + at(end.size() + 1)},
      {end + "{}", "trailing characters" + at(end.size())},
      {"[]", "invalid type: sequence, expected struct AppConfig" + at(1)},
      {"null", "invalid type: null, expected struct AppConfig" + at(3)},
      {"\"raw-proxy\"", "invalid type: string \"raw-proxy\", expected struct AppConfig" + at(10)},
      {R"({"mode":5})", "invalid type: integer `5`, expected a string" + at(8)},
      {R"({"forwardPrinter":null})", "invalid type: null, expected a string" + at(21)},
      {R"({"deviceId":7})", "invalid type: integer `7`, expected a string" + at(12)},
      {"{\n  \"listenAddr\": [\"x\"]\n}", "invalid type: sequence, expected a string at line 2 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"mode\":", "EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(model::app_config_from_text(c.text)), c.failure) << c.text;
  }
}

TEST(AppConfig, DepthLimitAppliesInsideSkippedKeys) {
  // With levels 127, the record is level one and 126 nested brackets follow. 127 levels pass; one
  // more is refused, although the key holding them is otherwise ignored.
  auto with_nesting = [](std::size_t levels) {
    // The record itself is the first level.
    return config_text("raw-proxy", ",\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']'));
  };
  EXPECT_EQ(failure_of(model::app_config_from_text(with_nesting(127))), "");
  EXPECT_TRUE(
      failure_of(model::app_config_from_text(with_nesting(128))).starts_with("recursion limit exceeded at line 1"));
}

// Nesting a million levels deep is refused by the depth rule before anything recursive runs (a crash of
// the stack otherwise), wherever it stands: the whole text, a field, a skipped key, a parsed argument.
TEST(DepthLimit, MillionLevelsAreRefusedWithoutRecursion) {
  // Deep enough that a recursive reader would exhaust the stack before reporting anything.
  constexpr std::size_t levels = 1'000'000;
  const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
  std::string objects;
  // Each level adds five bytes of `{"a":` and one closing `}`, so six bytes per level.
  objects.reserve(levels * 6);
  for (std::size_t i = 0; i < levels; ++i) objects += "{\"a\":";
  objects += "1" + std::string(levels, '}');

  // The deep text is placed as the whole input, inside an unknown key, and as the value of mode.
  // All three must fail on depth before any type check.
  for (const std::string* deep : std::initializer_list<const std::string*>{&arrays, &objects}) {
    for (const std::string& text : {*deep, config_text("raw-proxy", ",\"deep\":" + *deep),
                                    std::string(R"({"mode":)") + *deep + "}"}) {
      EXPECT_TRUE(failure_of(model::app_config_from_text(text)).starts_with("recursion limit exceeded"));
    }
    const std::string events = R"([{"id":"a","rawValue":"1","format":"EAN_13","duplicate":false,"capturedAt":"t",)"
                               R"("source":"print","sourceMetadata":)" + *deep + "}]";
    // Free-form event metadata is held under the same limit.
    EXPECT_TRUE(failure_of(model::scan_events_from_text(events)).starts_with("recursion limit exceeded"));
    EXPECT_TRUE(failure_of(model::scan_events_from_text(*deep)).starts_with("recursion limit exceeded"));

    // The argument of save_config arrives parsed (the parser itself does not recurse).
    auto value = nlohmann::json::parse(config_text("raw-proxy", ",\"deep\":" + *deep));
    // A value already parsed by nlohmann::json is checked for depth as well, and the message
    // carries no position.
    EXPECT_EQ(failure_of(model::app_config_from_value(value)), "recursion limit exceeded");
  }

  // The limit is the text reader's: 127 levels pass, 128 fail, for a parsed value too.
  auto nested = [](std::size_t depth) {
    return nlohmann::json::parse(
        config_text("raw-proxy", ",\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']')));
  };
  // The value reader counts levels exactly as the text reader does.
  EXPECT_EQ(failure_of(model::app_config_from_value(nested(127))), "");
  EXPECT_EQ(failure_of(model::app_config_from_value(nested(128))), "recursion limit exceeded");
}

// Unknown keys in a parsed value are ignored, as they are in text.
TEST(AppConfig, FromParsedValue) {
  auto value = nlohmann::json::parse(config_text("spool-folder", R"(,"unknown":[1,2])"));
  auto config = model::app_config_from_value(value);
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->mode, CaptureMode::SpoolFolder);
  EXPECT_EQ(config->installation_id, installation);

  // Failures of the argument reader carry no place: there is no text the user wrote.
  struct Case {
    nlohmann::json value;
    std::string failure;
  };
  // Each failing value is a modified copy of the good value, so exactly one thing is wrong in
  // each.
  nlohmann::json without_issuer = value;
  without_issuer.erase("issuer");
  nlohmann::json bad_mode = value;
  bad_mode["mode"] = "BOTH";
  nlohmann::json null_text = value;
  null_text["clientId"] = nullptr;
  const Case cases[] = {
      {without_issuer, "missing field `issuer`"},
      {bad_mode, "unknown variant `BOTH`, expected one of `raw-proxy`, `spool-folder`, `both`"},
      {null_text, "invalid type: null, expected a string"},
      {nlohmann::json::array({1}), "invalid type: sequence, expected struct AppConfig"},
      {nlohmann::json(3), "invalid type: integer `3`, expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    // Failures are compared without a position suffix, and dump() names the offending value if a
    // check fails.
    EXPECT_EQ(failure_of(model::app_config_from_value(c.value)), c.failure) << c.value.dump();
  }
}

TEST(AppConfig, CloneIsIndependent) {
  AppConfig config = sample_config();
  // The copy must not share any state with the original, including the optional device id.
  AppConfig copy = config.clone();
  config.spool_dir = "/changed";
  config.device_id = "d";
  EXPECT_EQ(copy.spool_dir, "");
  EXPECT_EQ(copy.device_id, std::nullopt);
}

// ---- ScanEvent lists ----

ScanEvent sample_event() {
  // Metadata is given with label before jobId; the written forms show it sorted by key.
  return ScanEvent{.id = "e1",
                   .raw_value = "12345",
                   .format = "CODE_128",
                   .duplicate = false,
                   .captured_at = "2026-03-01T08:15:42.120+00:00",
                   .source = "print",
                   .source_metadata = nlohmann::json{{"label", "127.0.0.1:50000"}, {"jobId", "j1"}}};
}

// An empty list is written as "[]" on one line, even in the pretty layout.
TEST(ScanEvents, PrettyForm) {
  EXPECT_EQ(model::to_json(std::vector<ScanEvent>{}, Layout::Pretty), "[]");
  ScanEvent second = sample_event();
  second.id = "e2";
  second.duplicate = true;
  // Null metadata is written as null, not omitted.
  second.source_metadata = nullptr;
  EXPECT_EQ(model::to_json(std::vector<ScanEvent>{sample_event(), second}, Layout::Pretty),
            "[\n"
            "  {\n"
            "    \"id\": \"e1\",\n"
            "    \"rawValue\": \"12345\",\n"
            "    \"format\": \"CODE_128\",\n"
            "    \"duplicate\": false,\n"
            "    \"capturedAt\": \"2026-03-01T08:15:42.120+00:00\",\n"
            "    \"source\": \"print\",\n"
            "    \"sourceMetadata\": {\n"
            "      \"jobId\": \"j1\",\n"
            "      \"label\": \"127.0.0.1:50000\"\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"e2\",\n"
            "    \"rawValue\": \"12345\",\n"
            "    \"format\": \"CODE_128\",\n"
            "    \"duplicate\": true,\n"
            "    \"capturedAt\": \"2026-03-01T08:15:42.120+00:00\",\n"
            "    \"source\": \"print\",\n"
            "    \"sourceMetadata\": null\n"
            "  }\n"
            "]");
}

std::string event_text(std::string_view metadata) {
  // The metadata text is spliced in verbatim, so any JSON value can be tested; `}}` closes the
  // record.
  return fmt::format(R"({{"id":"e","rawValue":"v","format":"EAN_13","duplicate":true,"capturedAt":"t",)"
                     R"("source":"print","sourceMetadata":{}}})",
                     metadata);
}

TEST(ScanEvents, FreeFormMetadataReadsAndIsWrittenBackSorted) {
  struct Case {
    std::string metadata;
    std::string written;
  };
  const Case cases[] = {
      {"null", "null"},
      {"42", "42"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"\"text\"", "\"text\""},
      {"[]", "[]"},
      {R"({"label":"l","jobId":"j"})", R"({"jobId":"j","label":"l"})"},
      {R"({"z":{"b":[{"d":1,"c":2}],"a":true},"Z":0,"_":"\u00e9"})",
       "{\"Z\":0,\"_\":\"\xC3\xA9\",\"z\":{\"a\":true,\"b\":[{\"c\":2,\"d\":1}]}}"},
  };
  for (const auto& c : cases) {
    auto events = model::scan_events_from_text("[" + event_text(c.metadata) + "]");
    ASSERT_TRUE(events) << c.metadata << ": " << events.error().full();
    ASSERT_EQ(events->size(), 1u);
    // The expected text is rebuilt with event_text, so only the metadata part can differ.
    EXPECT_EQ(model::to_json(*events, Layout::Compact), "[" + event_text(c.written) + "]");
  }
}

TEST(ScanEvents, RoundTripOfAwkwardText) {
  ScanEvent event = sample_event();
  // The length 15 is given explicitly because the literal ends with a NUL byte that a C-string
  // constructor would stop at.
  event.raw_value = std::string("say \"hi\"\n\xC3\xA9\x1d/\\\x00", 15);
  event.source_metadata = nlohmann::json{{"jobId", "j"}, {"label", "\xE2\x9C\x93 label\t"}};
  std::vector<ScanEvent> events{event, sample_event()};
  std::string text = model::to_json(events, Layout::Pretty);
  EXPECT_NE(text.find("\\u001d/\\\\\\u0000"), std::string::npos) << text;
  auto read = model::scan_events_from_text(text);
  ASSERT_TRUE(read) << read.error().full();
  // Both events must read back equal, metadata included.
  EXPECT_EQ(*read, events);
}

TEST(ScanEvents, ReadFailures) {
  std::string without_metadata = "[" + event_text("null") + "]";
  // Removes the 22 bytes of `,"sourceMetadata":null`. The failure is placed at the event's closing
  // brace, one byte before the list's `]`.
  without_metadata.replace(without_metadata.find(R"(,"sourceMetadata":null)"), 22, "");
  const std::string good = event_text("1");
  const std::string twice_duplicate = "[" + event_text(R"(1,"duplicate":false)") + "]";
  const std::string twice_metadata = "[" + event_text(R"(1,"sourceMetadata":2)") + "]";
  std::string bad_second = good;
  // The second element's duplicate flag becomes a string, so the failure points at that string's
  // closing quote.
  bad_second.replace(bad_second.find("true"), 4, R"("yes")");
  bad_second = "[" + good + "," + bad_second + "]";
  struct Case {
    std::string text;
    std::string failure;
  };
  const Case cases[] = {
      {"[]", ""},
      {" [ ] ", ""},
      {without_metadata, "missing field `sourceMetadata`" + at(without_metadata.size() - 2)},
      {R"([{"rawValue":"v"}])", "missing field `id`" + at(16)},
      {twice_duplicate, "duplicate field `duplicate`" + at(twice_duplicate.rfind(':'))},
      {twice_metadata, "duplicate field `sourceMetadata`" + at(twice_metadata.rfind(':'))},
      // One bad element spoils the whole list.
      {bad_second, "invalid type: string \"yes\", expected a boolean" + at(bad_second.rfind("\"yes\"") + 4)},
      {"[" + good + ",3]", "invalid type: integer `3`, expected struct ScanEvent" + at(good.size() + 2)},
      {R"({"id":"e"})", "invalid type: map, expected a sequence" + at(9)},
      {"[" + good + "]]", "trailing characters" + at(good.size() + 2)},
      {"[" + good, "EOF while parsing a list" + at(good.size())},
  };
  for (const auto& c : cases) {
    // An empty list, with or without surrounding white space, reads successfully and yields an
    // empty failure string.
    EXPECT_EQ(failure_of(model::scan_events_from_text(c.text)), c.failure) << c.text;
  }
}

// ---- Records written for the page ----

model::JobSummary sample_job() {
  // The bytes value is the largest 64-bit unsigned number, and it must be written in full without
  // loss.
  return model::JobSummary{.id = "j1",
                           .source = "raw-proxy",
                           .label = "127.0.0.1:50000",
                           .bytes = 18446744073709551615u,
                           .barcodes = {{"CODE_128", "12345"}, {"QR_CODE", "QA,\"x\""}},
                           .captured_at = "2026-03-01T08:15:42+00:00",
                           .forwarded = true,
                           .error = "printer \u00e9 unreachable"};
}

TEST(Replies, CompactForms) {
  model::JobSummary job = sample_job();
  const std::string job_text =
      R"({"id":"j1","source":"raw-proxy","label":"127.0.0.1:50000","bytes":18446744073709551615,)"
      R"("barcodes":[{"format":"CODE_128","value":"12345"},{"format":"QR_CODE","value":"QA,\"x\""}],)"
      R"("capturedAt":"2026-03-01T08:15:42+00:00","forwarded":true,"error":"printer )"
      "\xC3\xA9"
      R"( unreachable"})";
  // A single argument gives the compact form. The quote inside the barcode value is escaped, and
  // the non-ASCII error text is written as raw bytes.
  EXPECT_EQ(model::to_json(job), job_text);

  model::JobSummary bare{.id = "j2",
                         .source = "spool-folder",
                         .label = "a.zpl",
                         .bytes = 0,
                         .barcodes = {},
                         .captured_at = "t",
                         .forwarded = false,
                         .error = std::nullopt};
  const std::string bare_text =
      R"({"id":"j2","source":"spool-folder","label":"a.zpl","bytes":0,"barcodes":[],"capturedAt":"t",)"
      R"("forwarded":false,"error":null})";
  // An absent error is written as null, and an empty barcode list as [].
  EXPECT_EQ(model::to_json(bare), bare_text);
  // Deques and vectors of summaries are both written as JSON arrays of the compact records.
  EXPECT_EQ(model::to_json(std::deque<model::JobSummary>{job, bare}), "[" + job_text + "," + bare_text + "]");
  EXPECT_EQ(model::to_json(std::vector<model::JobSummary>{bare}), "[" + bare_text + "]");
  EXPECT_EQ(model::to_json(std::vector<model::JobSummary>{}), "[]");

  EXPECT_EQ(model::to_json(model::CaptureStatus{.running = true, .mode = CaptureMode::Both, .pending = 3, .jobs = 200}),
            R"({"running":true,"mode":"both","pending":3,"jobs":200})");
  // An absent complete URI is written as null; the key stays present.
  EXPECT_EQ(model::to_json(model::LoginStart{.user_code = "ABCD-EFGH",
                                             .verification_uri = "https://i/device",
                                             .verification_uri_complete = std::nullopt,
                                             .expires_in = 600,
                                             .interval = 5}),
            R"({"userCode":"ABCD-EFGH","verificationUri":"https://i/device","verificationUriComplete":null,)"
            R"("expiresIn":600,"interval":5})");
  EXPECT_EQ(model::to_json(model::LoginStart{.user_code = "A",
                                             .verification_uri = "u",
                                             .verification_uri_complete = "u?c=A",
                                             .expires_in = 0,
                                             .interval = 0}),
            R"({"userCode":"A","verificationUri":"u","verificationUriComplete":"u?c=A","expiresIn":0,"interval":0})");
  EXPECT_EQ(model::to_json(model::LoginPoll{.status = "pending"}), R"({"status":"pending"})");
  EXPECT_EQ(model::to_json(model::SyncResult{.synced = 10, .pending = 0}), R"({"synced":10,"pending":0})");
}

TEST(Replies, JobCloneIsIndependent) {
  model::JobSummary job = sample_job();
  model::JobSummary copy = job.clone();
  job.barcodes[0].value = "changed";
  job.barcodes.clear();
  // Clearing the original's barcodes after the copy leaves the copy equal to a fresh sample.
  EXPECT_EQ(copy, sample_job());
}

}  // namespace
