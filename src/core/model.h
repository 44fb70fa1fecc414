// The records that cross the system's parts, and their JSON forms: config.json, pending.json, command
// replies and the "capture-job" event payload.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace model {

using base::Result;

enum class CaptureMode { RawProxy, SpoolFolder, Both };

std::string_view to_text(CaptureMode mode);

inline constexpr std::string_view default_listen_addr = "127.0.0.1:9100";
inline constexpr std::string_view default_api_base_url = "https://api.quorvel.com";
inline constexpr std::string_view default_issuer = "https://auth.quorvel.com/realms/dev";
inline constexpr std::string_view default_client_id = "quorvel-print";

struct AppConfig {
  CaptureMode mode = CaptureMode::RawProxy;
  std::string listen_addr;
  std::string forward_addr;
  std::string forward_printer;
  std::string spool_dir;
  std::string api_base_url;
  std::string issuer;
  std::string client_id;
  std::string station_id;
  std::string installation_id;
  std::optional<std::string> device_id;

  // The defaults; every call draws a new installation id.
  static AppConfig make_default();
  [[nodiscard]] AppConfig clone() const { return *this; }
  bool operator==(const AppConfig&) const = default;
};

struct DecodedBarcode {
  std::string format;
  std::string value;
  bool operator==(const DecodedBarcode&) const = default;
};

struct JobSummary {
  std::string id;
  std::string source;
  std::string label;
  std::uint64_t bytes = 0;
  std::vector<DecodedBarcode> barcodes;
  std::string captured_at;
  bool forwarded = false;
  std::optional<std::string> error;

  [[nodiscard]] JobSummary clone() const { return *this; }
  bool operator==(const JobSummary&) const = default;
};

struct ScanEvent {
  std::string id;
  std::string raw_value;
  std::string format;
  bool duplicate = false;
  std::string captured_at;
  std::string source;
  // Free-form; objects in it keep their keys in byte order at every depth.
  nlohmann::json source_metadata;
  bool operator==(const ScanEvent&) const = default;
};

struct CaptureStatus {
  bool running = false;
  CaptureMode mode = CaptureMode::RawProxy;
  std::uint64_t pending = 0;
  std::uint64_t jobs = 0;
};

struct LoginStart {
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct LoginPoll {
  std::string status;  // "authorized", "pending", "expired" or "denied"
};

struct SyncResult {
  std::uint64_t synced = 0;
  std::uint64_t pending = 0;
};

// The sign-in state: memory only, never written anywhere.
struct AuthState {
  std::optional<std::int64_t> expires_at;  // Unix seconds
  std::optional<std::string> device_code;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t interval = 0;
};

// Compact: replies and the event payload. Pretty: the two files (two-space indent, no final newline).
enum class Layout { Compact, Pretty };

std::string to_json(const AppConfig& config, Layout layout);
// `storage` lends its memory to the result, for callers that rewrite a long list often.
std::string to_json(const std::vector<ScanEvent>& events, Layout layout, std::string storage = {});
std::string to_json(const JobSummary& job);
std::string to_json(const std::deque<JobSummary>& jobs);
std::string to_json(const std::vector<JobSummary>& jobs);
std::string to_json(const CaptureStatus& status);
std::string to_json(const LoginStart& start);
std::string to_json(const LoginPoll& poll);
std::string to_json(const SyncResult& result);

// Readers. Failures from text end with " at line {} column {}".
Result<AppConfig> app_config_from_text(std::string_view text);
Result<AppConfig> app_config_from_value(const nlohmann::json& value);
Result<std::vector<ScanEvent>> scan_events_from_text(std::string_view text);

}  // namespace model
