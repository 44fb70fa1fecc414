/*
 * Reads the identity server's JSON answers into plain structs and runs the two steps of the device
 * sign-in. begin_login fetches a device code, clears any held tokens and stores the code in the
 * shared auth state; poll_login then trades that code for tokens once the user has approved. Each
 * request copies the config first, builds a fresh client, and takes the auth lock only briefly to
 * read or write the state. poll_login needs a stored device code, so begin_login must have
 * succeeded first. The sync also uses the helpers in detail.
 */
#include "cloud/quorvel.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cloud/detail.h"

namespace quorvel {
namespace detail {
namespace {

using base::json::read_once;
using base::json::read_text;
using base::json::Reader;
using base::json::take_required;

// Poll period in seconds, used when the device-code answer has no interval field.
constexpr std::uint64_t default_poll_interval = 5;

// Adapters that give each field reader the shape read_once takes; read_count serves the unsigned
// fields expires_in and interval.
auto read_string = [](Reader& in) { return in.read_string(); };
auto read_optional_string = [](Reader& in) { return in.read_optional_string(); };
auto read_count = [](Reader& in) { return in.read_count(); };

// Reads a signed 64-bit integer for token lifetimes. A number parsed as unsigned is first checked
// against the int64 maximum, so 9223372036854775808 goes to in.fail with the i64 message instead
// of being cast to a negative value. Anything that is not an integer, such as 3.5 or a string,
// goes to fail_type.
std::int64_t read_signed(Reader& in) {
  nlohmann::json value = in.read_any();
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      in.fail(fmt::format("invalid value: integer `{}`, expected i64", number));
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) in.fail_type(value, "i64");
  return value.get<std::int64_t>();
}

}  // namespace

// Each known key goes into its own optional, so read_once can catch a repeated key and
// take_required a missing one. Unknown keys are skipped, and key order in the text does not
// matter.
Result<DeviceCodeResponse> read_device_code_response(std::string_view text) {
  return read_text<DeviceCodeResponse>(text, [](Reader& in) {
    in.begin_object("struct DeviceCodeResponse");
    std::optional<std::string> device_code, user_code, verification_uri;
    // The outer optional records whether the key appeared; the inner one holds whatever
    // read_optional_string gave, which may be empty.
    std::optional<std::optional<std::string>> verification_uri_complete;
    std::optional<std::uint64_t> expires_in, interval;
    while (auto key = in.next_key()) {
      if (*key == "device_code")
        read_once(in, device_code, *key, read_string);
      else if (*key == "user_code")
        read_once(in, user_code, *key, read_string);
      else if (*key == "verification_uri")
        read_once(in, verification_uri, *key, read_string);
      else if (*key == "verification_uri_complete")
        read_once(in, verification_uri_complete, *key, read_optional_string);
      else if (*key == "expires_in")
        read_once(in, expires_in, *key, read_count);
      else if (*key == "interval")
        read_once(in, interval, *key, read_count);
      else
        in.skip_value();
    }
    DeviceCodeResponse answer;
    answer.device_code = take_required(in, device_code, "device_code");
    answer.user_code = take_required(in, user_code, "user_code");
    answer.verification_uri = take_required(in, verification_uri, "verification_uri");
    answer.verification_uri_complete = verification_uri_complete.value_or(std::nullopt);
    answer.expires_in = take_required(in, expires_in, "expires_in");
    // A missing interval falls back to 5 seconds, while a missing expires_in fails the whole
    // answer.
    answer.interval = interval.value_or(default_poll_interval);
    return answer;
  });
}

// Follows the device-code reader, but reads expires_in as signed. A negative lifetime is therefore
// accepted and later yields an expiry in the past.
Result<TokenResponse> read_token_response(std::string_view text) {
  return read_text<TokenResponse>(text, [](Reader& in) {
    in.begin_object("struct TokenResponse");
    std::optional<std::string> access_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::optional<std::string>> refresh_token;
    while (auto key = in.next_key()) {
      if (*key == "access_token")
        read_once(in, access_token, *key, read_string);
      else if (*key == "expires_in")
        read_once(in, expires_in, *key, read_signed);
      else if (*key == "refresh_token")
        read_once(in, refresh_token, *key, read_optional_string);
      else
        in.skip_value();
    }
    TokenResponse answer;
    answer.access_token = take_required(in, access_token, "access_token");
    answer.expires_in = take_required(in, expires_in, "expires_in");
    // An absent key and an empty value both give nullopt. poll_login stores that nullopt as it is,
    // while refresh_access_token then keeps the older refresh token.
    answer.refresh_token = refresh_token.value_or(std::nullopt);
    return answer;
  });
}

// Only the error code is required; every other field of the error answer is skipped.
Result<OAuthError> read_oauth_error(std::string_view text) {
  return read_text<OAuthError>(text, [](Reader& in) {
    in.begin_object("struct OAuthError");
    std::optional<std::string> error;
    while (auto key = in.next_key()) {
      if (*key == "error")
        read_once(in, error, *key, read_string);
      else
        in.skip_value();
    }
    return OAuthError{.error = take_required(in, error, "error")};
  });
}

// Accepts any JSON value, including arrays and scalars, so callers check the shape themselves.
Result<nlohmann::json> read_json_value(std::string_view text) {
  return read_text<nlohmann::json>(text, [](Reader& in) { return in.read_any(); });
}

// A clock set before 1970 gives 0, so callers never see a negative now.
std::int64_t unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Saturating add: on overflow the sign of seconds shows which end was passed. For example, now 100
// with seconds INT64_MAX gives INT64_MAX, and a huge negative lifetime gives INT64_MIN.
std::int64_t expiry_after(std::int64_t now, std::int64_t seconds) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now, seconds, &sum)) return sum;
  return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Only the base loses its slashes; the path is appended unchanged. A base ending in "x//" joined
// with "/token" therefore gives "x/token", so paths must begin with "/".
std::string join_url(std::string_view base_url, std::string_view path) {
  std::string url(base::http::strip_trailing_slashes(base_url));
  url += path;
  return url;
}

// Wraps the library's failure with a phrase, so the message says which step broke.
Result<base::http::Client> new_client(const base::http::ClientOptions& options) {
  auto client = base::http::Client::create(options);
  if (!client) return base::fail(std::move(client.error()).context("create HTTP client"));
  return client;
}

// The lock is released at the end of the statement, so the caller can use the copy during network
// calls without holding it.
model::AppConfig copy_config(const state::SharedState& state) { return state.config->lock()->clone(); }

// Transport errors and body-read errors are wrapped with their phrases as context. A non-2xx
// status passes ensure_success's own message on unchanged.
Result<std::string> successful_body(Result<base::http::Response> sent, std::string_view request_phrase,
                                    std::string_view action, std::string_view decode_phrase) {
  if (!sent) return base::fail(std::move(sent.error()).context(std::string(request_phrase)));
  auto checked = ensure_success(std::move(*sent), action);
  if (!checked) return base::fail(checked.error());
  auto body = checked->read_body();
  if (!body) return base::fail(std::move(body.error()).context(std::string(decode_phrase)));
  return body;
}

}  // namespace detail

namespace {

using namespace detail;

// Grant type sent with the device code when polling for tokens.
constexpr std::string_view device_code_grant = "urn:ietf:params:oauth:grant-type:device_code";

// The answer of a failed poll as a result, or the failure for a code we do not know.
Result<model::LoginPoll> poll_outcome(std::string_view code) {
  // slow_down is reported as pending, just like authorization_pending. Any other code, including
  // the http_NNN fallback from poll_login, ends the poll as a failure.
  if (code == "authorization_pending" || code == "slow_down") return model::LoginPoll{.status = "pending"};
  if (code == "expired_token") return model::LoginPoll{.status = "expired"};
  if (code == "access_denied") return model::LoginPoll{.status = "denied"};
  return base::fail(fmt::format("device login failed: {}", code));
}

}  // namespace

// On success the response is handed back unread so the caller can read the body itself. On failure
// the body is read once and decoded leniently as UTF-8. For example, 401 with body invalid_grant
// gives "token refresh failed with 401: invalid_grant"; an empty or unreadable body drops the ":
// ..." part.
Result<base::http::Response> ensure_success(base::http::Response response, std::string_view action) {
  int status = response.status();
  if (status >= 200 && status <= 299) return response;
  std::string text;
  if (auto body = response.read_body()) text = base::decode_utf8_lossy(*body);
  std::string detail = text.empty() ? std::string() : fmt::format(": {}", text);
  return base::fail(fmt::format("{} failed with {}{}", action, status, detail));
}

// The device code and interval are stored only after the answer has decoded, and the old tokens
// are cleared in the same locked block. A failed request therefore leaves any existing sign-in
// untouched.
Result<model::LoginStart> begin_login(const state::SharedState& state, const Options& options) {
  model::AppConfig config = copy_config(state);
  std::string url = join_url(config.issuer, device_authorization_path);
  auto client = new_client(options);
  if (!client) return base::fail(client.error());

  constexpr std::string_view decode_phrase = "decode device authorization response";
  auto body = successful_body(client->post_form(url, {{"client_id", config.client_id}}), "request Keycloak device code",
                              "device authorization", decode_phrase);
  if (!body) return base::fail(body.error());
  auto answer = read_device_code_response(*body);
  if (!answer) return base::fail(std::move(answer.error()).context(std::string(decode_phrase)));

  {
    auto auth = state.auth->lock();
    auth->device_code = answer->device_code;
    auth->interval = answer->interval;
    auth->access_token.reset();
    auth->refresh_token.reset();
    auth->expires_at.reset();
  }
  // The device code itself stays in the shared state; the caller gets only what the user needs to
  // approve the sign-in.
  return model::LoginStart{
      .user_code = answer->user_code,
      .verification_uri = answer->verification_uri,
      .verification_uri_complete = answer->verification_uri_complete,
      .expires_in = answer->expires_in,
      .interval = answer->interval,
  };
}

// Fails before any request when no device code is stored, that is, when begin_login never
// succeeded or an earlier poll already authorized.
Result<model::LoginPoll> poll_login(const state::SharedState& state, const Options& options) {
  model::AppConfig config = copy_config(state);
  std::optional<std::string> device_code = state.auth->lock()->device_code;
  if (!device_code) return base::fail("no device login is active");

  std::string url = join_url(config.issuer, token_path);
  auto client = new_client(options);
  if (!client) return base::fail(client.error());

  auto sent = client->post_form(url, {
                                         {"client_id", config.client_id},
                                         {"grant_type", std::string(device_code_grant)},
                                         {"device_code", *device_code},
                                     });
  if (!sent) return base::fail(std::move(sent.error()).context("poll Keycloak device login"));
  base::http::Response response = std::move(*sent);
  int status = response.status();

  // Non-2xx answers are normal while waiting, and the OAuth error code decides the outcome. For
  // example, 400 with error authorization_pending gives pending, while a 502 with an HTML body
  // becomes code http_502 and fails.
  if (status < 200 || status > 299) {
    // A body that is unreadable or not an OAuth error still gets a code: the status.
    std::string code = fmt::format("http_{}", status);
    if (auto body = response.read_body()) {
      if (auto oauth_error = read_oauth_error(*body)) code = std::move(oauth_error->error);
    }
    return poll_outcome(code);
  }

  constexpr std::string_view decode_phrase = "decode token response";
  auto body = response.read_body();
  if (!body) return base::fail(std::move(body.error()).context(std::string(decode_phrase)));
  auto tokens = read_token_response(*body);
  if (!tokens) return base::fail(std::move(tokens.error()).context(std::string(decode_phrase)));

  // The expiry is counted from the moment the answer was read, not from when the request began.
  std::int64_t now = unix_now();
  {
    // All four fields change under one lock. Clearing the device code makes a further poll fail
    // with "no device login is active". A missing refresh token here also clears any older one.
    auto auth = state.auth->lock();
    auth->access_token = std::move(tokens->access_token);
    auth->refresh_token = std::move(tokens->refresh_token);
    auth->expires_at = expiry_after(now, tokens->expires_in);
    auth->device_code.reset();
  }
  return model::LoginPoll{.status = "authorized"};
}

}  // namespace quorvel
