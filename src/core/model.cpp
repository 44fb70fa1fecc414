/*
 * Converts the application's data model to and from JSON. Writers cover the config, scan events,
 * job summaries and the small status and login answers; strict readers cover the config and the
 * pending event list. Each reader collects every known key into an optional, rejects repeats
 * through read_once and missing required keys through take_required, and skips unknown keys, so
 * field order does not matter. A config can also be read from an already parsed value by writing
 * it out and reading the text back under the same rules.
 */
#include "core/model.h"

#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/uuid.h"

namespace model {
namespace {

using base::json::read_once;
using base::json::read_text;
using base::json::Reader;
using base::json::take_required;
using base::json::Writer;

// Both to_text and read_mode walk this one table to map modes to their text names.
constexpr std::array<std::pair<CaptureMode, std::string_view>, 3> mode_names{{
    {CaptureMode::RawProxy, "raw-proxy"},
    {CaptureMode::SpoolFolder, "spool-folder"},
    {CaptureMode::Both, "both"},
}};

// Keys are written in this fixed order. deviceId goes through optional_string, while every other
// field is always written as a string.
void write_config(Writer& out, const AppConfig& config) {
  out.begin_object();
  out.key("mode");
  out.string(to_text(config.mode));
  out.key("listenAddr");
  out.string(config.listen_addr);
  out.key("forwardAddr");
  out.string(config.forward_addr);
  out.key("forwardPrinter");
  out.string(config.forward_printer);
  out.key("spoolDir");
  out.string(config.spool_dir);
  out.key("apiBaseUrl");
  out.string(config.api_base_url);
  out.key("issuer");
  out.string(config.issuer);
  out.key("clientId");
  out.string(config.client_id);
  out.key("stationId");
  out.string(config.station_id);
  out.key("installationId");
  out.string(config.installation_id);
  out.key("deviceId");
  out.optional_string(config.device_id);
  out.end_object();
}

// sourceMetadata is written as whatever JSON value the event holds.
void write_event(Writer& out, const ScanEvent& event) {
  out.begin_object();
  out.key("id");
  out.string(event.id);
  out.key("rawValue");
  out.string(event.raw_value);
  out.key("format");
  out.string(event.format);
  out.key("duplicate");
  out.boolean(event.duplicate);
  out.key("capturedAt");
  out.string(event.captured_at);
  out.key("source");
  out.string(event.source);
  out.key("sourceMetadata");
  out.any(event.source_metadata);
  out.end_object();
}

// Each barcode becomes a format/value object, kept in the job's order, and error goes through
// optional_string.
void write_job(Writer& out, const JobSummary& job) {
  out.begin_object();
  out.key("id");
  out.string(job.id);
  out.key("source");
  out.string(job.source);
  out.key("label");
  out.string(job.label);
  out.key("bytes");
  out.count(job.bytes);
  out.key("barcodes");
  out.begin_array();
  for (const auto& barcode : job.barcodes) {
    out.begin_object();
    out.key("format");
    out.string(barcode.format);
    out.key("value");
    out.string(barcode.value);
    out.end_object();
  }
  out.end_array();
  out.key("capturedAt");
  out.string(job.captured_at);
  out.key("forwarded");
  out.boolean(job.forwarded);
  out.key("error");
  out.optional_string(job.error);
  out.end_object();
}

// Shared by the deque and vector overloads of to_json, and always compact.
template <class Jobs>
std::string write_jobs(const Jobs& jobs) {
  Writer out(false);
  out.begin_array();
  for (const auto& job : jobs) write_job(out, job);
  out.end_array();
  return out.take();
}

// Named functions with the Reader& signature that read_once takes.
std::string read_string(Reader& in) { return in.read_string(); }
bool read_bool(Reader& in) { return in.read_bool(); }
nlohmann::json read_any(Reader& in) { return in.read_any(); }
std::optional<std::string> read_optional_string(Reader& in) { return in.read_optional_string(); }

// Only an exact table name matches. Any other string, such as "Both" with a capital, goes to
// in.fail with the list of accepted names.
CaptureMode read_mode(Reader& in) {
  std::string name = in.read_string();
  for (const auto& [mode, text] : mode_names) {
    if (name == text) return mode;
  }
  in.fail(fmt::format("unknown variant `{}`, expected one of `raw-proxy`, `spool-folder`, `both`", name));
}

// forwardPrinter and deviceId may be missing and every other key is required. A config without
// forwardPrinter reads with an empty printer, while one without spoolDir fails.
AppConfig read_config(Reader& in) {
  in.begin_object("struct AppConfig");
  std::optional<CaptureMode> mode;
  std::optional<std::string> listen_addr, forward_addr, forward_printer, spool_dir, api_base_url, issuer, client_id,
      station_id, installation_id;
  // The outer optional records whether the key appeared; the inner one is the value
  // read_optional_string gave, which may be empty.
  std::optional<std::optional<std::string>> device_id;
  while (auto key = in.next_key()) {
    if (*key == "mode") read_once(in, mode, *key, read_mode);
    else if (*key == "listenAddr") read_once(in, listen_addr, *key, read_string);
    else if (*key == "forwardAddr") read_once(in, forward_addr, *key, read_string);
    else if (*key == "forwardPrinter") read_once(in, forward_printer, *key, read_string);
    else if (*key == "spoolDir") read_once(in, spool_dir, *key, read_string);
    else if (*key == "apiBaseUrl") read_once(in, api_base_url, *key, read_string);
    else if (*key == "issuer") read_once(in, issuer, *key, read_string);
    else if (*key == "clientId") read_once(in, client_id, *key, read_string);
    else if (*key == "stationId") read_once(in, station_id, *key, read_string);
    else if (*key == "installationId") read_once(in, installation_id, *key, read_string);
    else if (*key == "deviceId") read_once(in, device_id, *key, read_optional_string);
    else in.skip_value();
  }
  AppConfig config;
  config.mode = take_required(in, mode, "mode");
  config.listen_addr = take_required(in, listen_addr, "listenAddr");
  config.forward_addr = take_required(in, forward_addr, "forwardAddr");
  config.forward_printer = forward_printer.value_or("");
  config.spool_dir = take_required(in, spool_dir, "spoolDir");
  config.api_base_url = take_required(in, api_base_url, "apiBaseUrl");
  config.issuer = take_required(in, issuer, "issuer");
  config.client_id = take_required(in, client_id, "clientId");
  config.station_id = take_required(in, station_id, "stationId");
  config.installation_id = take_required(in, installation_id, "installationId");
  config.device_id = device_id.value_or(std::nullopt);
  return config;
}

// All seven fields are required, including duplicate and sourceMetadata.
ScanEvent read_event(Reader& in) {
  in.begin_object("struct ScanEvent");
  std::optional<std::string> id, raw_value, format, captured_at, source;
  std::optional<bool> duplicate;
  std::optional<nlohmann::json> source_metadata;
  while (auto key = in.next_key()) {
    if (*key == "id") read_once(in, id, *key, read_string);
    else if (*key == "rawValue") read_once(in, raw_value, *key, read_string);
    else if (*key == "format") read_once(in, format, *key, read_string);
    else if (*key == "duplicate") read_once(in, duplicate, *key, read_bool);
    else if (*key == "capturedAt") read_once(in, captured_at, *key, read_string);
    else if (*key == "source") read_once(in, source, *key, read_string);
    else if (*key == "sourceMetadata") read_once(in, source_metadata, *key, read_any);
    else in.skip_value();
  }
  ScanEvent event;
  event.id = take_required(in, id, "id");
  event.raw_value = take_required(in, raw_value, "rawValue");
  event.format = take_required(in, format, "format");
  event.duplicate = take_required(in, duplicate, "duplicate");
  event.captured_at = take_required(in, captured_at, "capturedAt");
  event.source = take_required(in, source, "source");
  event.source_metadata = take_required(in, source_metadata, "sourceMetadata");
  return event;
}

}  // namespace

// A value not in the table falls back to raw-proxy.
std::string_view to_text(CaptureMode mode) {
  for (const auto& [value, text] : mode_names) {
    if (value == mode) return text;
  }
  return "raw-proxy";
}

// Every call draws a new random installation id, so two defaults never share one.
AppConfig AppConfig::make_default() {
  return AppConfig{
      .mode = CaptureMode::RawProxy,
      .listen_addr = std::string(default_listen_addr),
      .forward_addr = "",
      .forward_printer = "",
      .spool_dir = "",
      .api_base_url = std::string(default_api_base_url),
      .issuer = std::string(default_issuer),
      .client_id = std::string(default_client_id),
      .station_id = "",
      .installation_id = base::new_uuid_v4(),
      .device_id = std::nullopt,
  };
}

std::string to_json(const AppConfig& config, Layout layout) {
  Writer out(layout == Layout::Pretty);
  write_config(out, config);
  return out.take();
}

// The caller's string becomes the Writer's starting storage. The reserve is 360 bytes per event
// plus 2 for the brackets, so 10 events reserve 3602 bytes.
std::string to_json(const std::vector<ScanEvent>& events, Layout layout, std::string storage) {
  // About what one print event takes in the pretty layout.
  constexpr std::size_t event_bytes = 360;
  Writer out(layout == Layout::Pretty, std::move(storage));
  out.reserve(events.size() * event_bytes + 2);
  out.begin_array();
  for (const auto& event : events) write_event(out, event);
  out.end_array();
  return out.take();
}

std::string to_json(const JobSummary& job) {
  Writer out(false);
  write_job(out, job);
  return out.take();
}

std::string to_json(const std::deque<JobSummary>& jobs) { return write_jobs(jobs); }
std::string to_json(const std::vector<JobSummary>& jobs) { return write_jobs(jobs); }

// Compact object with the running flag, the mode's text name and two counts.
std::string to_json(const CaptureStatus& status) {
  Writer out(false);
  out.begin_object();
  out.key("running");
  out.boolean(status.running);
  out.key("mode");
  out.string(to_text(status.mode));
  out.key("pending");
  out.count(status.pending);
  out.key("jobs");
  out.count(status.jobs);
  out.end_object();
  return out.take();
}

// verificationUriComplete goes through optional_string; expiresIn and interval are written as
// counts.
std::string to_json(const LoginStart& start) {
  Writer out(false);
  out.begin_object();
  out.key("userCode");
  out.string(start.user_code);
  out.key("verificationUri");
  out.string(start.verification_uri);
  out.key("verificationUriComplete");
  out.optional_string(start.verification_uri_complete);
  out.key("expiresIn");
  out.count(start.expires_in);
  out.key("interval");
  out.count(start.interval);
  out.end_object();
  return out.take();
}

std::string to_json(const LoginPoll& poll) {
  Writer out(false);
  out.begin_object();
  out.key("status");
  out.string(poll.status);
  out.end_object();
  return out.take();
}

std::string to_json(const SyncResult& result) {
  Writer out(false);
  out.begin_object();
  out.key("synced");
  out.count(result.synced);
  out.key("pending");
  out.count(result.pending);
  out.end_object();
  return out.take();
}

// Reads exactly one config object from text under the rules of read_config.
Result<AppConfig> app_config_from_text(std::string_view text) { return read_text<AppConfig>(text, read_config, true); }

Result<AppConfig> app_config_from_value(const nlohmann::json& value) {
  // Writing the value out is recursive: a deep one must be refused first, as the text reader would.
  if (!base::json::within_depth_limit(value)) return base::fail("recursion limit exceeded");
  // A parsed value holds each key once, so reading its compact text back applies exactly the same rules.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return read_text<AppConfig>(text, read_config, false);
}

// The top level must be an array, and each element is read under the event rules; an empty array
// gives an empty list.
Result<std::vector<ScanEvent>> scan_events_from_text(std::string_view text) {
  auto read_list = [](Reader& in) {
    std::vector<ScanEvent> events;
    in.begin_array("a sequence");
    while (in.next_element()) events.push_back(read_event(in));
    return events;
  };
  return read_text<std::vector<ScanEvent>>(text, read_list, true);
}

}  // namespace model
