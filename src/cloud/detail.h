// Pieces the sign-in and the sync share: the identity server's answers and the request helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "core/model.h"
#include "core/state.h"

namespace quorvel::detail {

using base::Result;

inline constexpr std::string_view device_authorization_path = "/protocol/openid-connect/auth/device";
inline constexpr std::string_view token_path = "/protocol/openid-connect/token";

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};

struct OAuthError {
  std::string error;
};

// Each reads exactly one JSON object; failures name the place (" at line {} column {}").
Result<DeviceCodeResponse> read_device_code_response(std::string_view text);
Result<TokenResponse> read_token_response(std::string_view text);
Result<OAuthError> read_oauth_error(std::string_view text);
// Any one JSON value, under the same limits.
Result<nlohmann::json> read_json_value(std::string_view text);

// Whole seconds since the Unix epoch, 0 before it.
std::int64_t unix_now();
// `now` + `seconds`, held at the ends of the range instead of overflowing.
std::int64_t expiry_after(std::int64_t now, std::int64_t seconds);

// Base URL without its trailing "/" characters, then the path.
std::string join_url(std::string_view base_url, std::string_view path);

// A new client for one operation, or the failure under "create HTTP client".
Result<base::http::Client> new_client(const base::http::ClientOptions& options);

model::AppConfig copy_config(const state::SharedState& state);

// The body of a successful answer: a failed request under `request_phrase`, a status outside 200..299 as
// "{action} failed with ...", a body that cannot be read under `decode_phrase`.
Result<std::string> successful_body(Result<base::http::Response> sent, std::string_view request_phrase,
                                    std::string_view action, std::string_view decode_phrase);

}  // namespace quorvel::detail
