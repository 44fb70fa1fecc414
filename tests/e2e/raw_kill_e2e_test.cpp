// A station whose program is killed while a burst of RAW labels prints (the out-of-memory killer, a
// force-quit, a session whose display went away), then started again on its data folder. The real program
// under Xvfb, RAW capture to a queue through a stand-in "lp" that the kill leaves printing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

using namespace e2e;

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

// A station in RAW mode whose "lp" also notes the label it received at once and its end, so that the test
// knows which labels the kill left printing.
class RawKill : public RawStation {
 protected:
  RawKill() {
    lp.received = received;
    lp.finished = finished;
  }

  const fs::path received = root.path() / "lp.received";
  const fs::path finished = root.path() / "lp.finished";
};

// Killed 0.5 s after the first "lp" began, while the labels it took print: the next start records each of
// them once, with its scan, and prints none of them again.
TEST_F(RawKill, KillDuringABurstThenAStartRecordsEveryLabelThatReachedLp) {
  constexpr int labels = 40;
  {
    ChildProcess program({QP_AUTOMATION_BINARY}, env, false);
    ASSERT_TRUE(capturing());
    ASSERT_NO_FATAL_FAILURE(send_labels(1, labels));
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
    EXPECT_EQ(std::ranges::count(queued, value), 1) << value << " reached lp, but is not pending once";
  }
  for (const auto& [value, times] : printed_values) EXPECT_EQ(times, 1) << value << " printed " << times << " times";
  EXPECT_EQ(lines(started).size(), reached_lp.size()) << "an lp ran after the start";
  std::error_code ignored;
  EXPECT_TRUE(fs::is_empty(data / "raw-jobs", ignored) || !fs::exists(data / "raw-jobs", ignored));
  std::printf("labels sent %d, reached lp %zu, recorded before the kill %zu, pending after the start %zu\n", labels,
              reached_lp.size(), recorded_before.size(), queued.size());
}

}  // namespace
