// The cloud link: the station's device sign-in at the identity server and the upload of pending scan
// events to the cloud API. Every request gets a new HTTP client; no lock is held while one is under way.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "core/model.h"
#include "core/state.h"

namespace quorvel {

using base::Result;

// Sent as `appVersion` when the station registers.
inline constexpr std::string_view app_version = "0.1.7";

// Time-outs of the module's requests; the defaults are the product's, tests shorten them.
using Options = base::http::ClientOptions;

// Hands the answer back unread when its status is 200..299; otherwise reads it and fails with
// "{action} failed with {status}" plus ": {body}" when the body is not empty.
Result<base::http::Response> ensure_success(base::http::Response response, std::string_view action);

// Asks the identity server for a device code and starts a new sign-in (dropping any tokens held).
Result<model::LoginStart> begin_login(const state::SharedState& state, const Options& options = {});

// Asks once whether the user approved the sign-in: "authorized" (tokens stored), "pending",
// "expired" or "denied".
Result<model::LoginPoll> poll_login(const state::SharedState& state, const Options& options = {});

// Sends up to the first 100 pending events (refreshing the token and registering the station first
// when needed) and removes the acknowledged ones from the live pending list.
Result<model::SyncResult> sync_pending(const state::SharedState& state, const Options& options = {});

}  // namespace quorvel
