// The program's end during a burst of labels: every label sent whole is printed or recorded as not
// printed, with its scans queued once, and no "lp" outlives the program. The real program under Xvfb, RAW capture to a
// queue through a stand-in "lp".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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

std::multiset<std::string> queued_values(const fs::path& data) {
  std::multiset<std::string> values;
  const json pending = json::parse(read_file(data / "pending.json"), nullptr, false);
  if (!pending.is_array()) return values;
  for (const auto& event : pending) values.insert(event.value("rawValue", ""));
  return values;
}

// A process that has not ended (a zombie has ended; it only waits to be reaped).
bool running(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  auto after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] != 'Z';
}

// A station in RAW mode printing to the queue "Zebra" through a stand-in "lp" that notes its process id,
// takes 1.5 s to print, then appends the label it printed to lp.log as one line.
class StationEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path tools = root.path() / "tools";
    fs::create_directories(tools);
    write_file(tools / "lp", "#!/bin/sh\nprintf '%s\\n' \"$$\" >>'" + started.string() +
                                 "'\nlabel=$(cat)\nsleep 1.5\nprintf '%s\\n' \"$label\" >>'" + printed.string() +
                                 "'\n");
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
  const fs::path printed = root.path() / "lp.log";
};

// A signal to end while a burst of labels prints: the end prints only the jobs it can finish, and every
// other label that reached the program, accepted or still in the listen backlog, is recorded as not
// printed with its scans queued. The burst is larger than the end can print (16 at a time, 1.5 s each).
TEST_F(StationEnd, SignalDuringABurstPrintsOrRecordsEveryLabelSentWhole) {
  constexpr int labels = 120;
  ChildProcess program({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  for (int number = 1; number <= labels; ++number) {
    auto client = base::connect_with_timeout(address(), 10s);
    ASSERT_TRUE(client) << number << ": " << client.error().full();
    ASSERT_TRUE(client->write_all(label(number))) << number;
  }
  ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));
  std::this_thread::sleep_for(500ms);
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.ends_within(20s));
  EXPECT_EQ(program.wait(), 0);

  for (const auto& pid : lines(started)) EXPECT_FALSE(running(pid)) << "lp " << pid << " outlived the program";
  // An lp that outlived the program would print after it ended.
  std::this_thread::sleep_for(2500ms);
  std::multiset<std::string> printed_values;
  for (const auto& line : lines(printed)) {
    auto begin = line.find("^FD");
    auto end = line.find("^FS");
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << line;
    printed_values.insert(line.substr(begin + 3, end - begin - 3));
  }
  const auto queued = queued_values(data);
  for (const auto& value : printed_values) EXPECT_EQ(printed_values.count(value), 1U) << value << " printed twice";
  std::size_t recorded = 0;
  for (int number = 1; number <= labels; ++number) {
    const std::string value = "PKG-" + std::to_string(number);
    EXPECT_EQ(queued.count(value), 1U) << value << (printed_values.contains(value) ? " printed" : " not printed")
                                       << " and queued " << queued.count(value) << " times";
    recorded += queued.count(value) == 1 ? 1 : 0;
  }
  std::printf("labels sent whole %d, lp started %zu, printed %zu, recorded %zu\n", labels, lines(started).size(),
              printed_values.size(), recorded);
}

}  // namespace
