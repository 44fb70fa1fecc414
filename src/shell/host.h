// What the pieces of the shell share: the one window, its view and the state the bridge keeps.
// Everything here lives on the main thread unless said otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "updater.h"

namespace shell {

struct HeldEvent {
  std::string event;
  std::string payload;
};

struct Host {
  const definition::Definition* definition = nullptr;
  Hooks hooks;
  Options options;
  std::vector<std::string> arguments;  // for a restart with the same arguments

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  AppHandlePtr app_handle;
  // The page's listeners by event name, and what was emitted before the page listened for it.
  std::map<std::string, std::set<std::int64_t>> listeners;
  std::deque<HeldEvent> held;

  // Updates the updater offered, by resource id, until the page releases them.
  std::map<std::int64_t, updater::Update> updates;
  std::int64_t next_resource_id = 1;
};

// The one host of the process; it lives until the process ends.
Host& host();

inline constexpr std::string_view scheme = "quorvel";
inline constexpr std::string_view origin = "quorvel://app";

// The page's origin of `uri` when it is ours, else empty.
bool is_our_origin(std::string_view uri);

// Asset serving.
void register_asset_scheme(WebKitWebContext* context);

// The bridge and the shell's services.
void connect_bridge(WebKitUserContentManager* manager, WebKitWebView* view);
void forget_page();  // a new document: its listeners are gone
updater::Settings updater_settings();
void answer_service(std::string_view service, const std::string& args_json, WebKitScriptMessageReply* reply);

// Events, on the main thread: to every listener of `event`, or to listener `id` only.
void deliver_event(const std::string& event, const std::string& payload);
void add_listener(const std::string& event, std::int64_t id);
void remove_listener(const std::string& event, std::int64_t id);
void deliver_to_listener(const std::string& event, std::int64_t id, const std::string& payload);

// Replies that may come later (from a worker via the main loop).
void reply_value(WebKitScriptMessageReply* reply, const std::string& json);
void reply_error(WebKitScriptMessageReply* reply, const std::string& text);

// Hands a system URL to the desktop's handler, within the grant's patterns. Error: the text.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace shell

namespace shell {
// Runs `work` on the main loop; callable from any thread.
void run_on_main(std::function<void()> work);
}  // namespace shell
