// The desktop session's end is an orderly end, as a signal to end is: at a logout the session manager asks
// its clients over the session bus, and the X server goes away. Either way the program's own end runs (the
// stop of capture records every label in flight) before the process goes.
//
// On X11 the toolkit's handler for a broken display connection ends the process at once; ours runs the end
// first. On Wayland the toolkit ends the process itself when the compositor goes, with nothing of ours run:
// there the session manager's request is what runs the end.
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/host.h"

// Last: Xlib's macros (Status, None, True, ...) reach nothing above.
#include <gdk/gdkx.h>

namespace shell {
namespace {

// The session manager's public client interface.
constexpr const char* manager_name = "org.gnome.SessionManager";
constexpr const char* manager_path = "/org/gnome/SessionManager";
constexpr const char* manager_interface = "org.gnome.SessionManager";
constexpr const char* client_interface = "org.gnome.SessionManager.ClientPrivate";
// The session manager takes clients by the name of their desktop entry.
constexpr const char* desktop_entry = "quorvel-print";

// Main thread only.
struct SessionClient {
  GDBusConnection* bus = nullptr;  // owned reference
  guint subscription = 0;
  std::string path;  // the client object the session manager gave us; empty until then and once left
};
SessionClient client;

// Queued on the connection and sent before this returns: the answer must leave before the process does.
void call_manager(const char* path, const char* interface, const char* method, GVariant* parameters) {
  g_dbus_connection_call(client.bus, manager_name, path, interface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  (void)g_dbus_connection_flush_sync(client.bus, nullptr, nullptr);
}

void answer_end_session() {
  call_manager(client.path.c_str(), client_interface, "EndSessionResponse", g_variant_new("(bs)", TRUE, ""));
}

void session_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* path, const gchar* /*interface*/,
                    const gchar* signal, GVariant* /*parameters*/, gpointer /*data*/) {
  if (client.path.empty() || client.path != path) return;
  const std::string_view name = signal;
  if (name == "QueryEndSession") {
    // Only a question, to be answered within a second: the work waits for EndSession, and a session whose
    // end is cancelled finds capture untouched.
    answer_end_session();
  } else if (name == "EndSession") {
    // "Done" only once capture has stopped and every label it took is recorded; the stop is bounded well
    // within the ten seconds the session manager gives.
    end_program();
    answer_end_session();
    leave_session();
    gtk_main_quit();
  } else if (name == "Stop") {
    gtk_main_quit();
  }
}

void registered(GObject* source, GAsyncResult* result, gpointer /*data*/) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  // No session manager: a logout ends the program through the X display or a signal to end.
  if (reply == nullptr) return;
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  client.path = path;
  g_variant_unref(reply);
  // The program's end began while the answer travelled.
  if (host().loop_ended.load()) leave_session();
}

// Xlib ends the process once this returns: the program's end runs first, then the process ends as it
// does after any other end. Nothing here waits for the main loop (it is this thread), and what capture
// hands to the loop meanwhile is dropped.
int display_lost(Display* /*display*/) {
  end_program();
  std::fflush(nullptr);
  std::_Exit(host().exit_status);
}

}  // namespace

void join_session() {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(display_lost);

  client.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (client.bus == nullptr) return;
  // Listening before registering: a signal that follows the answer at once is not missed.
  client.subscription =
      g_dbus_connection_signal_subscribe(client.bus, manager_name, client_interface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, session_signal, nullptr, nullptr);
  const char* startup_id = g_getenv("DESKTOP_AUTOSTART_ID");
  g_dbus_connection_call(client.bus, manager_name, manager_path, manager_interface, "RegisterClient",
                         g_variant_new("(ss)", desktop_entry, startup_id == nullptr ? "" : startup_id),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, registered, nullptr);
}

void leave_session() {
  if (client.bus == nullptr || client.path.empty()) return;
  call_manager(manager_path, manager_interface, "UnregisterClient", g_variant_new("(o)", client.path.c_str()));
  client.path.clear();
  g_dbus_connection_signal_unsubscribe(client.bus, client.subscription);
  client.subscription = 0;
}

}  // namespace shell
