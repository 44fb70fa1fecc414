// Shared by the end-to-end tests: the program's environment under the shared X server, its window driven
// through WebKitWebDriver, a station with its stand-in "lp" and what it queued, a session bus of the test's
// own, and a stand-in for the desktop's URL handler.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/time_scale.h"
#include "support/webdriver.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::Environment;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::WebDriverSession;
using testing_support::write_file;

inline std::string display() {
  std::string text = testing_support::read_file(QP_XVFB_DIR "/display");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The environment every run of the program gets: the shared X server and folders of the test's own.
inline Environment program_environment(const fs::path& root) {
  Environment env = testing_support::current_environment();
  env["DISPLAY"] = display();
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["NO_AT_BRIDGE"] = "1";
  env.erase("WAYLAND_DISPLAY");
  fs::create_directories(root / "home");
  return env;
}

// A station's settings: RAW capture on `listen_port`, forwarding to `forward_addr`, signed out.
inline json station_config(std::uint16_t listen_port, const std::string& forward_addr) {
  return {{"mode", "raw-proxy"},
          {"listenAddr", "127.0.0.1:" + std::to_string(listen_port)},
          {"forwardAddr", forward_addr},
          {"forwardPrinter", ""},
          {"spoolDir", ""},
          {"apiBaseUrl", "https://api.quorvel.com"},
          {"issuer", "https://auth.quorvel.com/realms/dev"},
          {"clientId", "quorvel-print"},
          {"stationId", ""},
          {"installationId", "2f1c7a52-56a4-4c8e-9b43-0d6f1f1f7a10"},
          {"deviceId", nullptr}};
}

// A label with one Code 128 barcode, "PKG-<number>".
inline std::string label(int number) { return "^XA^BCN,100^FDPKG-" + std::to_string(number) + "^FS^XZ"; }

// The lines of a file, each ended by a newline; none when the file is not there.
inline std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> found;
  std::error_code ignored;
  if (!fs::exists(file, ignored)) return found;
  std::string text = testing_support::read_file(file);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    found.push_back(text.substr(start, end - start));
  }
  return found;
}

// True once `check` holds; by default it is checked for what 20 s are on a quiet machine.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = testing_support::scaled(std::chrono::seconds(20))) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The barcode values of the scan events queued in pending.json, in order; none without the file.
inline std::vector<std::string> queued_values(const fs::path& data) {
  std::vector<std::string> values;
  const json pending = json::parse(read_file(data / "pending.json"), nullptr, false);
  if (!pending.is_array()) return values;
  for (const auto& event : pending) values.push_back(event.value("rawValue", ""));
  return values;
}

// A process that has not ended (a zombie has ended; it only waits to be reaped).
inline bool running(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  auto after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] != 'Z';
}

// A stand-in "lp" for the printer's queue: it reads the label whole, takes `seconds` to print it, then
// appends it to `printed` as one line. The notes a test gives it show where a kill or an end found it:
// its process id as it begins (`started`) and as it ends (`finished`), the label once read (`received`).
struct StandInLp {
  fs::path printed{};
  fs::path started{};
  fs::path received{};
  fs::path finished{};
  std::string seconds{};       // no pause when empty
  bool refuses_empty = false;  // as lp refuses an empty job: input that never came prints nothing
};

// Writes `lp` into `tools` and puts it first on the program's PATH.
inline void install(const StandInLp& lp, const fs::path& tools, Environment& env) {
  const auto note = [](const std::string& what, const fs::path& file) {
    return "printf '%s\\n' \"" + what + "\" >>'" + file.string() + "'";
  };
  std::string script = "#!/bin/sh\n";
  if (!lp.started.empty()) script += note("$$", lp.started) + "\n";
  script += "label=$(cat)\n";
  if (!lp.received.empty()) script += note("$label", lp.received) + "\n";
  if (lp.refuses_empty) {
    script += "[ -n \"$label\" ] && sleep " + lp.seconds + " && " + note("$label", lp.printed) + "\n";
  } else {
    if (!lp.seconds.empty()) script += "sleep " + lp.seconds + "\n";
    script += note("$label", lp.printed) + "\n";
  }
  if (!lp.finished.empty()) script += note("$$", lp.finished) + "\n";
  fs::create_directories(tools);
  write_file(tools / "lp", script);
  fs::permissions(tools / "lp", fs::perms::owner_all);
  env["PATH"] = tools.string() + ":" + env["PATH"];
}

// A station in RAW mode printing to the queue "Zebra" through the stand-in `lp` (a test's constructor may
// change it), with no session bus unless a test gives it one.
class RawStation : public ::testing::Test {
 protected:
  void SetUp() override {
    install(lp, root.path() / "tools", env);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root.path() / "no-bus").string();
    fs::create_directories(data);
    json config = station_config(port, "");
    config["forwardPrinter"] = "Zebra";
    write_file(data / "config.json", config.dump(2));
  }

  // The page starts capture by itself: the port takes connections once it has.
  [[nodiscard]] bool capturing() const {
    return eventually([&] { return static_cast<bool>(base::connect_with_timeout(address(), 1s)); });
  }

  [[nodiscard]] base::SocketAddress address() const {
    return *base::parse_socket_address("127.0.0.1:" + std::to_string(port));
  }

  // Labels `from` to `to`, each written whole on a connection of its own.
  void send_labels(int from, int to) {
    for (int number = from; number <= to; ++number) {
      auto client = base::connect_with_timeout(address(), 10s);
      ASSERT_TRUE(client) << number << ": " << client.error().full();
      ASSERT_TRUE(client->write_all(label(number))) << number;
    }
  }

  TempDir root;
  Environment env = program_environment(root.path());
  const std::uint16_t port = testing_support::free_port();
  const fs::path data = root.path() / "data/com.quorvel.print";
  const fs::path started = root.path() / "lp.started";
  const fs::path printed = root.path() / "lp.log";
  StandInLp lp{.printed = printed, .started = started, .seconds = "1.5"};
};

// A session bus of the test's own, for the cases where a start can reach the running program's window.
class SessionBus {
 public:
  SessionBus(const fs::path& folder, const Environment& env)
      : socket_(folder / "bus"),
        daemon_({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket_.string()}, env) {}

  [[nodiscard]] bool ready() const {
    return eventually([&] { return fs::exists(socket_); });
  }
  [[nodiscard]] std::string address() const { return "unix:path=" + socket_.string(); }

  // Whether a program answers on the bus as the application's running window.
  [[nodiscard]] bool application_present() const {
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + address() +
                                "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                "org.freedesktop.DBus.NameHasOwner string:com.quorvel.print | grep -q 'boolean true'";
    return std::system(command.c_str()) == 0;
  }

 private:
  fs::path socket_;
  ChildProcess daemon_;
};

// That station's config.json.
inline void write_station_config(const fs::path& config_path, std::uint16_t listen_port,
                                 const std::string& forward_addr) {
  fs::create_directories(config_path.parent_path());
  testing_support::write_file(config_path, station_config(listen_port, forward_addr).dump(2));
}

class Window {
 public:
  explicit Window(const Environment& env, std::vector<std::string> args = {"--automation"},
                  const std::string& binary = QP_AUTOMATION_BINARY)
      : session_(testing_support::driver_port(), binary, args, "quorvel-print", env) {
    wait_for_page();
  }
  // Drives a program that runs already (see testing_support::Attach).
  Window(const Environment& env, const testing_support::Attach& program)
      : session_(testing_support::driver_port(), program, "quorvel-print", env) {
    wait_for_page();
  }
#ifdef QP_LEAK_CHECK
  ~Window() { check_leaks(); }
#endif
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // A new session with an attached program, once its page is back after its web process ended.
  void reattach() {
    session_.reattach();
    wait_for_page();
  }

  WebDriverSession& driver() { return session_; }

  // The value of the script expression `expression` once it is truthy, checked at once and after each
  // change of the page or of the viewport's size; null when it is still falsy after `timeout_ms` (by default
  // 20 s on a quiet machine).
  json wait_for(const std::string& expression, int timeout_ms = testing_support::scaled_ms(20000)) {
    // The expression is written into the script as code, so each check evaluates it afresh in the page.
    return session_.execute_async(
        "const read = () => { try { return (" + expression + "); } catch { return null; } };" + R"(
      const [timeoutMs, done] = arguments;
      let finished = false;
      const finish = (value) => {
        if (finished) return;
        finished = true;
        observer.disconnect();
        removeEventListener("resize", check);
        done(value);
      };
      const check = () => { const value = read(); if (value) finish(value); };
      const observer = new MutationObserver(check);
      observer.observe(document, {subtree: true, childList: true, characterData: true, attributes: true});
      addEventListener("resize", check);
      setTimeout(() => finish(null), timeoutMs);
      const first = read();
      if (first) finish(first);
    )",
        {timeout_ms});
  }

  std::string text(const std::string& id) {
    return session_.execute("return document.getElementById(arguments[0]).textContent;", {id}).get<std::string>();
  }

  // Calls the bridge as the page does; {"ok": value} or {"error": text}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    return session_.execute_async(R"(
      const [cmd, args, done] = arguments;
      window.webkit.messageHandlers.quorvel.postMessage({cmd, args}).then(
        (value) => done({ok: value === undefined ? null : value}),
        (error) => done({error: error instanceof Error ? error.message : String(error)}));
    )",
                                  {cmd, args});
  }

  // Under the sanitizers: LeakSanitizer's check in the program while it runs (it ends with _Exit, past the
  // check at exit). A program that no longer answers (ended, replaced) is not checked.
  void check_leaks() {
    json answer;
    try {
      answer = invoke("automation|leak_check");
    } catch (const std::exception&) {
      return;
    }
    if (answer.contains("error")) ADD_FAILURE() << answer["error"].get<std::string>();
  }

 private:
  // A new session does not wait for the window's first load: wait until our page has loaded.
  void wait_for_page() {
    const int attempts = testing_support::scaled_count(500);
    for (int attempt = 0; attempt < attempts && session_.url() != "quorvel://app/index.html"; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session_.execute_async(R"(
      const done = arguments[0];
      if (document.readyState === "complete") done(); else addEventListener("load", () => done());
    )");
  }

  WebDriverSession session_;
};

// Stands for the desktop's handler of https and mailto URLs: a script that writes each URL it is given
// as one line into a FIFO that the test reads.
class DesktopHandler {
 public:
  explicit DesktopHandler(const fs::path& root) : fifo_(root / "opened") {
    const fs::path apps = root / "data/applications";
    fs::create_directories(apps);
    fs::create_directories(root / "config");
    if (::mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
    const fs::path handler = root / "handler.sh";
    testing_support::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + fifo_.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    testing_support::write_file(apps / "test-open.desktop",
                                "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + handler.string() +
                                    " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n");
    testing_support::write_file(root / "config/mimeapps.list",
                                "[Default Applications]\nx-scheme-handler/https=test-open.desktop\n"
                                "x-scheme-handler/mailto=test-open.desktop\n");
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    // Our own writer keeps the FIFO from reading as ended between two handler runs.
    writer_ = ::open(fifo_.c_str(), O_WRONLY);
  }
  ~DesktopHandler() {
    ::close(reader_);
    ::close(writer_);
  }

  // The next URL the handler was given; empty after 20 s (on a quiet machine) without one.
  std::string next() {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd ready{reader_, POLLIN, 0};
      if (::poll(&ready, 1, testing_support::scaled_ms(20000)) <= 0) return {};
      char chunk[256];
      ssize_t got = ::read(reader_, chunk, sizeof chunk);
      if (got > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string line = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, line.size() + 1);
    return line;
  }

 private:
  fs::path fifo_;
  int reader_ = -1;
  int writer_ = -1;
  std::string buffer_;
};

}  // namespace e2e
