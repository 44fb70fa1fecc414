// A station whose program is killed while a burst of RAW labels prints (the out-of-memory killer, a
// force-quit, a session whose display went away), then started again on its data folder. The real program
// under Xvfb, RAW capture to a queue through a stand-in "lp" that the kill leaves printing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::label;
using e2e::lines;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::Environment;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The barcode values of label lines ("^FD<value>^FS"), each as often as it occurs.
std::map<std::string, int> values_of(const std::vector<std::string>& labels) {
  std::map<std::string, int> values;
  for (const auto& line : labels) {
    auto begin = line.find("^FD");
    auto end = line.find("^FS");
    if (begin != std::string::npos && end != std::string::npos) ++values[line.substr(begin + 3, end - begin - 3)];
  }
  return values;
}

std::map<std::string, int> queued_values(const fs::path& data) {
  std::map<std::string, int> values;
  std::error_code ignored;
  if (!fs::exists(data / "pending.json", ignored)) return values;
  const json pending = json::parse(read_file(data / "pending.json"), nullptr, false);
  if (!pending.is_array()) return values;
  for (const auto& event : pending) ++values[event.value("rawValue", "")];
  return values;
}

// A station in RAW mode printing to the queue "Zebra" through a stand-in "lp" that notes its process id
// and the label it received at once, takes 1.5 s to print, then notes the label it printed.
class RawKill : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tools = root.path() / "tools";
    fs::create_directories(tools);
    write_file(tools / "lp", "#!/bin/sh\nprintf '%s\\n' \"$$\" >>'" + started.string() +
                                 "'\nlabel=$(cat)\nprintf '%s\\n' \"$label\" >>'" + received.string() +
                                 "'\nsleep 1.5\nprintf '%s\\n' \"$label\" >>'" + printed.string() +
                                 "'\nprintf '%s\\n' " + "\"$$\" >>'" + finished.string() + "'\n");
    fs::permissions(tools / "lp", fs::perms::owner_all);
    env["PATH"] = tools.string() + ":" + env["PATH"];
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root.path() / "no-bus").string();
    fs::create_directories(data);
    json config = e2e::station_config(port, "");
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

  TempDir root;
  Environment env = e2e::program_environment(root.path());
  const std::uint16_t port = testing_support::free_port();
  const fs::path data = root.path() / "data/com.quorvel.print";
  const fs::path started = root.path() / "lp.started";
  const fs::path received = root.path() / "lp.received";
  const fs::path printed = root.path() / "lp.log";
  const fs::path finished = root.path() / "lp.finished";
};

// Killed 0.5 s after the first "lp" began, while the labels it took print: the next start records each of
// them once, with its scan, and prints none of them again.
TEST_F(RawKill, KillDuringABurstThenAStartRecordsEveryLabelThatReachedLp) {
  constexpr int labels = 40;
  {
    ChildProcess program({QP_AUTOMATION_BINARY}, env, false);
    ASSERT_TRUE(capturing());
    for (int number = 1; number <= labels; ++number) {
      auto client = base::connect_with_timeout(address(), 10s);
      ASSERT_TRUE(client) << number << ": " << client.error().full();
      ASSERT_TRUE(client->write_all(label(number))) << number;
    }
    ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));
    std::this_thread::sleep_for(500ms);
    ::kill(program.pid(), SIGKILL);
    ASSERT_TRUE(program.ends_within(20s));
    program.wait();
  }
  // Every lp the kill left running has its label, and finishes by itself.
  ASSERT_TRUE(eventually([&] { return lines(finished).size() == lines(started).size(); }));
  const auto reached_lp = values_of(lines(received));
  ASSERT_FALSE(reached_lp.empty());
  const auto recorded_before = queued_values(data);

  {
    ChildProcess program({QP_AUTOMATION_BINARY}, env, false);
    ASSERT_TRUE(capturing());
    // The jobs left are recorded before the listener takes any.
    ::kill(program.pid(), SIGTERM);
    ASSERT_TRUE(program.ends_within(20s));
    EXPECT_EQ(program.wait(), 0);
  }

  const auto queued = queued_values(data);
  const auto printed_values = values_of(lines(printed));
  for (const auto& [value, times] : reached_lp) {
    EXPECT_EQ(times, 1) << value << " reached lp " << times << " times";
    EXPECT_EQ(queued.contains(value) ? queued.at(value) : 0, 1) << value << " reached lp, but is not pending once";
  }
  for (const auto& [value, times] : printed_values) EXPECT_EQ(times, 1) << value << " printed " << times << " times";
  EXPECT_EQ(lines(started).size(), reached_lp.size()) << "an lp ran after the start";
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(data / "raw-jobs", ignored) || !fs::exists(data / "raw-jobs", ignored));
  std::printf("labels sent %d, reached lp %zu, recorded before the kill %zu, pending after the start %zu\n", labels,
              reached_lp.size(), recorded_before.size(), queued.size());
}

}  // namespace
