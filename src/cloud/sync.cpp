/*
 * Uploads pending scan events. sync_pending snapshots the pending list and secures an access token
 * that outlives the margin, refreshing it through the stored refresh token otherwise. It registers
 * the station when no device id is stored, posts one batch, and then removes the acknowledged ids
 * from the live list before persisting it. Events added during the upload stay pending, because
 * removal works by acknowledged id. Each step fails with its own context phrase, and a failure
 * before the acknowledgements are applied leaves the pending list unchanged.
 */
#include <algorithm>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "cloud/quorvel.h"
#include "cloud/detail.h"

namespace quorvel {
namespace {

using namespace detail;

// Upper bound per request; events beyond it stay pending for a later call.
constexpr std::size_t max_batch_events = 100;
// A stored token must outlive the sync by more than this, or it is refreshed first.
constexpr std::int64_t refresh_margin_seconds = 30;
// Grant type sent together with the stored refresh token.
constexpr std::string_view refresh_grant = "refresh_token";
constexpr std::string_view register_path = "/api/v1/devices/register";
constexpr std::string_view sync_path = "/api/v1/sync";
constexpr std::string_view registration_label = "Quorvel Print";
constexpr int schema_version = 1;
constexpr std::string_view scan_event_type = "scan.captured";

// Compact, with the keys of every object in byte order (nlohmann::json keeps them sorted).
std::string to_body(const nlohmann::json& value) {
  // false selects the compact layout, as the pretty flag does in model.cpp's to_json.
  base::json::Writer out(false);
  out.any(value);
  return out.take();
}

// The stored access token while it outlives the margin; nullopt when it must be refreshed.
std::optional<std::string> usable_access_token(const state::SharedState& state) {
  // The time is taken before the lock. With now 1000, an expiry of 1031 is usable and 1030 is not;
  // a missing expiry counts as 0 and always forces a refresh.
  std::int64_t now = unix_now();
  auto auth = state.auth->lock();
  if (auth->expires_at.value_or(0) > now + refresh_margin_seconds && auth->access_token) return auth->access_token;
  return std::nullopt;
}

// Needs a stored refresh token, otherwise it fails with "not signed in". On success the access
// token and expiry are replaced, and the refresh token is replaced only when the server sent a new
// one.
Result<std::string> refresh_access_token(const state::SharedState& state, const Options& options) {
  model::AppConfig config = copy_config(state);
  std::optional<std::string> refresh_token = state.auth->lock()->refresh_token;
  if (!refresh_token) return base::fail("not signed in to Quorvel");

  std::string url = join_url(config.issuer, token_path);
  std::string body;
  {
    // The client lives only inside this block, so it is released before the body is decoded.
    auto client = new_client(options);
    if (!client) return base::fail(client.error());
    auto sent = client->post_form(url, {
                                           {"client_id", config.client_id},
                                           {"grant_type", std::string(refresh_grant)},
                                           {"refresh_token", *refresh_token},
                                       });
    auto read = successful_body(std::move(sent), "refresh Quorvel token", "token refresh", "decode refresh response");
    if (!read) return base::fail(read.error());
    body = std::move(*read);
  }
  auto tokens = read_token_response(body);
  if (!tokens) return base::fail(std::move(tokens.error()).context("decode refresh response"));

  std::int64_t now = unix_now();
  {
    auto auth = state.auth->lock();
    // Copied rather than moved, because the token is also returned at the end.
    auth->access_token = tokens->access_token;
    if (tokens->refresh_token) auth->refresh_token = std::move(tokens->refresh_token);
    auth->expires_at = expiry_after(now, tokens->expires_in);
  }
  return std::move(tokens->access_token);
}

nlohmann::json registration_body(const model::AppConfig& config) {
  nlohmann::json body = nlohmann::json::object();
  body["appVersion"] = app_version;
  body["installationId"] = config.installation_id;
  body["label"] = registration_label;
  body["schemaVersion"] = schema_version;
  // A blank station id is left out of the body rather than sent as an empty string.
  if (!base::is_blank(config.station_id)) body["stationId"] = config.station_id;
  return body;
}

// Posts the registration with the bearer token and takes the id from the object answer. It saves
// the id into the shared config, then persists the config; a failed persist fails the call after
// the in-memory id is already set.
Result<std::string> register_device(const state::SharedState& state, const model::AppConfig& config,
                                    base::http::Client& client, const std::string& access_token) {
  auto sent =
      client.post_json(join_url(config.api_base_url, register_path), to_body(registration_body(config)), access_token);
  constexpr std::string_view decode_phrase = "decode device registration";
  auto body = successful_body(std::move(sent), "register Quorvel Print device", "Quorvel device registration",
                              decode_phrase);
  if (!body) return base::fail(body.error());
  auto answer = read_json_value(*body);
  if (!answer) return base::fail(std::move(answer.error()).context(std::string(decode_phrase)));

  // find is called only on objects, so an array or scalar answer is treated like a missing id.
  auto id = answer->is_object() ? answer->find("id") : answer->end();
  if (id == answer->end() || !id->is_string()) return base::fail("Quorvel device registration returned no id");
  std::string device_id = id->get<std::string>();

  state.config->lock()->device_id = device_id;
  if (auto persisted = state.persist_config(); !persisted) return base::fail(persisted.error());
  return device_id;
}

// Wraps one scan as an event whose own id, and aggregateId, are the scan id, with createdAt set to
// the capture time. The body's keys come out sorted regardless of the order here.
nlohmann::json envelope(const model::ScanEvent& event) {
  nlohmann::json payload = nlohmann::json::object();
  payload["capturedAt"] = event.captured_at;
  payload["duplicate"] = event.duplicate;
  payload["format"] = event.format;
  payload["id"] = event.id;
  payload["rawValue"] = event.raw_value;
  payload["schemaVersion"] = schema_version;
  payload["source"] = event.source;
  payload["sourceMetadata"] = event.source_metadata;

  nlohmann::json out = nlohmann::json::object();
  out["aggregateId"] = event.id;
  out["createdAt"] = event.captured_at;
  out["eventType"] = scan_event_type;
  out["id"] = event.id;
  out["payload"] = std::move(payload);
  out["schemaVersion"] = schema_version;
  return out;
}

// Takes the first events of the snapshot in list order; with 250 pending, indices 0 to 99 are
// sent.
nlohmann::json sync_body(const std::string& device_id, const std::vector<model::ScanEvent>& snapshot) {
  nlohmann::json events = nlohmann::json::array();
  std::size_t count = std::min(snapshot.size(), max_batch_events);
  for (std::size_t i = 0; i < count; ++i) events.push_back(envelope(snapshot[i]));
  nlohmann::json body = nlohmann::json::object();
  body["deviceId"] = device_id;
  body["events"] = std::move(events);
  body["schemaVersion"] = schema_version;
  return body;
}

// Ids the API took ("accepted" or "duplicate"); anything else in the answer is ignored.
std::unordered_set<std::string> acknowledged_ids(const nlohmann::json& answer) {
  // Malformed entries are skipped one at a time, so a partly malformed answer still acknowledges
  // its well-formed entries.
  std::unordered_set<std::string> ids;
  if (!answer.is_object()) return ids;
  auto list = answer.find("acknowledgements");
  if (list == answer.end() || !list->is_array()) return ids;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto status = element.find("status");
    if (status == element.end() || !status->is_string()) continue;
    const auto& text = status->get_ref<const std::string&>();
    if (text != "accepted" && text != "duplicate") continue;
    auto event_id = element.find("eventId");
    if (event_id == element.end() || !event_id->is_string()) continue;
    ids.insert(event_id->get<std::string>());
  }
  return ids;
}

}  // namespace

Result<model::SyncResult> sync_pending(const state::SharedState& state, const Options& options) {
  std::vector<model::ScanEvent> snapshot = *state.pending->lock();
  // Nothing pending means no request at all and a 0/0 result.
  if (snapshot.empty()) return model::SyncResult{.synced = 0, .pending = 0};

  std::optional<std::string> access_token = usable_access_token(state);
  if (!access_token) {
    auto refreshed = refresh_access_token(state, options);
    if (!refreshed) return base::fail(refreshed.error());
    access_token = std::move(*refreshed);
  }

  auto client = new_client(options);
  if (!client) return base::fail(client.error());

  std::string device_id;
  // A stored but blank device id counts as none and triggers a registration.
  if (model::AppConfig config = copy_config(state); config.device_id && !base::is_blank(*config.device_id)) {
    device_id = std::move(*config.device_id);
  } else {
    auto registered = register_device(state, config, *client, *access_token);
    if (!registered) return base::fail(registered.error());
    device_id = std::move(*registered);
  }

  // Copied again after a possible registration, and the batch goes to this copy's api_base_url.
  model::AppConfig config = copy_config(state);
  auto sent = client->post_json(join_url(config.api_base_url, sync_path), to_body(sync_body(device_id, snapshot)),
                                *access_token);
  constexpr std::string_view decode_phrase = "decode Quorvel sync response";
  auto body = successful_body(std::move(sent), "sync print scans", "Quorvel sync", decode_phrase);
  if (!body) return base::fail(body.error());
  auto answer = read_json_value(*body);
  if (!answer) return base::fail(std::move(answer.error()).context(std::string(decode_phrase)));

  std::unordered_set<std::string> acknowledged = acknowledged_ids(*answer);
  {
    auto pending = state.pending->lock();
    // Removal works on the live list, not the snapshot, so events appended meanwhile survive.
    // synced counts distinct acknowledged ids, which may include ids already gone from the list.
    std::erase_if(*pending, [&](const model::ScanEvent& event) { return acknowledged.contains(event.id); });
  }
  // Persists the trimmed list; a failure here becomes the call's failure.
  if (auto persisted = state.persist_pending(); !persisted) return base::fail(persisted.error());
  return model::SyncResult{.synced = acknowledged.size(), .pending = state.pending_count()};
}

}  // namespace quorvel
