// A station whose program is killed again and again while spool files print (the out-of-memory killer, a
// force-quit, a power cut to the session), and started again after each kill. The real program under Xvfb,
// its window read through WebKitWebDriver for the job records, a stand-in "lp" first on PATH that a kill
// leaves printing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/webdriver.h"
#include "window_support.h"

namespace {

using namespace e2e;

constexpr int kills = 12;
constexpr auto drop_every = 200ms;  // five files a second
constexpr std::string_view lp_seconds = "0.6";
constexpr auto shortest_run = 200ms;  // from the page's first "Capturing" to the kill
constexpr auto longest_run = 1600ms;
constexpr std::string_view perhaps_printed = "check the printer before printing it again";

std::string job_name(int number) { return "job-" + std::to_string(number) + ".zpl"; }
std::string read_if_there(const fs::path& file) {
  std::error_code ignored;
  return fs::exists(file, ignored) ? read_file(file) : std::string();
}

std::size_t job_files_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.is_regular_file() && entry.path().extension() == ".zpl" ? 1 : 0;
  }
  return count;
}

// Drops numbered label files into the spool folder at a steady pace while it is switched on.
class Dropper {
 public:
  explicit Dropper(fs::path spool, fs::path staging)
      : spool_(std::move(spool)), staging_(std::move(staging)), thread_([this] { run(); }) {}
  ~Dropper() {
    ending_ = true;
    thread_.join();
  }
  void set_on(bool on) { on_ = on; }
  int dropped() const { return dropped_; }

 private:
  void run() {
    fs::create_directories(staging_);
    auto next = std::chrono::steady_clock::now();
    while (!ending_) {
      next += drop_every;
      std::this_thread::sleep_until(next);
      if (!on_) continue;
      const int number = dropped_ + 1;
      // Written whole beside the folder, then named into it, as label software does.
      write_file(staging_ / job_name(number), label(number));
      fs::rename(staging_ / job_name(number), spool_ / job_name(number));
      dropped_ = number;
    }
  }

  fs::path spool_;
  fs::path staging_;
  std::atomic<bool> on_ = false;
  std::atomic<bool> ending_ = false;
  std::atomic<int> dropped_ = 0;
  std::thread thread_;
};

class SpoolKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(spool);
    // Input that never came (its program was killed first) prints nothing.
    install(StandInLp{.printed = printed,
                      .started = started,
                      .finished = finished,
                      .seconds = std::string(lp_seconds),
                      .refuses_empty = true},
            root.path() / "tools", env);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root.path() / "no-bus").string();
    fs::create_directories(data);
    json config = station_config(testing_support::free_port(), "");
    config["mode"] = "spool-folder";
    config["forwardPrinter"] = "Zebra";
    config["spoolDir"] = spool.string();
    write_file(data / "config.json", config.dump(2));
  }

  // Runs the program with its window until `end` is done, then ends it by `signal` unless `end` has.
  template <class End>
  void run_program(const End& end, int signal = 0) {
    Environment program_env = env;
    const std::string inspector = "127.0.0.1:" + std::to_string(testing_support::driver_port());
    program_env["WEBKIT_INSPECTOR_SERVER"] = inspector;
    ChildProcess program({QP_AUTOMATION_BINARY, "--automation"}, program_env, false);
    ASSERT_TRUE(program.started());
    {
      e2e::Window window(env, testing_support::Attach{inspector});
      ASSERT_TRUE(window.wait_for(capturing)) << "capture did not start";
      end(window, program);
    }
    if (signal != 0) ::kill(program.pid(), signal);
    ASSERT_TRUE(program.ends_within(20s));
    program.wait();
    left_printing.clear();
    const json notes = json::parse(read_if_there(data / "spool-printing.json"), nullptr, false);
    if (notes.is_array()) {
      for (const auto& note : notes) left_printing.emplace_back(note.value("path", ""));
    }
  }

  // The records so far. A file left printing is recorded before it is moved: once every such file has left
  // the folder, its record is there too, however slowly this machine runs.
  void keep_records(e2e::Window& window) {
    ASSERT_TRUE(eventually(
        [&] { return std::ranges::none_of(left_printing, [](const fs::path& file) { return fs::exists(file); }); },
        20s));
    const json answer = window.invoke("recent_jobs");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const json jobs = answer["ok"].is_string() ? json::parse(answer["ok"].get<std::string>()) : answer["ok"];
    for (const auto& job : jobs) records.push_back(job);
  }

  TempDir root;
  Environment env = program_environment(root.path());
  const fs::path data = root.path() / "data/com.quorvel.print";
  const fs::path spool = root.path() / "spool";
  const fs::path started = root.path() / "lp.started";
  const fs::path finished = root.path() / "lp.finished";
  const fs::path printed = root.path() / "lp.log";
  const std::string capturing =
      "document.getElementById('status-pill').lastElementChild.textContent === 'Capturing · spool-folder'";
  std::vector<json> records;
  std::vector<fs::path> left_printing;  // the files the last program noted as printing when it ended
};

// Killed at random moments while files print, started again after each kill: no label is printed twice, and
// every file that was not printed has a record that says it may have been.
TEST_F(SpoolKill, KilledWhilePrintingNoLabelIsPrintedTwice) {
  const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> run_ms(shortest_run.count(), longest_run.count());
  Dropper dropper(spool, root.path() / "staging");

  int killed_while_printing = 0;
  for (int kill = 1; kill <= kills; ++kill) {
    run_program([&](e2e::Window& window, ChildProcess& program) {
      dropper.set_on(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(random)));
      keep_records(window);
      dropper.set_on(false);
      killed_while_printing += lines(started).size() > lines(finished).size() ? 1 : 0;
      ::kill(program.pid(), SIGKILL);
    });
    if (HasFatalFailure()) return;
  }

  // A last start prints what is left and ends as a person ends it, its window first.
  run_program(
      [&](e2e::Window& window, ChildProcess&) {
        ASSERT_TRUE(eventually([&] { return job_files_in(spool) == 0; }, 90s)) << job_files_in(spool) << " files left";
        ASSERT_TRUE(eventually([&] { return lines(finished).size() == lines(started).size(); }, 20s));
        keep_records(window);
      },
      SIGTERM);
  ASSERT_TRUE(eventually([&] { return lines(finished).size() == lines(started).size(); }, 20s));

  std::map<std::string, int> prints;
  for (const auto& line : lines(printed)) ++prints[line];
  std::map<std::string, int> perhaps;
  for (const auto& job : records) {
    const std::string error = job.value("error", json()).is_string() ? job["error"].get<std::string>() : "";
    if (error.ends_with(perhaps_printed)) ++perhaps[job.value("label", "")];
  }
  int twice = 0;
  int unprinted = 0;
  int perhaps_and_printed = 0;
  for (int number = 1; number <= dropper.dropped(); ++number) {
    const int times = prints[label(number)];
    const bool noted = perhaps.contains(job_name(number));
    EXPECT_LE(times, 1) << job_name(number) << " printed " << times << " times";
    twice += times > 1 ? 1 : 0;
    if (times == 0) {
      ++unprinted;
      EXPECT_TRUE(noted) << job_name(number) << " was not printed, and no record says so";
    }
    perhaps_and_printed += noted && times > 0 ? 1 : 0;
  }
  EXPECT_EQ(job_files_in(spool), 0U);
  std::cout << "seed " << seed << ": " << kills << " kills (" << killed_while_printing << " while lp ran), "
            << dropper.dropped() << " files, " << lines(printed).size() << " prints, " << twice
            << " labels printed twice, " << perhaps.size() << " recorded as perhaps printed (" << perhaps_and_printed
            << " of them printed, " << unprinted << " files not printed)\n";
}

}  // namespace
