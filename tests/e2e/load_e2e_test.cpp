// The real program under the load of a working day: the page calling the program without pause, and a
// steady stream of label jobs. Each answer to the page is a script value; one made in the wrong engine
// corrupts the page's heap after some thousands, so only long runs show it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/webdriver.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Window;
using nlohmann::json;
using testing_support::TempDir;

// Under the sanitizers, where every allocation is checked and the program runs slower, shorter runs.
#ifdef QP_LEAK_CHECK
constexpr int answer_rounds = 5;
constexpr int calls_per_round = 200;
constexpr int stream_jobs = 300;
#else
constexpr int answer_rounds = 10;
constexpr int calls_per_round = 2000;  // one script stays well inside the driver's 30 s
constexpr int stream_jobs = 1000;
#endif

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() { e2e::write_station_config(data_dir / "config.json", port, printer.address()); }

  static std::string label(int number) { return "^XA^FO20,20^BCN,100^FDPKG-" + std::to_string(number) + "^FS^XZ\r\n"; }

  // Each job has its own connection, so the printer may take two close ones in either order, never mixed.
  static std::multiset<std::string> labels_in(const std::string& bytes) {
    std::multiset<std::string> labels;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t end = bytes.find("^XZ\r\n", at);
      if (end == std::string::npos) {
        labels.insert(bytes.substr(at));
        break;
      }
      labels.insert(bytes.substr(at, end + 5 - at));
      at = end + 5;
    }
    return labels;
  }

  // False when the program no longer takes jobs.
  bool print(const std::string& job) {
    auto client = base::connect_with_timeout(*base::parse_socket_address("127.0.0.1:" + std::to_string(port)),
                                             std::chrono::seconds(3));
    return client && client->write_all(job).has_value();
  }

  json pending() { return json::parse(testing_support::read_file(data_dir / "pending.json"), nullptr, false); }

  // The program answers both the page's bridge and its RAW listener.
  void expect_alive(Window& window) {
    EXPECT_EQ(window.invoke("app|version"), json({{"ok", "0.1.7"}}));
    EXPECT_TRUE(print("")) << "the RAW listener is gone";
  }

  TempDir root;
  testing_support::Environment env = e2e::program_environment(root.path());
  fs::path data_dir = root.path() / "data/com.quorvel.print";
  testing_support::Sink printer;
  std::uint16_t port = testing_support::free_port();
};

// 20,000 answers, half of them the job list, as fast as the page can ask.
TEST_F(LoadTest, AnswersThePageTwentyThousandTimesInARow) {
  Window window(env);
  ASSERT_TRUE(
      window.wait_for("document.getElementById('status-pill').lastElementChild.textContent"
                      " === 'Capturing · raw-proxy'"));
  std::string sent;
  for (int number = 0; number < 20; ++number) {
    sent += label(number);
    ASSERT_TRUE(print(label(number))) << "job " << number;
  }
  ASSERT_TRUE(printer.wait_for_bytes(sent.size()));
  ASSERT_TRUE(window.wait_for("document.getElementById('job-count').textContent === '20'"));

  for (int round = 0; round < answer_rounds; ++round) {
    json outcome = window.driver().execute_async(R"(
      const [count, done] = arguments;
      (async () => {
        const call = (cmd) => window.webkit.messageHandlers.quorvel.postMessage({cmd, args: {}});
        let jobs = 0;
        for (let i = 0; i < count; i += 2) {
          const status = await call("get_status");
          jobs = (await call("recent_jobs")).length;
          if (status.jobs !== 20) return `get_status said ${JSON.stringify(status)}`;
        }
        return jobs;
      })().then(done, (error) => done(String(error)));
    )",
                                                 {calls_per_round});
    ASSERT_EQ(outcome, 20) << "round " << round;
  }
  expect_alive(window);
}

// 1,000 labels at about ten a second, with the page open and following every job.
TEST_F(LoadTest, TakesAStreamOfAThousandLabelJobs) {
  Window window(env);
  ASSERT_TRUE(
      window.wait_for("document.getElementById('status-pill').lastElementChild.textContent"
                      " === 'Capturing · raw-proxy'"));
  constexpr int jobs = stream_jobs;
  std::string sent;
  const auto start = std::chrono::steady_clock::now();
  for (int number = 0; number < jobs; ++number) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * number);
    sent += label(number);
    ASSERT_TRUE(print(label(number))) << "job " << number;
  }
  ASSERT_TRUE(printer.wait_for_bytes(sent.size(), std::chrono::seconds(30)));
  EXPECT_EQ(labels_in(printer.received()), labels_in(sent));

  json queued;
  for (int attempt = 0; attempt < 500; ++attempt) {
    queued = pending();
    if (queued.is_array() && queued.size() == jobs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(queued.is_array());
  ASSERT_EQ(queued.size(), jobs);
  std::multiset<std::string> scanned;
  std::multiset<std::string> printed;
  for (int number = 0; number < jobs; ++number) {
    scanned.insert(queued[number].value("rawValue", ""));
    printed.insert("PKG-" + std::to_string(number));
  }
  EXPECT_EQ(scanned, printed);
  EXPECT_EQ(window.invoke("get_status")["ok"].value("pending", 0), jobs);
  expect_alive(window);
}

}  // namespace
