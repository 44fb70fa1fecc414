// The program's end during a burst of labels: every label sent whole is printed or recorded as not
// printed, with its scans queued once, and no "lp" outlives the program. The real program under Xvfb, RAW capture to a
// queue through a stand-in "lp".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

using namespace e2e;

// A station in RAW mode whose "lp" takes 1.5 s to print.
class StationEnd : public RawStation {};

// A signal to end while a burst of labels prints: the end prints only the jobs it can finish, and every
// other label that reached the program, accepted or still in the listen backlog, is recorded as not
// printed with its scans queued. The burst is larger than the end can print (16 at a time, 1.5 s each).
TEST_F(StationEnd, SignalDuringABurstPrintsOrRecordsEveryLabelSentWhole) {
  constexpr int labels = 120;
  ChildProcess program({QP_PROGRAM_BINARY}, env, false);
  ASSERT_TRUE(capturing());
  ASSERT_NO_FATAL_FAILURE(send_labels(1, labels));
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
    const auto times = std::ranges::count(queued, value);
    EXPECT_EQ(times, 1) << value << (printed_values.contains(value) ? " printed" : " not printed") << " and queued "
                        << times << " times";
    recorded += times == 1 ? 1 : 0;
  }
  std::printf("labels sent whole %d, lp started %zu, printed %zu, recorded %zu\n", labels, lines(started).size(),
              printed_values.size(), recorded);
}

}  // namespace
