// A RAW job forwarded to a real CUPS queue through the real "lp", reaching a loopback printer unchanged.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "capture/capture.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"

namespace {

using namespace std::chrono_literals;

const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

bool run(std::vector<std::string> argv) {
  auto result = base::run_process(base::ProcessRequest{.argv = std::move(argv),
                                                       .stdin_mode = base::Stream::Null,
                                                       .input = {},
                                                       .input_file = {},
                                                       .stdout_mode = base::Stream::Null,
                                                       .stderr_mode = base::Stream::Inherit,
                                                       .env = {}});
  return result && result->success();
}

// A queue of CUPS's sample ZPL driver printing to the sink; removed with the value.
class TestQueue {
 public:
  explicit TestQueue(std::uint16_t port) : name_("qp-capture-" + std::to_string(::getpid())) {
    created_ = run({"lpadmin", "-p", name_, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port), "-m",
                    "drv:///sample.drv/zebra.ppd"});
  }
  ~TestQueue() { run({"lpadmin", "-x", name_}); }
  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
};

// Holds the scheduler stopped for the value's lifetime: it still takes connections but answers nothing,
// as a scheduler that hangs. Only the scheduler this test run started is frozen, never the system's own or
// another run's: the fixture that starts it notes its PID in QP_CUPSD_PID_FILE.
class FrozenScheduler {
 public:
  FrozenScheduler() : pid_(started_scheduler_pid()) {
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  FrozenScheduler(const FrozenScheduler&) = delete;
  FrozenScheduler& operator=(const FrozenScheduler&) = delete;
  ~FrozenScheduler() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  [[nodiscard]] bool frozen() const { return pid_ > 0; }

 private:
  // 0 when the fixture found a scheduler already running and started none, or its PID is no cupsd now.
  static pid_t started_scheduler_pid() {
    const char* pid_file = std::getenv("QP_CUPSD_PID_FILE");
    if (pid_file == nullptr) return 0;
    std::ifstream in(pid_file);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return 0;
    std::ifstream comm(std::filesystem::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "cupsd") return 0;
    return static_cast<pid_t>(pid);
  }
  pid_t pid_;
};

// The real "lp" hangs on a scheduler that does not answer; the time limit and a stop each end it.
TEST(CaptureCups, LpOfAHungSchedulerIsEndedByTheTimeLimitOrAStop) {
  testing_support::Sink sink;
  TestQueue queue(sink.port());
  ASSERT_TRUE(queue.created());
  FrozenScheduler frozen;
  if (!frozen.frozen()) GTEST_SKIP() << "the scheduler was not started by this test run; it is not ours to freeze";

  auto began = std::chrono::steady_clock::now();
  auto result = capture::forward_to_system_printer(queue.name(), "^XA^XZ", {}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(result.forwarded);
  EXPECT_EQ(result.error,
            "CUPS forward failed: lp did not finish within 1 second; lp was ended, but the printer may still have "
            "received the job: check the printer before printing it again");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop->store(true);
  });
  began = std::chrono::steady_clock::now();
  result = capture::forward_to_system_printer(queue.name(), "^XA^XZ", stop);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, capture::stop_bound);
  EXPECT_FALSE(result.forwarded);
  EXPECT_EQ(result.error,
            "CUPS forward failed: capture was stopped before lp finished; lp was ended, but the printer may still have "
            "received the job: check the printer before printing it again");
}

TEST(CaptureCups, RawJobReachesThePrinterThroughLpUnchanged) {
  testing_support::TempDir dir;
  testing_support::Sink sink;
  TestQueue queue(sink.port());
  ASSERT_TRUE(queue.created());

  auto shared = *state::SharedState::load(dir.path() / "data");
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto settings = model::AppConfig::make_default();
  settings.forward_addr.clear();
  settings.forward_printer = queue.name();
  auto profile = capture::CaptureProfile::linux_profile();
  profile.timings.raw_read_timeout = 150ms;

  // Bytes a ZPL filter would rewrite if the job were not sent raw.
  std::string job = "^XA^FO20,20^BCN,80^FDQP-CUPS-1^FS^XZ\r\n";
  for (int i = 0; i < 256; ++i) job += static_cast<char>(i);

  auto listener = testing_support::listen_loopback();
  std::thread client([&] {
    auto socket = testing_support::connect_to(testing_support::port_of(listener));
    ASSERT_TRUE(socket.write_all(job));
  });
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  capture::handle_raw_connection(std::move(accepted->socket), settings, shared, app, accepted->peer.to_text(), profile);
  client.join();

  auto jobs = *shared.jobs->lock();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].forwarded);
  EXPECT_EQ(jobs[0].error, std::nullopt);
  EXPECT_EQ(jobs[0].barcodes.size(), 1u);
  ASSERT_TRUE(sink.wait_for_connection_end(1, 30s));
  EXPECT_EQ(sink.received(), job);
}

TEST(CaptureCups, UnknownQueueIsReportedWithLpsOwnText) {
  auto result = capture::forward_to_system_printer("qp-no-such-queue-" + std::to_string(::getpid()), "^XA^XZ");
  EXPECT_FALSE(result.forwarded);
  EXPECT_EQ(result.error.value_or("").rfind("CUPS forward failed: lp: ", 0), 0u) << result.error.value_or("");
}

}  // namespace
