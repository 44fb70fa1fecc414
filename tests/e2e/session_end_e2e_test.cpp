// The desktop session's end as a station meets it at a logout: the X server goes away, or the session
// manager asks its clients to end; and starts that meet a program as its end begins or while it still ends.
// The real program, RAW capture to the queue "Zebra" through a stand-in "lp"; a stand-in session manager of
// the test's own on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/folder_lock.h"
#include "base/net.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "window_support.h"

namespace {

using namespace e2e;

// The barcode value of each label the stand-in "lp" printed.
std::multiset<std::string> printed_values(const fs::path& printed) {
  std::multiset<std::string> values;
  for (const auto& line : lines(printed)) {
    auto begin = line.find("^FD");
    auto end = line.find("^FS");
    if (begin == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "not a label: " << line;
      continue;
    }
    values.insert(line.substr(begin + 3, end - begin - 3));
  }
  return values;
}

// An X server of the test's own, so that the test can end it under the program.
class OwnDisplay {
 public:
  explicit OwnDisplay(const fs::path& folder)
      : file_(folder / "display"),
        server_({"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>'" + file_.string() + "'"},
                testing_support::current_environment(), false) {}

  // The display's name once the server takes clients (it writes its number then).
  [[nodiscard]] std::optional<std::string> name() const {
    std::string text;
    if (!eventually([&] {
          text = read_file(file_);
          return text.find('\n') != std::string::npos;
        })) {
      return std::nullopt;
    }
    return ":" + text.substr(0, text.find('\n'));
  }

  // The display server ends, as at a logout.
  void end() {
    ::kill(server_.pid(), SIGTERM);
    (void)server_.ends_within(10s);
  }

 private:
  fs::path file_;
  ChildProcess server_;
};

constexpr const char* manager_xml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
    <method name="UnregisterClient">
      <arg type="o" name="client_id" direction="in"/>
    </method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" name="is_ok" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg type="u" name="flags"/></signal>
    <signal name="EndSession"><arg type="u" name="flags"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
</node>)";

// The desktop's session manager as its public client interface describes it: it gives each client that
// registers an object path of its own, sends that client's signals there and takes its answers. (Other
// clients register too: the accessibility bus the toolkit starts.)
class SessionManager {
 public:
  struct Response {
    bool ok = false;
    std::string reason;
    std::string state;  // what `on_response` saw as the answer arrived
  };

  SessionManager(const std::string& address, std::function<std::string()> on_response)
      : on_response_(std::move(on_response)) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~SessionManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  [[nodiscard]] bool owns_name() const { return owns_name_; }

  // The object path given to the client that registered as `app_id`; nullopt while none has.
  [[nodiscard]] std::optional<std::string> client(const std::string& app_id) {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(app_id);
    if (found == clients_.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::set<std::string> unregistered() {
    std::lock_guard lock(mutex_);
    return unregistered_;
  }
  // The answers of the client at `path`, in order.
  [[nodiscard]] std::vector<Response> responses(const std::string& path) {
    std::lock_guard lock(mutex_);
    return responses_[path];
  }

  // A signal of the client interface to the client at `path`.
  void send(const std::string& path, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.gnome.SessionManager.ClientPrivate", signal,
                                  parameters, nullptr);
    (void)g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void method_call(GDBusConnection* bus, const gchar* /*sender*/, const gchar* path, const gchar* /*interface*/,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<SessionManager*>(data);
    const std::string name = method;
    if (name == "RegisterClient") {
      const char* app_id = nullptr;
      const char* startup_id = nullptr;
      g_variant_get(parameters, "(&s&s)", &app_id, &startup_id);
      std::string client;
      {
        std::lock_guard lock(self.mutex_);
        client = "/org/gnome/SessionManager/Client" + std::to_string(self.clients_.size() + 1);
        self.clients_[app_id] = client;
      }
      (void)g_dbus_connection_register_object(bus, client.c_str(), self.node_->interfaces[1], &vtable, &self, nullptr,
                                              nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client.c_str()));
      return;
    }
    if (name == "UnregisterClient") {
      const char* client = nullptr;
      g_variant_get(parameters, "(&o)", &client);
      std::lock_guard lock(self.mutex_);
      self.unregistered_.insert(client);
    } else if (name == "EndSessionResponse") {
      gboolean ok = FALSE;
      const char* reason = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      Response response{ok != FALSE, reason, self.on_response_()};
      std::lock_guard lock(self.mutex_);
      self.responses_[path].push_back(std::move(response));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      (void)g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager", node_->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.gnome.SessionManager", 4U),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owns_name_ = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (bus_ != nullptr) {
      (void)g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static constexpr GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
  std::function<std::string()> on_response_;
  GDBusNodeInfo* node_ = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::map<std::string, std::string> clients_;  // object path by app id
  std::set<std::string> unregistered_;
  std::map<std::string, std::vector<Response>> responses_;
};

// A station in RAW mode whose "lp" takes 1.5 s to print unless a test says otherwise.
class SessionEnd : public RawStation {
 protected:
  [[nodiscard]] bool some_lp_runs() const {
    for (const auto& pid : lines(started)) {
      if (running(pid)) return true;
    }
    return false;
  }
};

class DisplayEnds : public SessionEnd, public ::testing::WithParamInterface<int> {};

// The X server ends under the program during a burst of labels, as at a logout: the program ends through
// its own stop, as at a signal to end. Every label that reached the program is printed or recorded, no
// "lp" outlives it, and a new start prints nothing twice.
TEST_P(DisplayEnds, EndsThroughTheStop) {
  const int labels = GetParam();
  // As on a desktop, the program is on a session bus too: its end leaves it.
  SessionBus bus(root.path(), env);
  ASSERT_TRUE(bus.ready());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  OwnDisplay display(root.path());
  const auto display_name = display.name();
  ASSERT_TRUE(display_name);
  Environment program_env = env;
  program_env["DISPLAY"] = *display_name;
  ChildProcess program({QP_PROGRAM_BINARY}, program_env);
  ASSERT_TRUE(capturing());
  send_labels(1, labels);
  ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));
  std::this_thread::sleep_for(500ms);
  const auto display_ended = std::chrono::steady_clock::now();
  display.end();
  ASSERT_TRUE(program.ends_within(20s));
  const auto end_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - display_ended).count();
  // The toolkit's own end is status 1 at once, before anything of the program's end ran.
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  for (const auto& pid : lines(started)) EXPECT_FALSE(running(pid)) << "lp " << pid << " outlived the program";

  std::this_thread::sleep_until(display_ended + 10s);
  for (const auto& pid : lines(started)) EXPECT_FALSE(running(pid)) << "lp " << pid << " runs 10 s later";
  const auto printed_first = printed_values(printed);
  const auto queued_first = queued_values(data);
  for (const auto& value : printed_first) {
    EXPECT_EQ(printed_first.count(value), 1U) << value << " printed twice";
    EXPECT_EQ(std::ranges::count(queued_first, value), 1) << value << " printed without its scan queued";
  }
  std::printf("labels sent %d, lp started %zu, printed %zu, recorded %zu, end within %.2f s of the display's\n", labels,
              lines(started).size(), printed_first.size(), queued_first.size(), end_took);

  // A new start on the folder, under the shared display: what the first program left is taken up once.
  ChildProcess next({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  // Long enough for a start to print again anything it took for unprinted.
  std::this_thread::sleep_for(3s);
  ::kill(next.pid(), SIGTERM);
  ASSERT_TRUE(next.ends_within(20s));
  EXPECT_EQ(next.wait(), 0);
  const auto printed_all = printed_values(printed);
  const auto queued_all = queued_values(data);
  for (const auto& value : printed_all) EXPECT_EQ(printed_all.count(value), 1U) << value << " printed twice";
  for (int number = 1; number <= labels; ++number) {
    const std::string value = "PKG-" + std::to_string(number);
    const auto times = std::ranges::count(queued_all, value);
    EXPECT_EQ(times, 1) << value << " sent whole, pending " << times << " times";
  }
  std::printf("after the next start: printed %zu, recorded %zu\n", printed_all.size(), queued_all.size());
}

// 16: every label is served at once; 80: most wait in the listen backlog as the display ends.
INSTANTIATE_TEST_SUITE_P(SessionEnd, DisplayEnds, ::testing::Values(16, 80),
                         [](const auto& info) { return "Labels" + std::to_string(info.param); });

// The session manager asks its clients whether the session may end, then ends it: the program answers the
// question at once, stops capture on the end and says it is done only once the label in flight is
// recorded and no "lp" runs; then it ends.
class SessionManagerEnds : public SessionEnd {
 protected:
  SessionManagerEnds() { lp.seconds = "4"; }
};

TEST_F(SessionManagerEnds, ThroughTheStop) {
  SessionBus bus(root.path(), env);
  ASSERT_TRUE(bus.ready());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  SessionManager manager(bus.address(), [&] {
    const bool recorded = std::ranges::count(queued_values(data), std::string("PKG-1")) == 1;
    return std::string(recorded ? "recorded" : "not recorded") + (some_lp_runs() ? ", lp runs" : ", no lp");
  });
  ASSERT_TRUE(manager.owns_name());

  ChildProcess program({QP_PROGRAM_BINARY}, env);
  ASSERT_TRUE(capturing());
  ASSERT_TRUE(eventually([&] { return manager.client("quorvel-print").has_value(); }))
      << "the program never registered";
  const std::string client = *manager.client("quorvel-print");
  send_labels(1, 1);
  ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));

  manager.send(client, "QueryEndSession", g_variant_new("(u)", 0U));
  ASSERT_TRUE(eventually([&] { return manager.responses(client).size() == 1; }));
  EXPECT_TRUE(manager.responses(client)[0].ok);
  EXPECT_EQ(manager.responses(client)[0].reason, "");
  // Only a question: the label still prints.
  EXPECT_TRUE(some_lp_runs());
  EXPECT_FALSE(program.ends_within(0ms));

  manager.send(client, "EndSession", g_variant_new("(u)", 0U));
  ASSERT_TRUE(eventually([&] { return manager.responses(client).size() == 2; }));
  EXPECT_TRUE(manager.responses(client)[1].ok);
  EXPECT_EQ(manager.responses(client)[1].reason, "");
  EXPECT_EQ(manager.responses(client)[1].state, "recorded, no lp");
  // What the interface asks of a client next: to end and leave the session.
  manager.send(client, "Stop", nullptr);
  ASSERT_TRUE(program.ends_within(10s));
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(printed_values(printed), std::multiset<std::string>{"PKG-1"});
  EXPECT_EQ(queued_values(data), std::vector<std::string>{"PKG-1"});
  EXPECT_TRUE(manager.unregistered().contains(client));
}

// A start just as the running program's end begins: the end says it is ending before it leaves the bus, so
// a start that no longer finds it on the bus waits for the folder and runs. The end-to-end build's pause
// widens the moment between the end's first steps.
TEST_F(SessionEnd, StartAsTheEndBeginsWaitsAndRuns) {
  SessionBus bus(root.path(), env);
  ASSERT_TRUE(bus.ready());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  ChildProcess first({QP_AUTOMATION_BINARY, "--end-pause=2000"}, env, false);
  ASSERT_TRUE(capturing());
  ASSERT_TRUE(eventually([&] { return bus.application_present(); }));
  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !bus.application_present(); }));
  ChildProcess next({QP_PROGRAM_BINARY}, env);
  ASSERT_TRUE(first.ends_within(20s));
  EXPECT_EQ(first.wait(), 0);
  std::this_thread::sleep_for(2s);
  if (next.ends_within(0ms)) {
    (void)next.wait();
    FAIL() << "no program runs: " << next.stderr_text();
  }
  ASSERT_TRUE(capturing());
  ::kill(next.pid(), SIGTERM);
  ASSERT_TRUE(next.ends_within(20s));
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(next.stderr_text(), "");
}

// A program whose end takes longer than a start would wait by default (here the test holds the folder as
// an ending program): the start keeps waiting while it still ends, then runs.
TEST_F(SessionEnd, StartWaitsWhileTheProgramStillEnds) {
  auto held = base::FolderLock::try_take(data);
  ASSERT_TRUE(held && *held);
  (*held)->end_begins();
  ChildProcess next({QP_PROGRAM_BINARY}, env);
  std::this_thread::sleep_for(13s);
  if (next.ends_within(0ms)) {
    (void)next.wait();
    FAIL() << "the start gave up: " << next.stderr_text();
  }
  held->reset();
  ASSERT_TRUE(capturing());
  ::kill(next.pid(), SIGTERM);
  ASSERT_TRUE(next.ends_within(20s));
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(next.stderr_text(), "");
}

}  // namespace
