// What the pieces of the shell share: the one window, its view and the state the bridge keeps.
// Everything here lives on the main thread unless said otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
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

#include "shell/main_loop.h"
#include "shell/shell.h"
#include "updater/updater.h"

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
  // The program's path as it started: once an update has replaced the file, /proc/self/exe names the old one.
  std::string program;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  AppHandlePtr app_handle;
  // Set once the program's end has begun (the loop may still run it); read from any thread.
  std::atomic<bool> loop_ended{false};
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
class PendingReply;
void answer_service(std::string_view service, const std::string& args_json, PendingReply reply);

// Events, on the main thread: to every listener of `event`, or to listener `id` only.
void deliver_event(const std::string& event, const std::string& payload);
void add_listener(const std::string& event, std::int64_t id);
void remove_listener(const std::string& event, std::int64_t id);
void deliver_to_listener(const std::string& event, std::int64_t id, const std::string& payload);

// The page's wait for one answer. It holds a reference to the reply and to the script context of the message
// being answered: the answer must be built in that context, never in one of our own (a second engine's values
// handed to the page corrupt its heap). Move-only; answered once, on the main thread, which releases both
// references. Dropped unanswered (only when the process ends), it releases them without answering.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCValue* message);
  PendingReply(PendingReply&& other) noexcept;
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply();

  void value(const std::string& json);
  void error(const std::string& text);

 private:
  void release();
  WebKitScriptMessageReply* reply_;  // owned reference
  JSCContext* context_;              // owned reference
};

// Registers the program on the session bus, so a later start brings this window to the front.
void register_instance();
// Leaves the bus as the program's end begins, before the end's wait for capture to stop.
void unregister_instance();

// The program's end, however it comes: it says it is ending, leaves the bus and runs the shutdown hook.
// Runs once; a second call returns when the first has finished. Main thread.
void end_program();

// Takes part in the desktop session's end: registers with the session manager where there is one, and
// ends the program through end_program when the session ends or the X display goes away.
void join_session();
// Leaves the session manager's list of clients, at an end the session did not ask for.
void leave_session();

// Hands a system URL to the desktop's handler, within the grant's patterns. Error: the text.
std::expected<void, std::string> open_url(const std::string& url);

}  // namespace shell
