// The page's calls: commands go to the application, everything with a '|' is one of the shell's services.
// Events travel the other way through window.__quorvel_event.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "shell/call.h"
#include "shell/host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace shell {
namespace {

using nlohmann::json;

// Events the page has not listened for yet are kept for it, up to this many.
constexpr std::size_t max_held_events = 512;

struct Invocation {
  std::move_only_function<void()> work;
};

gboolean run_invocation(gpointer data) {
  auto* invocation = static_cast<Invocation*>(data);
  invocation->work();
  return G_SOURCE_REMOVE;
}

void destroy_invocation(gpointer data) { delete static_cast<Invocation*>(data); }

class ShellAppHandle : public base::AppHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string payload) override {
    run_on_main([event = std::string(event), payload = std::move(payload)] { deliver_event(event, payload); });
    return {};
  }
};

// The event's values travel as the arguments of one function body that never changes. A script text of
// its own for each event would be compiled and kept anew every time, and the page's process would grow with
// every job. Fire and forget: with no callback, WebKit keeps nothing of ours and hands us no result to release.
void call_page(std::string_view body, const std::string& event, const std::string& payload,
               std::optional<std::int64_t> id = std::nullopt) {
  if (host().view == nullptr) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
  // The payload is JSON text already (valid UTF-8, as the variant needs); anything else is passed on as a string.
  const std::string payload_json =
      json::accept(payload) ? payload : json(payload).dump(-1, ' ', false, json::error_handler_t::replace);
  g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  if (id) g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_int64(*id));
  // Ours to release: WebKit only reads the dictionary and never takes its floating reference over.
  GVariant* dictionary = g_variant_ref_sink(g_variant_builder_end(&arguments));
  webkit_web_view_call_async_javascript_function(host().view, body.data(), static_cast<gssize>(body.size()), dictionary,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(dictionary);
}

// Builds under AddressSanitizer end with _Exit, which skips LeakSanitizer's check at exit, so a driven
// program runs that check when its test asks. True when the call was this one and is answered.
bool answer_leak_check([[maybe_unused]] const std::string& command, [[maybe_unused]] PendingReply& reply) {
#if defined(__SANITIZE_ADDRESS__)
  if (host().options.automation && command == "automation|leak_check") {
    if (__lsan_do_recoverable_leak_check() == 0) {
      reply.value("null");
    } else {
      reply.error("LeakSanitizer found leaks: its report is on the program's standard error.");
    }
    return true;
  }
#endif
  return false;
}

constexpr std::string_view to_every_listener =
    "if (window.__quorvel_event) window.__quorvel_event(event, JSON.parse(payload));";
constexpr std::string_view to_one_listener =
    "if (window.__quorvel_event) window.__quorvel_event(event, JSON.parse(payload), id);";

// `value` and `reply` are the signal's: borrowed for this call. PendingReply takes references of its own.
// TRUE, as the signal expects: the message is handled, and answered now or later.
gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                    gpointer data) {
  PendingReply reply(raw_reply, value);
  auto* view = static_cast<WebKitWebView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_our_origin(uri)) {
    reply.error("This page may not call the application.");
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  auto call = read_call(text == nullptr ? "null" : text);
  g_free(text);
  if (!call) {
    reply.error(call.error());
    return TRUE;
  }
  const std::string& command = call->command;
  const std::string& args = call->args;
  if (answer_leak_check(command, reply)) return TRUE;
  if (command.find('|') != std::string::npos) {
    answer_service(command, args, std::move(reply));
    return TRUE;
  }
  std::optional<Reply> answer;
  if (host().hooks.command) answer = host().hooks.command(command, args, host().app_handle);
  if (!answer) {
    reply.error(fmt::format("Command {} not found", command));
  } else if (*answer) {
    reply.value(**answer);
  } else {
    reply.error(answer->error());
  }
  return TRUE;
}

}  // namespace

Host& host() {
  static Host* instance = [] {
    auto* created = new Host;  // never destroyed: capture threads may still use it when the process ends
    created->app_handle = std::make_shared<ShellAppHandle>();
    return created;
  }();
  return *instance;
}

void run_on_main(std::move_only_function<void()> work) {
  auto invocation = std::make_unique<Invocation>(std::move(work));
  if (host().loop_ended.load()) {
    (void)invocation.release();  // not ours to release off the main thread; the process is ending
    return;
  }
  // Queued, never run here: g_main_context_invoke would run it on this thread whenever the loop's context is
  // free (before the loop starts, after it ends).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_invocation, invocation.release(), destroy_invocation);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

PendingReply::PendingReply(PendingReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

PendingReply::~PendingReply() { release(); }

void PendingReply::release() {
  if (reply_ != nullptr) webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
}

void PendingReply::value(const std::string& json_text) {
  if (reply_ == nullptr) return;
  // The new value belongs to us; return_value takes a reference of its own.
  JSCValue* value = jsc_value_new_from_json(context_, json_text.c_str());
  if (value == nullptr) {
    jsc_context_clear_exception(context_);
    webkit_script_message_reply_return_error_message(reply_, "The answer is not a JSON value.");
  } else {
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  release();
}

void PendingReply::error(const std::string& text) {
  if (reply_ == nullptr) return;
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  release();
}

void connect_bridge(WebKitUserContentManager* manager, WebKitWebView* view) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quorvel", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::quorvel", G_CALLBACK(on_message), view);
}

void forget_page() { host().listeners.clear(); }

void deliver_event(const std::string& event, const std::string& payload) {
  auto found = host().listeners.find(event);
  if (found == host().listeners.end() || found->second.empty()) {
    if (host().held.size() == max_held_events) host().held.pop_front();
    host().held.push_back({event, payload});
    return;
  }
  call_page(to_every_listener, event, payload);
}

void deliver_to_listener(const std::string& event, std::int64_t id, const std::string& payload) {
  call_page(to_one_listener, event, payload, id);
}

void add_listener(const std::string& event, std::int64_t id) {
  host().listeners[event].insert(id);
  // What was emitted before anyone listened reaches the first listener, in order.
  std::deque<HeldEvent> keep;
  std::vector<HeldEvent> due;
  for (auto& held : host().held) {
    if (held.event == event) {
      due.push_back(std::move(held));
    } else {
      keep.push_back(std::move(held));
    }
  }
  host().held = std::move(keep);
  for (const auto& held : due) deliver_event(held.event, held.payload);
}

void remove_listener(const std::string& event, std::int64_t id) {
  auto found = host().listeners.find(event);
  if (found == host().listeners.end()) return;
  found->second.erase(id);
  if (found->second.empty()) host().listeners.erase(found);
}

}  // namespace shell
