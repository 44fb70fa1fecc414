// The program's life as a station lives it: started twice on one data folder, and ended (window closed,
// signal to end) while a label is printing. The real program under Xvfb, a stand-in "lp" first on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/webdriver.h"
#include "window_support.h"

namespace {

using namespace e2e;

// Every entry below `folder` with its size, modification time and bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    const auto mtime = entry.last_write_time().time_since_epoch().count();
    if (entry.is_regular_file()) {
      entries[name] = std::to_string(entry.file_size()) + " " + std::to_string(mtime) + " " + read_file(entry.path());
    } else {
      entries[name] = "folder " + std::to_string(mtime);
    }
  }
  return entries;
}

std::size_t files_in(const fs::path& folder) {
  std::error_code ignored;
  if (!fs::is_directory(folder, ignored)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// A station in spool-folder mode printing to the queue "Zebra" through the stand-in `lp`, which prints at
// once unless a test says otherwise.
class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool);
    install(lp, root.path() / "tools", env);
    // No session bus: a second start cannot reach the first and says so.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root.path() / "no-bus").string();
    fs::create_directories(data);
    json config = station_config(testing_support::free_port(), "");
    config["mode"] = "spool-folder";
    config["forwardPrinter"] = "Zebra";
    config["spoolDir"] = spool.string();
    write_file(data / "config.json", config.dump(2));
  }

  // The page starts capture by itself; the spool route makes "processed" as it starts.
  [[nodiscard]] bool capturing() const {
    return eventually([&] { return fs::is_directory(spool / "processed"); });
  }

  void drop(int number) {
    const fs::path part = root.path() / ("job-" + std::to_string(number));
    write_file(part, label(number));
    fs::rename(part, spool / ("job-" + std::to_string(number) + ".zpl"));
  }

  TempDir root;
  Environment env = program_environment(root.path());
  const fs::path data = root.path() / "data/com.quorvel.print";
  const fs::path spool = root.path() / "spool";
  const fs::path started = root.path() / "lp.started";
  const fs::path printed = root.path() / "lp.log";
  StandInLp lp{.printed = printed, .started = started, .seconds = "0"};
};

// Every label printed once and every scan kept.
void expect_each_once(const fs::path& printed, const fs::path& data, int labels) {
  std::multiset<std::string> prints;
  for (const auto& line : lines(printed)) prints.insert(line);
  std::multiset<std::string> expected;
  for (int number = 1; number <= labels; ++number) expected.insert(label(number));
  EXPECT_EQ(prints, expected);
  std::multiset<std::string> values;
  for (const auto& value : queued_values(data)) values.insert(value);
  std::multiset<std::string> scanned;
  for (int number = 1; number <= labels; ++number) scanned.insert("PKG-" + std::to_string(number));
  EXPECT_EQ(values, scanned);
}

struct SecondStartCase {
  const char* name;
  bool bus;      // the second start reaches the first's window over the bus
  bool tidy_up;  // a tidy-up deleted the lock files in the data folder while the first program ran
};

void PrintTo(const SecondStartCase& c, std::ostream* out) { *out << c.name; }

class SecondStart : public Station, public ::testing::WithParamInterface<SecondStartCase> {};

// A second start on a folder in use (an icon clicked twice, autostart plus a manual start) leaves the folder
// to the running program, whatever became of the files in it: every label is printed once and every scan
// is kept.
TEST_P(SecondStart, LeavesTheFolderToTheRunningProgram) {
  std::optional<SessionBus> bus;
  if (GetParam().bus) {
    bus.emplace(root.path(), env);
    ASSERT_TRUE(bus->ready());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  }
  ChildProcess first({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  if (GetParam().tidy_up) {
    for (const auto& entry : fs::directory_iterator(data)) {
      if (entry.path().extension() == ".lock") fs::remove(entry.path());
    }
  }
  const auto before = snapshot(data);

  ChildProcess second({QP_PROGRAM_BINARY}, env);
  ASSERT_TRUE(second.ends_within(5s)) << "the second program runs on";
  EXPECT_EQ(second.wait(), 0);
  // Over the bus the running window is brought forward instead.
  EXPECT_EQ(second.stderr_text(), GetParam().bus ? "" : "Quorvel Print is already running.\n");
  EXPECT_EQ(snapshot(data), before);

  for (int number = 1; number <= 8; ++number) drop(number);
  ASSERT_TRUE(eventually([&] { return files_in(spool / "processed") == 8 && queued_values(data).size() == 8; }));
  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(first.ends_within(15s));
  EXPECT_EQ(first.wait(), 0);
  expect_each_once(printed, data, 8);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SecondStart,
                         ::testing::Values(SecondStartCase{"NoBus", false, false},
                                           SecondStartCase{"OverTheBus", true, false},
                                           SecondStartCase{"LockFilesDeleted", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window closed and opened again at once: the new start meets the old program while its end waits for
// "lp", waits for the folder and runs as the one program, with or without a session bus.
class StartWhileEnding : public Station, public ::testing::WithParamInterface<bool> {
 protected:
  StartWhileEnding() { lp.seconds = "4"; }
};

TEST_P(StartWhileEnding, RunsOnceTheFolderIsFree) {
  std::optional<SessionBus> bus;
  if (GetParam()) {
    bus.emplace(root.path(), env);
    ASSERT_TRUE(bus->ready());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  }
  ChildProcess first({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  if (bus) {
    EXPECT_TRUE(bus->application_present());
  }
  drop(1);
  ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));
  ::kill(first.pid(), SIGTERM);
  std::this_thread::sleep_for(300ms);
  ChildProcess next({QP_PROGRAM_BINARY}, env, false);
  const auto next_started = std::chrono::steady_clock::now();
  if (bus) {
    // The ending program, still waiting for "lp", has left the bus: no start waits for its loop.
    ASSERT_TRUE(eventually([&] { return !bus->application_present(); }));
    EXPECT_FALSE(first.ends_within(0ms)) << "left the bus only as it ended";
  }
  ASSERT_TRUE(first.ends_within(20s));
  EXPECT_EQ(first.wait(), 0);

  std::this_thread::sleep_until(next_started + 15s);
  ASSERT_FALSE(next.ends_within(0ms)) << "no program runs on the folder";
  drop(2);
  ASSERT_TRUE(eventually([&] { return lines(printed).size() >= 2 && queued_values(data).size() >= 2; }));
  // Long enough for a second program on the folder to take the file up as well.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lines(started).size(), 2U);
  expect_each_once(printed, data, 2);
  ::kill(next.pid(), SIGTERM);
  ASSERT_TRUE(next.ends_within(15s));
  EXPECT_EQ(next.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, StartWhileEnding, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OverTheBus" : "NoBus"); });

// Ending the program while "lp" prints a label: the label is printed once, recorded once and leaves the
// folder, so the next start does not print it again.
class EndWhilePrinting : public Station {
 protected:
  EndWhilePrinting() { lp.seconds = "1.5"; }

  // After `end` has ended the program while a label prints, and a next start has printed a new label.
  void check_after(const std::function<void()>& end_program) {
    drop(1);
    ASSERT_TRUE(eventually([&] { return !lines(started).empty(); }));
    std::this_thread::sleep_for(200ms);
    end_program();
    EXPECT_EQ(lines(printed), std::vector<std::string>{label(1)});
    EXPECT_EQ(queued_values(data), std::vector<std::string>{"PKG-1"});
    EXPECT_EQ(files_in(spool), 0U);
    EXPECT_EQ(files_in(spool / "processed"), 1U);

    ChildProcess next({QP_PROGRAM_BINARY}, env, false);
    drop(2);
    ASSERT_TRUE(eventually([&] { return queued_values(data).size() >= 2; }));
    // Long enough for the route to take up any file it finds and for its "lp" to print.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(lines(started).size(), 2U);
    EXPECT_EQ(lines(printed), (std::vector<std::string>{label(1), label(2)}));
    EXPECT_EQ(queued_values(data), (std::vector<std::string>{"PKG-1", "PKG-2"}));
  }
};

TEST_F(EndWhilePrinting, SignalToEnd) {
  ChildProcess program({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  check_after([&] {
    ::kill(program.pid(), SIGTERM);
    ASSERT_TRUE(program.ends_within(10s));
    EXPECT_EQ(program.wait(), 0);
  });
}

TEST_F(EndWhilePrinting, WindowClosed) {
  Environment program_env = env;
  const std::string inspector = "127.0.0.1:" + std::to_string(testing_support::driver_port());
  program_env["WEBKIT_INSPECTOR_SERVER"] = inspector;
  ChildProcess program({QP_AUTOMATION_BINARY, "--automation"}, program_env, false);
  ASSERT_TRUE(capturing());
  e2e::Window window(env, testing_support::Attach{inspector});
  check_after([&] {
    window.driver().close_window();
    ASSERT_TRUE(program.ends_within(10s));
    EXPECT_EQ(program.wait(), 0);
  });
}

}  // namespace
