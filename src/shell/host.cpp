// The window: created from the definition when the loop starts, then the application's set-up step.
#include <fmt/format.h>
#include <glib-unix.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/host.h"

namespace shell {
namespace {

constexpr int setup_failure_status = 101;
// The name WebKitWebDriver asks for as its browser.
constexpr const char* automation_name = "quorvel-print";

// After the web process ends the page is loaded again. A page that had run for a while since it loaded was fine:
// it comes back at once. One that keeps ending before or soon after it has loaded cannot start, and its loads
// are spaced further and further apart so that it does not spin. Its run counts from the end of its load, not
// the start: on a slow machine a load alone can take longer than a fine run.
constexpr std::chrono::milliseconds ran_fine{10000};
constexpr std::chrono::milliseconds reload_spacing{3000};
constexpr std::chrono::milliseconds longest_reload_delay{60000};
// How often the notice's count of seconds is brought up to date.
constexpr guint notice_tick_ms = 200;

struct Reloads {
  // When the page's latest load finished; none while a load runs.
  std::optional<std::chrono::steady_clock::time_point> loaded;
  std::chrono::milliseconds delay{0};
  std::chrono::steady_clock::time_point due;  // of the next load, while one waits
  guint timer = 0;
  guint notice_timer = 0;
  // The window shows the page, or the notice while the page is away; both live as long as the window.
  GtkStack* stack = nullptr;
  GtkLabel* notice = nullptr;
};
Reloads reloads;  // main thread only

constexpr const char* page_child = "page";
constexpr const char* notice_child = "notice";

std::string page_uri() { return fmt::format("{}/{}", origin, host().definition->window.page); }

bool is_system_link(std::string_view uri) {
  for (std::string_view prefix : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= prefix.size() && g_ascii_strncasecmp(uri.data(), prefix.data(), prefix.size()) == 0) return true;
  }
  return false;
}

// Links that leave our origin go to the desktop's handler; nothing else navigates away.
gboolean decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer /*data*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation_decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri == nullptr ? "" : uri;
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_our_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const bool other_button = webkit_navigation_action_get_mouse_button(action) > 1;
  const bool meta_or_alt = (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  if ((link || new_window) && webkit_navigation_action_is_user_gesture(action) && !other_button && !meta_or_alt &&
      is_system_link(target)) {
    (void)open_url(std::string(target));
  }
  return TRUE;
}

// The notice's text: the seconds until the next load, while one waits.
void set_notice_text() {
  const auto left = std::chrono::ceil<std::chrono::seconds>(reloads.due - std::chrono::steady_clock::now());
  const std::string text = left.count() > 0 && reloads.timer != 0
                               ? fmt::format("The page stopped; loading it again in {} s\u2026", left.count())
                               : std::string("The page stopped; loading it again\u2026");
  if (text != gtk_label_get_text(reloads.notice)) gtk_label_set_text(reloads.notice, text.c_str());
}

gboolean tick_notice(gpointer /*data*/) {
  if (host().window == nullptr) {
    reloads.notice_timer = 0;
    return G_SOURCE_REMOVE;
  }
  set_notice_text();
  return G_SOURCE_CONTINUE;
}

// While the page is away the window says so, rather than showing the page's last picture as if it were live.
void show_notice() {
  if (host().window == nullptr) return;
  set_notice_text();
  gtk_stack_set_visible_child_name(reloads.stack, notice_child);
  if (reloads.notice_timer == 0) reloads.notice_timer = g_timeout_add(notice_tick_ms, tick_notice, nullptr);
}

void hide_notice() {
  if (reloads.notice_timer != 0) g_source_remove(std::exchange(reloads.notice_timer, 0));
  if (host().window != nullptr) gtk_stack_set_visible_child_name(reloads.stack, page_child);
}

void load_page() { webkit_web_view_load_uri(host().view, page_uri().c_str()); }

void load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  if (event == WEBKIT_LOAD_STARTED) reloads.loaded.reset();
  if (event == WEBKIT_LOAD_COMMITTED) forget_page();
  // The new page has loaded and draws in the window again, unless its web process ended meanwhile (then the
  // notice stays while the next load waits, and the page never came up).
  if (event == WEBKIT_LOAD_FINISHED && reloads.timer == 0) {
    reloads.loaded = std::chrono::steady_clock::now();
    hide_notice();
  }
}

gboolean reload_page(gpointer /*data*/) {
  reloads.timer = 0;
  if (host().view == nullptr) return G_SOURCE_REMOVE;
  load_page();
  if (host().window != nullptr) set_notice_text();
  return G_SOURCE_REMOVE;
}

// A crash or the out-of-memory killer: the page is gone, and with it its listeners; its start-up runs again
// on the new load and finds a running capture untouched.
void web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/, gpointer /*data*/) {
  forget_page();
  if (reloads.timer != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (reloads.loaded && now - *reloads.loaded >= ran_fine) {
    reloads.delay = std::chrono::milliseconds(0);
  } else {
    reloads.delay = std::clamp(reloads.delay * 2, reload_spacing, longest_reload_delay);
  }
  reloads.loaded.reset();  // the page is gone until a load brings it up again
  reloads.due = now + reloads.delay;
  reloads.timer = g_timeout_add(static_cast<guint>(reloads.delay.count()), reload_page, nullptr);
  show_notice();
}

void close_view(WebKitWebView* /*view*/, gpointer /*data*/) {
  if (host().window != nullptr) gtk_widget_destroy(host().window);
}

void window_destroyed(GtkWidget* /*window*/, gpointer /*data*/) {
  host().window = nullptr;
  host().view = nullptr;
  gtk_main_quit();
}

// Logout, shutdown, Ctrl+C or a closed terminal end the loop as a closed window does, so the same end runs.
gboolean end_on_signal(gpointer /*data*/) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

WebKitWebView* automation_view(WebKitAutomationSession* /*session*/, gpointer /*data*/) { return host().view; }

void automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer /*data*/) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation_name);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

// $<variable> when absolute, else <fallback> under the home folder; empty when neither is known. A relative
// value would put the view's files wherever the program happened to start.
std::string user_base(const char* variable, const char* fallback) {
  const char* value = g_getenv(variable);
  if (value != nullptr && g_path_is_absolute(value)) return value;
  const char* home = g_getenv("HOME");
  if (home == nullptr || !g_path_is_absolute(home)) return {};
  return std::string(home) + "/" + fallback;
}

// The view's own storage lives beside the program's data; with no place for it, it is kept in memory.
WebKitWebsiteDataManager* website_data_manager() {
  const std::string& identifier = host().definition->product.identifier;
  const std::string data = user_base("XDG_DATA_HOME", ".local/share");
  const std::string cache = user_base("XDG_CACHE_HOME", ".cache");
  if (data.empty() || cache.empty()) return webkit_website_data_manager_new_ephemeral();
  const std::string data_dir = data + "/" + identifier + "/webview";
  const std::string cache_dir = cache + "/" + identifier;
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), nullptr);
}

// The window's content: the page, and the notice that stands in for it while it is away.
GtkWidget* page_or_notice(WebKitWebView* view) {
  GtkWidget* notice = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_scale_new(PANGO_SCALE_LARGE));
  gtk_label_set_attributes(GTK_LABEL(notice), attributes);
  pango_attr_list_unref(attributes);
  gtk_widget_show(notice);  // shown only once the stack shows it, also in a window that starts hidden
  GtkWidget* stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack), GTK_WIDGET(view), page_child);
  gtk_stack_add_named(GTK_STACK(stack), notice, notice_child);
  reloads.stack = GTK_STACK(stack);
  reloads.notice = GTK_LABEL(notice);
  return stack;
}

void create_main_window() {
  const auto& options = host().definition->window;
  WebKitWebsiteDataManager* data_manager = website_data_manager();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
  g_object_unref(data_manager);
  register_asset_scheme(context);
  if (host().options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }

  // Only this view's content manager carries the bridge.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                   "is-controlled-by-automation", host().options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  g_object_unref(context);
  host().view = view;
  connect_bridge(webkit_web_view_get_user_content_manager(view), view);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The page needs no GPU, and the web process is much smaller without it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
  const bool debug_build = false;
#else
  const bool debug_build = true;
#endif
  webkit_settings_set_enable_developer_extras(settings, options.devtools.value_or(debug_build));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(close_view), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  host().window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), options.closable);
  set_icon(GTK_WINDOW(window), host().definition->icon.png);
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), page_or_notice(view));

  load_page();
  if (options.visible) gtk_widget_show_all(window);
  if (options.focused) gtk_window_present(GTK_WINDOW(window));
}

gboolean start(gpointer /*data*/) {
  create_main_window();
  if (host().hooks.setup) {
    auto ready = host().hooks.setup();
    if (!ready) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ready.error().c_str());
      std::fflush(stderr);
      std::_Exit(setup_failure_status);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<int, std::string> run(const definition::Definition& definition, Hooks hooks, Options options, int argc,
                                    char** argv) {
  Host& shell = host();
  shell.definition = &definition;
  shell.hooks = std::move(hooks);
  shell.options = std::move(options);
  shell.arguments.assign(argv, argv + argc);
  if (char* program = g_file_read_link("/proc/self/exe", nullptr)) {
    shell.program = program;
    g_free(program);
  }

  // The toolkit sees the program's name alone: no argument of ours is meant for it.
  int toolkit_argc = 1;
  char* toolkit_args[] = {argc > 0 ? argv[0] : const_cast<char*>("quorvel-print"), nullptr};
  char** toolkit_argv = toolkit_args;
  if (!gtk_init_check(&toolkit_argc, &toolkit_argv)) return std::unexpected("cannot open a display for the window");
  g_set_prgname("quorvel-print");
  g_set_application_name(definition.product.product_name.c_str());

  register_instance();
  join_session();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, end_on_signal, nullptr);

  g_idle_add_full(G_PRIORITY_HIGH, start, nullptr, nullptr);
  gtk_main();
  end_program();
  leave_session();
  return shell.exit_status;
}

void end_program() {
  static std::once_flag once;
  std::call_once(once, [] {
    Host& shell = host();
    // What the program's end still does is no longer delivered to the page.
    shell.loop_ended.store(true);
    // Marked as ending before it leaves the bus: a start in between finds neither and would leave the
    // folder to a program that is about to go.
    if (shell.hooks.ending) shell.hooks.ending();
    if (shell.options.end_pause > std::chrono::milliseconds::zero())
      std::this_thread::sleep_for(shell.options.end_pause);
    unregister_instance();
    if (shell.hooks.shutdown) shell.hooks.shutdown();
  });
}

}  // namespace shell
