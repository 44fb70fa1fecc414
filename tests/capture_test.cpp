#include "capture/capture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <ranges>
#include <sstream>

#include "base/text.h"
#include "base/uuid.h"
#include "capture/detail.h"
#include "capture/raw_notes.h"

#include "core/zpl.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"
#include "support/time_scale.h"

// The largest single allocation since the last reset, to see how a job's copy is held.
std::atomic<std::size_t> largest_allocation = 0;

void* counted_allocation(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size) {
  if (void* memory = counted_allocation(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
// Not inlined: the compiler would take the free() for a mismatch with the built-in new.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::connect_to;
using testing_support::read_file;
using testing_support::Sink;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::string_view three_barcodes =
    "^XA^FO50,50^BCN,100^FDPKG-0001^FS^FO50,200^B3N,N,80^FDLOT42^FS^FO50,300^BQN,2,5^FDQA,https://x.test/1^FS^XZ";

// As in the program: a write to a closed pipe or socket fails instead of ending the process.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// An AppHandle that also notes how many scans were pending when each job was announced.
class NotingAppHandle : public testing_support::RecordingAppHandle {
 public:
  explicit NotingAppHandle(const state::SharedState& shared) : shared_(shared.clone()) {}
  base::Result<void> emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      pending_at_emit_.push_back(shared_.pending_count());
    }
    if (on_emit) on_emit();
    return RecordingAppHandle::emit(event, std::move(payload));
  }
  // Runs on the recording thread before each event is kept.
  std::function<void()> on_emit;
  std::vector<std::size_t> pending_at_emit() const {
    std::lock_guard lock(mutex_);
    return pending_at_emit_;
  }

 private:
  state::SharedState shared_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> pending_at_emit_;
};

// Puts a folder of stand-in programs first on PATH for the lifetime of the value.
class PathOverride {
 public:
  explicit PathOverride(const fs::path& first, bool only = false) : saved_(std::getenv("PATH")) {
    std::string path = first.string();
    if (!only) path += ":" + saved_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A stand-in "lp" that keeps its arguments and input in `dir`, prints `stderr_text` and exits with `status`.
void write_lp(const fs::path& dir, int status = 0, std::string_view stderr_text = "", bool read_input = true) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "lp.argv").string() + "'\n";
  if (read_input) script += "/bin/cat > '" + (dir / "lp.stdin").string() + "'\n";
  script += "printf '%s' '" + std::string(stderr_text) + "' >&2\nexit " + std::to_string(status) + "\n";
  write_file(dir / "lp", script);
  fs::permissions(dir / "lp", fs::perms::owner_all);
}

// A stand-in "lp" that notes its start in `dir` and hangs without reading its input, as when the scheduler
// stopped answering. It gives up by itself after 30 s, so that a wait for it fails a test instead of
// stalling it. With `ignore_terminate` only a kill ends it.
void write_hung_lp(const fs::path& dir, bool ignore_terminate = false) {
  std::string script = "#!/bin/sh\n";
  if (ignore_terminate) script += "trap '' TERM\n";
  script += ": > '" + (dir / "lp.started").string() + "'\n";
  script += "i=0\nwhile [ $i -lt 30 ]; do sleep 1; i=$((i + 1)); done\n";
  write_file(dir / "lp", script);
  fs::permissions(dir / "lp", fs::perms::owner_all);
}

// A stand-in "lp" that takes its input, notes its start in `dir`, takes `seconds` to submit the job, then
// adds a line to "lp.printed" in `dir`: one line per label that reached the printer.
void write_slow_lp(const fs::path& dir, std::string_view seconds) {
  std::string script = "#!/bin/sh\n/bin/cat > /dev/null\n: > '" + (dir / "lp.started").string() + "'\n";
  script += "sleep " + std::string(seconds) + "\necho printed >> '" + (dir / "lp.printed").string() + "'\n";
  write_file(dir / "lp", script);
  fs::permissions(dir / "lp", fs::perms::owner_all);
}

bool wait_for_file(const fs::path& path) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point began) {
  return std::chrono::steady_clock::now() - began;
}

// Stands for a printer that stopped reading: it accepts and never reads, with a small receive buffer so
// that writers stall soon. Its connections are closed with it.
class StalledPrinter {
 public:
  StalledPrinter() : listener_(testing_support::listen_loopback()) {
    int small = 4096;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto ready = listener_.wait_readable(20ms);
        if (!ready || !*ready) continue;
        if (auto accepted = listener_.accept()) {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(accepted->socket));
          changed_.notify_all();
        }
      }
    });
  }
  ~StalledPrinter() {
    stopping_ = true;
    thread_.join();
  }
  [[nodiscard]] std::string address() const {
    return "127.0.0.1:" + std::to_string(testing_support::port_of(listener_));
  }
  bool wait_for_connections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_.size() >= count; });
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  base::Socket listener_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<base::Socket> held_;
  std::thread thread_;
};

// Writes without waiting until the peer has stopped taking bytes for a while: then it is not reading.
void fill_until_stalled(base::Socket& socket) {
  int small = 64 * 1024;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string block(16 * 1024, 'f');
  for (;;) {
    auto sent = socket.write_some(block);
    ASSERT_TRUE(sent);
    if (*sent > 0) continue;
    pollfd entry{.fd = socket.fd(), .events = POLLOUT, .revents = 0};
    if (::poll(&entry, 1, 200) == 0) return;
  }
}

// Stands for a printer that takes its job at a steady `bytes_per_second`, with a small receive buffer so
// that the rate holds from the first byte. Keeps the count of bytes taken from its one connection.
class SlowPrinter {
 public:
  explicit SlowPrinter(std::size_t bytes_per_second) : listener_(testing_support::listen_loopback()) {
    int small = 16 * 1024;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    thread_ = std::thread([this, bytes_per_second] {
      constexpr auto tick = 20ms;
      const std::size_t per_tick = bytes_per_second * tick.count() / 1000;
      std::optional<base::Socket> connection;
      while (!stopping_ && !connection) {
        auto ready = listener_.wait_readable(tick);
        if (ready && *ready) {
          if (auto accepted = listener_.accept()) connection = std::move(accepted->socket);
        }
      }
      if (!connection) return;
      (void)connection->set_read_timeout(tick);
      std::vector<char> buffer(per_tick);
      for (auto next = std::chrono::steady_clock::now(); !stopping_; next += tick) {
        std::this_thread::sleep_until(next);
        std::size_t taken = 0;
        while (taken < per_tick) {
          auto got = connection->read(std::span(buffer).subspan(0, per_tick - taken));
          if (!got || *got == 0) break;
          taken += *got;
        }
        received_ += taken;
      }
    });
  }
  ~SlowPrinter() {
    stopping_ = true;
    thread_.join();
  }
  [[nodiscard]] std::string address() const {
    return "127.0.0.1:" + std::to_string(testing_support::port_of(listener_));
  }
  [[nodiscard]] std::size_t received() const { return received_; }
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (received_ < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return received_ >= count;
  }

 private:
  base::Socket listener_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::size_t> received_ = 0;
  std::thread thread_;
};

class CaptureTest : public testing::Test {
 protected:
  CaptureTest() : shared_(*state::SharedState::load(dir_.path() / "data")) {
    app_ = std::make_shared<NotingAppHandle>(shared_);
    settings_ = model::AppConfig::make_default();
    settings_.forward_addr.clear();
    settings_.forward_printer.clear();
    settings_.spool_dir = (dir_.path() / "spool").string();
    profile_.places.cups_capture_spool = dir_.path() / "no-cups-spool";
    profile_.places.temp_dir = dir_.path();
    profile_.timings.raw_read_timeout = 150ms;
    profile_.timings.accept_poll = 20ms;
    profile_.timings.spool_settle_age = 50ms;
    profile_.timings.spool_pass_pause = 20ms;
    profile_.timings.spool_list_retry = 20ms;
  }

  std::vector<model::JobSummary> jobs() const {
    auto locked = shared_.jobs->lock();
    return {locked->rbegin(), locked->rend()};  // oldest first
  }
  std::vector<model::ScanEvent> pending() const { return *shared_.pending->lock(); }

  // One connection handled on this thread: `client` runs against it on another.
  template <class Client>
  void serve_one(Client client, bool accepted_nonblocking = false) {
    auto listener = testing_support::listen_loopback();
    std::thread peer([&] { client(connect_to(testing_support::port_of(listener))); });
    auto accepted = listener.accept(accepted_nonblocking);
    ASSERT_TRUE(accepted);
    label_ = accepted->peer.to_text();
    capture::handle_raw_connection(std::move(accepted->socket), settings_, shared_, app_, label_, profile_);
    peer.join();
  }

  TempDir dir_;
  state::SharedState shared_;
  std::shared_ptr<NotingAppHandle> app_;
  model::AppConfig settings_;
  capture::CaptureProfile profile_ = capture::CaptureProfile::linux_profile();
  std::string label_;
};

// ---- the RAW connection ----

TEST_F(CaptureTest, RawJobIsForwardedRecordedAndItsScansQueuedFirst) {
  Sink sink;
  settings_.forward_addr = sink.address();
  serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all(three_barcodes)); });

  ASSERT_EQ(jobs().size(), 1u);
  auto job = jobs()[0];
  EXPECT_EQ(job.source, "raw-proxy");
  EXPECT_EQ(job.label, label_);
  EXPECT_THAT(job.label, StartsWith("127.0.0.1:"));
  EXPECT_EQ(job.bytes, three_barcodes.size());
  EXPECT_TRUE(job.forwarded);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(job.barcodes, zpl::extract_barcodes(three_barcodes));
  ASSERT_EQ(job.barcodes.size(), 3u);

  auto scans = pending();
  ASSERT_EQ(scans.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(scans[i].raw_value, job.barcodes[i].value);
    EXPECT_EQ(scans[i].source, "print");
    EXPECT_EQ(scans[i].source_metadata, (nlohmann::json{{"jobId", job.id}, {"label", label_}}));
  }
  EXPECT_EQ(app_->pending_at_emit(), std::vector<std::size_t>{3});
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), three_barcodes);
}

TEST_F(CaptureTest, RawJobIsStreamedUpstreamWhileItArrives) {
  Sink sink;
  settings_.forward_addr = sink.address();
  std::string first(40'000, 'a');
  serve_one([&](base::Socket client) {
    ASSERT_TRUE(client.write_all(first));
    // The first part reaches the printer before the job is complete.
    EXPECT_TRUE(sink.wait_for_bytes(first.size()));
    ASSERT_TRUE(client.write_all("tail"));
  });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, 40'004u);
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), first + "tail");
}

TEST_F(CaptureTest, EmptyConnectionRecordsNothingUnlessForwardingFailed) {
  serve_one([](base::Socket) {});
  EXPECT_TRUE(jobs().empty());

  settings_.forward_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  serve_one([](base::Socket) {});
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, 0u);
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, "forward connect failed: Connection refused");
}

TEST_F(CaptureTest, ForwardAddressMustBeNumeric) {
  for (std::string address : {" 10.0.0.5:9100", "printer.local:9100", "10.0.0.5", "[fe80::1]"}) {
    settings_.forward_addr = address;
    serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all("^XA^XZ")); });
    auto job = jobs().back();
    EXPECT_EQ(job.error, "invalid forward address: invalid socket address syntax") << address;
    EXPECT_FALSE(job.forwarded);
    EXPECT_EQ(job.bytes, 6u);
  }
}

TEST_F(CaptureTest, IdleGapEndsTheJob) {
  serve_one([](base::Socket client) {
    ASSERT_TRUE(client.write_all("first"));
    std::this_thread::sleep_for(30ms);  // well inside the idle gap: still the same job
    ASSERT_TRUE(client.write_all("second"));
    // Kept open past the gap; a later byte belongs to no job.
    std::this_thread::sleep_for(400ms);
    (void)client.write_all("late");
  });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, 11u);
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, std::nullopt);
}

TEST_F(CaptureTest, ResetByClientIsAReadFailureAfterForwarding) {
  Sink sink;
  settings_.forward_addr = sink.address();
  serve_one([&](base::Socket client) {
    ASSERT_TRUE(client.write_all("partial"));
    ASSERT_TRUE(sink.wait_for_bytes(7));
    testing_support::reset(client);
  });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].error, "capture read failed: Connection reset by peer");
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].bytes, 7u);
}

TEST_F(CaptureTest, UpstreamThatGoesAwayIsAWriteFailureButTheJobIsKept) {
  Sink sink(Sink::Mode::ResetAfterFirstBytes);
  settings_.forward_addr = sink.address();
  std::string head(1000, 'h');
  std::string rest(2'000'000, 'x');
  serve_one([&](base::Socket client) {
    ASSERT_TRUE(client.write_all(head));
    // The rest goes upstream only after the printer's reset, so some write must see it.
    ASSERT_TRUE(sink.wait_for_connection_end(1));
    ASSERT_TRUE(client.write_all(rest));
  });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_THAT(jobs()[0].error.value_or(""), StartsWith("forward write failed: "));
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].bytes, head.size() + rest.size());
}

// A stalled printer keeps the sender waiting, but a sender that gives up ends the job, which is recorded.
TEST_F(CaptureTest, SenderThatResetsWhileThePrinterStallsEndsTheJob) {
  StalledPrinter printer;
  settings_.forward_addr = printer.address();
  serve_one([&](base::Socket client) {
    fill_until_stalled(client);
    testing_support::reset(client);
  });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].error, "capture read failed: Connection reset by peer");
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_GT(jobs()[0].bytes, 0u);
}

// The wait for a printer that takes nothing: a sender still connected keeps it going, stop or not; a
// sender's reset ends it, and so does a stop once the sender has finished.
TEST_F(CaptureTest, WaitForAStalledPrinterEndsBySendersResetOrByStopAfterTheSenderFinished) {
  struct Case {
    const char* name;
    bool sender_resets;
    capture::detail::Sent::Kind expected;
  } cases[] = {
      {"sender resets", true, capture::detail::Sent::Kind::SenderReset},
      {"sender finished, capture stopped", false, capture::detail::Sent::Kind::Stopped},
  };
  for (const auto& c : cases) {
    StalledPrinter printer;
    auto upstream = connect_to(static_cast<std::uint16_t>(std::stoi(printer.address().substr(10))));
    auto listener = testing_support::listen_loopback();
    auto client = connect_to(testing_support::port_of(listener));
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    if (c.sender_resets) {
      testing_support::reset(client);
    } else {
      ASSERT_TRUE(client.shutdown_write());
    }
    auto stop = std::make_shared<std::atomic<bool>>(true);
    const base::Socket* sender = &accepted->socket;
    std::string job(16 * 1024 * 1024, 'j');  // more than the printer and the buffers between take
    auto sent = capture::detail::send_upstream(upstream, job, stop, sender);
    EXPECT_EQ(sent.kind, c.expected) << c.name;
    if (c.expected == capture::detail::Sent::Kind::Stopped) {
      EXPECT_EQ(sent.error->full(), "the printer took nothing for 2 s");
    }
  }
}

// A stop right after the label program has finished sending: the printer is still taking the job from the
// buffers between, at its own pace, and gets every byte.
TEST_F(CaptureTest, StopWaitsForAPrinterThatIsStillTakingTheJob) {
  constexpr std::size_t job_bytes = 6 * 1024 * 1024;
  SlowPrinter printer(1024 * 1024);
  settings_.forward_addr = printer.address();
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto client = connect_to(static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10))));
  ASSERT_TRUE(client.write_all(std::string(job_bytes, 'p')));
  ASSERT_TRUE(client.shutdown_write());
  const std::size_t taken_at_stop = printer.received();

  auto began = std::chrono::steady_clock::now();
  std::move(*runtime).stop();
  auto took = since(began);
  EXPECT_LT(took, capture::stop_bound);
  EXPECT_TRUE(printer.wait_for_bytes(job_bytes, 5s)) << printer.received() << " of " << job_bytes;
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, std::nullopt);
  EXPECT_EQ(jobs()[0].bytes, job_bytes);
  std::printf("printer had taken %zu of %zu bytes when the sender finished; the stop took %lld ms\n", taken_at_stop,
              job_bytes, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Accepted connections that start out non-blocking must still wait for the whole job.
TEST_F(CaptureTest, WindowsProfileReadsInheritedNonBlockingConnectionsInBlockingMode) {
  profile_ = capture::CaptureProfile::windows_profile();
  profile_.timings.raw_read_timeout = 300ms;
  serve_one(
      [](base::Socket client) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(client.write_all("burst one;"));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.write_all("burst two"));
      },
      /*accepted_nonblocking=*/true);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, 19u);
}

TEST_F(CaptureTest, OversizedRawJobIsForwardedWholeWhileItsCopyIsCapped) {
  Sink sink;
  settings_.forward_addr = sink.address();
  profile_.timings.max_copy_bytes = 1000;
  std::string job = std::string(three_barcodes) + std::string(5000, 'z');
  serve_one([&](base::Socket client) { ASSERT_TRUE(client.write_all(job)); });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, job.size());
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, capture::capped_copy_note(1000, true));
  EXPECT_EQ(jobs()[0].barcodes.size(), 3u);
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), job);
}

// ---- forwarding to a CUPS queue through stand-in "lp" programs ----

TEST_F(CaptureTest, PrinterForwardingPassesTheQueueAndBytesUnchanged) {
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = " Shop Floor ";
  serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all(three_barcodes)); });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, std::nullopt);
  EXPECT_EQ(read_file(dir_.path() / "lp.argv"), "-d\n Shop Floor \n-o\nraw\n-t\nQuorvel Print\n");
  EXPECT_EQ(read_file(dir_.path() / "lp.stdin"), three_barcodes);
}

TEST_F(CaptureTest, PrinterIsNotUsedWhenAnAddressIsSetOrOnWindows) {
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  Sink sink;
  settings_.forward_printer = "Shop";
  settings_.forward_addr = sink.address();
  serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all("^XA^XZ")); });
  EXPECT_TRUE(jobs().back().forwarded);

  profile_ = capture::CaptureProfile::windows_profile();
  profile_.timings.raw_read_timeout = 150ms;
  settings_.forward_addr.clear();
  serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all("^XA^XZ")); });
  EXPECT_FALSE(jobs().back().forwarded);
  EXPECT_EQ(jobs().back().error, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_.path() / "lp.argv"));
}

TEST_F(CaptureTest, PrinterForwardingFailures) {
  std::string big(1'000'000, 'b');  // more than a pipe holds, so an lp that reads nothing breaks the write
  struct Case {
    const char* name;
    int status;
    const char* stderr_text;
    bool read_input;
    bool install;
    std::string_view job;
    std::string expected;
  } cases[] = {
      {"missing", 0, "", true, false, "^XA^XZ", "CUPS client tools are missing; install cups-client"},
      {"fails", 1, "  lp: The printer or class does not exist.\n", true, true, "^XA^XZ",
       "CUPS forward failed: lp: The printer or class does not exist."},
      {"killed silently", 2, "", true, true, "^XA^XZ", "CUPS forward failed: "},
      {"reads nothing", 0, "", false, true, big, "forward to CUPS printer failed: "},
  };
  for (const auto& c : cases) {
    TempDir bin;
    if (c.install) write_lp(bin.path(), c.status, c.stderr_text, c.read_input);
    PathOverride path(bin.path(), /*only=*/true);
    auto result = capture::forward_to_system_printer("Shop", c.job);
    EXPECT_FALSE(result.forwarded) << c.name;
    EXPECT_THAT(result.error.value_or(""), StartsWith(c.expected)) << c.name;
    if (std::string(c.name) != "reads nothing") {
      EXPECT_EQ(result.error, c.expected) << c.name;
    }
  }
}

// An "lp" that leaves a helper behind, which still holds its standard error, is judged by its exit once it
// has ended, not reported as hung when the pipe stays open.
TEST_F(CaptureTest, LpIsJudgedByItsExitWhileAHelperKeepsItsStderrOpen) {
  struct Case {
    int status;
    std::string stderr_text;
    bool forwarded;
    std::optional<std::string> error;
  } cases[] = {
      {0, "", true, std::nullopt},
      {1, "lp: The printer or class does not exist.", false,
       "CUPS forward failed: lp: The printer or class does not exist."},
  };
  for (const auto& c : cases) {
    TempDir bin;
    write_file(bin.path() / "lp", "#!/bin/sh\n/bin/cat > /dev/null\nprintf '%s' '" + c.stderr_text +
                                      "' >&2\n(sleep 3 &)\nexit " + std::to_string(c.status) + "\n");
    fs::permissions(bin.path() / "lp", fs::perms::owner_all);
    PathOverride path(bin.path());
    auto began = std::chrono::steady_clock::now();
    auto result = capture::forward_to_system_printer("Shop", three_barcodes, {}, 1500ms);
    EXPECT_LT(since(began), 1500ms) << c.status;
    EXPECT_EQ(result.forwarded, c.forwarded) << c.status;
    EXPECT_EQ(result.error, c.error) << c.status;
  }
}

// An "lp" that exits 0 while a helper it left behind holds its input, unread: the job did not reach it whole.
TEST_F(CaptureTest, LpThatExitsWithoutTakingTheWholeJobIsAFailure) {
  TempDir bin;
  // Without job control a background command reads /dev/null: the input is handed on by a copy.
  write_file(bin.path() / "lp", "#!/bin/sh\nexec 3<&0\n(sleep 3 <&3 3<&- &)\nexit 0\n");
  fs::permissions(bin.path() / "lp", fs::perms::owner_all);
  PathOverride path(bin.path());
  std::string job(1024 * 1024, 'j');
  auto result = capture::forward_to_system_printer("Shop", job, {}, 5s);
  EXPECT_FALSE(result.forwarded);
  EXPECT_THAT(result.error.value_or(""), StartsWith("forward to CUPS printer failed: lp exited after taking "));
  EXPECT_THAT(result.error.value_or(""), HasSubstr(" of 1048576 bytes of its input"));
}

TEST_F(CaptureTest, OversizedRawJobReachesLpWhole) {
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  profile_.timings.max_copy_bytes = 1000;
  std::string job(50'000, 'q');
  serve_one([&](base::Socket client) { ASSERT_TRUE(client.write_all(job)); });
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, capture::capped_copy_note(1000, true));
  EXPECT_EQ(read_file(dir_.path() / "lp.stdin"), job);
  // The temporary copy for lp is gone afterwards.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), testing::Not(StartsWith("quorvel-raw-")));
  }
}

// An "lp" that never takes the job, or never ends once it has it, is ended at the time limit. The job is
// kept, not forwarded, and the label program's connection is let go.
TEST_F(CaptureTest, HungLpOfARawJobIsEndedAtTheTimeLimit) {
  write_hung_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  profile_.timings.lp_time_limit = 300ms;
  std::string big(1'000'000, 'b');  // more than a pipe holds: the hung lp never takes it all
  for (std::string_view job : {three_barcodes, std::string_view(big)}) {
    auto began = std::chrono::steady_clock::now();
    serve_one([&](base::Socket client) { ASSERT_TRUE(client.write_all(job)); });
    EXPECT_LT(since(began), 5s) << job.size();
    auto recorded = jobs().back();
    EXPECT_FALSE(recorded.forwarded);
    EXPECT_EQ(recorded.error,
              "CUPS forward failed: lp did not finish within 0.3 seconds; lp was ended, but the printer may still have "
              "received the job: check the printer before printing it again");
    EXPECT_EQ(recorded.bytes, job.size());
  }
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(pending().size(), 3u);
}

// Stop ends a RAW job's hung "lp" after its stop wait rather than at the time limit; the stop returns within
// its bound with the job recorded, and the label program's connection closed.
TEST_F(CaptureTest, StopEndsTheHungLpOfARawJob) {
  write_hung_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto client = connect_to(static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10))));
  ASSERT_TRUE(client.write_all(three_barcodes));
  ASSERT_TRUE(client.shutdown_write());
  ASSERT_TRUE(wait_for_file(dir_.path() / "lp.started"));

  auto began = std::chrono::steady_clock::now();
  std::move(*runtime).stop();
  EXPECT_LT(since(began), capture::stop_bound);
  ASSERT_EQ(jobs().size(), 1u);
  auto job = jobs()[0];
  EXPECT_FALSE(job.forwarded);
  EXPECT_EQ(job.error,
            "CUPS forward failed: capture was stopped before lp finished; lp was ended, but the printer may still have "
            "received the job: check the printer before printing it again");
  EXPECT_EQ(job.bytes, three_barcodes.size());
  EXPECT_EQ(pending().size(), 3u);
  ASSERT_TRUE(client.set_read_timeout(5s));
  std::array<char, 16> rest{};
  auto got = client.read(rest);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, 0u);
}

// ---- the RAW jobs a program left in flight when it ended abruptly ----

// The names of the notes in the data folder.
std::vector<std::string> raw_notes_in(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(data_dir / capture::detail::raw_notes_folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A job is noted with its bytes while it is received and forwarded, marked before it goes to the printer
// (lp or an address), and leaves no note once recorded, whatever its end.
TEST_F(CaptureTest, RawJobIsNotedWhileInFlightAndLeavesNoNote) {
  const fs::path notes = shared_.data_dir / capture::detail::raw_notes_folder;
  PathOverride path(dir_.path());
  write_file(dir_.path() / "lp", "#!/bin/sh\ncat > /dev/null\nls '" + notes.string() + "' > '" +
                                     (dir_.path() / "lp.notes").string() + "'\ncat '" + notes.string() + "'/* > '" +
                                     (dir_.path() / "lp.noted").string() + "'\n");
  fs::permissions(dir_.path() / "lp", fs::perms::owner_all);
  settings_.forward_printer = "Shop";
  serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all(three_barcodes)); });
  EXPECT_TRUE(jobs().back().forwarded);
  EXPECT_THAT(read_file(dir_.path() / "lp.notes"), testing::EndsWith(".printing\n"));
  const std::string header = nlohmann::json::object({{"label", label_}}).dump();
  EXPECT_EQ(read_file(dir_.path() / "lp.noted"), header + "\n" + std::string(three_barcodes));
  EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::IsEmpty());

  // A printer at an address that stalls, while the sender still sends: handed on from its first bytes.
  settings_.forward_printer.clear();
  StalledPrinter printer;
  settings_.forward_addr = printer.address();
  std::vector<std::string> while_stalled;
  serve_one([&](base::Socket client) {
    fill_until_stalled(client);
    while_stalled = raw_notes_in(shared_.data_dir);
    testing_support::reset(client);
  });
  ASSERT_EQ(while_stalled.size(), 1u);
  EXPECT_THAT(while_stalled[0], testing::EndsWith(".printing"));
  EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::IsEmpty());

  // Neither a printer that cannot be reached nor capture without a printer hands a job on.
  for (std::string address : {std::to_string(testing_support::free_port()), std::string()}) {
    settings_.forward_addr = address.empty() ? "" : "127.0.0.1:" + address;
    serve_one([](base::Socket client) { ASSERT_TRUE(client.write_all(three_barcodes)); });
    EXPECT_FALSE(jobs().back().forwarded);
    EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::IsEmpty());
  }
  EXPECT_EQ(jobs().size(), 4u);
}

// A program killed with jobs in flight leaves their notes; the next start of capture records each job once,
// before it takes a new one, with its barcodes queued and without printing it: one that went to the printer
// as perhaps printed, one still being received as not printed. A later start in the same program leaves the
// notes of its own jobs in flight alone.
TEST_F(CaptureTest, RawJobsLeftByAKilledProgramAreRecordedOnceAtTheNextStart) {
  constexpr std::string_view other = "^XA^BCN,100^FDPKG-9^FS^XZ";
  {
    capture::detail::RawJobNote printing(shared_.data_dir, "127.0.0.1:4001", profile_.timings.max_copy_bytes);
    printing.append(three_barcodes.substr(0, 20));
    printing.handed_on();
    printing.append(three_barcodes.substr(20));
    capture::detail::RawJobNote receiving(shared_.data_dir, "127.0.0.1:4002", profile_.timings.max_copy_bytes);
    receiving.append(other);
  }  // never marked recorded, as when the program is killed
  ASSERT_EQ(raw_notes_in(shared_.data_dir).size(), 2u);
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  settings_.listen_addr = "127.0.0.1:0";

  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_EQ(jobs().size(), 2u);
  std::map<std::string, model::JobSummary> by_label;
  for (auto& job : jobs()) by_label.emplace(job.label, std::move(job));
  const auto& printed = by_label.at("127.0.0.1:4001");
  EXPECT_EQ(printed.source, "raw-proxy");
  EXPECT_FALSE(printed.forwarded);
  EXPECT_EQ(printed.error,
            "the program ended while this label was printing; the printer may have received it: check the printer "
            "before printing it again");
  EXPECT_EQ(printed.barcodes, zpl::extract_barcodes(three_barcodes));
  EXPECT_EQ(printed.bytes, three_barcodes.size());
  const auto& unprinted = by_label.at("127.0.0.1:4002");
  EXPECT_FALSE(unprinted.forwarded);
  EXPECT_EQ(unprinted.error, "the program ended before this label went to the printer; it was not printed");
  EXPECT_EQ(unprinted.barcodes, zpl::extract_barcodes(other));
  EXPECT_EQ(pending().size(), 4u);
  EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dir_.path() / "lp.argv")) << "a job left was printed";

  // Capture started again with new settings, while a job of the last one is still in flight.
  capture::detail::RawJobNote in_flight(shared_.data_dir, "127.0.0.1:4003", profile_.timings.max_copy_bytes);
  in_flight.append(other);
  std::move(*runtime).stop();
  runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  std::move(*runtime).stop();
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(raw_notes_in(shared_.data_dir).size(), 1u);
  in_flight.recorded();
  EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::IsEmpty());
}

// A note that cannot be read is recorded as a failure that says what is known, never dropped silently; one
// kept at the capture copy's cap says so.
TEST_F(CaptureTest, DamagedOrCappedRawNotesAreRecordedWithWhatIsKnown) {
  const fs::path notes = shared_.data_dir / capture::detail::raw_notes_folder;
  fs::create_directories(notes);
  const std::string printing =
      "the program ended while this label was printing; the printer may have received "
      "it: check the printer before printing it again";
  const std::string unprinted = "the program ended before this label went to the printer; it was not printed";
  const std::string unknown = "; its barcodes are not known, as the program's note of it could not be read: ";
  struct Case {
    std::string name;
    std::string content;
    std::string label;  // empty: the note's path
    std::string error;
  } cases[] = {
      {"empty.receiving", "", "", unprinted + unknown + "it is empty"},
      {"headless.printing", "^XA^FDPKG-1^FS^XZ", "", printing + unknown + "it has no header"},
      {"damaged.printing", "{\"label\": 5}\n^XA^XZ", "", printing + unknown + "its header is damaged"},
      {"bytes-lost.receiving", "{\"label\":\"127.0.0.1:7\"}\n", "127.0.0.1:7",
       unprinted + "; its barcodes are not known, as its bytes could not be kept"},
  };
  for (const auto& c : cases) write_file(notes / c.name, c.content);
  write_file(notes / "not-a-note.tmp", "left alone");
  {
    capture::detail::RawJobNote capped(shared_.data_dir, "127.0.0.1:8", 40);
    capped.append(three_barcodes);
    capped.handed_on();
  }

  capture::detail::record_raw_jobs_left(shared_, *app_, 40);
  const auto recorded = jobs();
  ASSERT_EQ(recorded.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    std::string label = c.label.empty() ? (notes / c.name).string() : c.label;
    auto found = std::ranges::find(recorded, label, &model::JobSummary::label);
    ASSERT_NE(found, recorded.end()) << c.name;
    EXPECT_EQ(found->error, c.error) << c.name;
    EXPECT_FALSE(found->forwarded) << c.name;
    EXPECT_TRUE(found->barcodes.empty()) << c.name;
  }
  auto capped = std::ranges::find(recorded, std::string("127.0.0.1:8"), &model::JobSummary::label);
  ASSERT_NE(capped, recorded.end());
  EXPECT_EQ(capped->error, printing + "; only its first 40 bytes were kept, and its barcodes were read from them");
  EXPECT_EQ(capped->bytes, 40u);
  EXPECT_THAT(raw_notes_in(shared_.data_dir), testing::ElementsAre("not-a-note.tmp"));
}

// ---- start and stop ----

TEST_F(CaptureTest, StartFailsWhenTheListenAddressIsTaken) {
  auto holder = testing_support::listen_loopback();
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::port_of(holder));
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().full(), "bind RAW capture listener " + settings_.listen_addr + ": Address already in use");
  EXPECT_EQ(runtime.error().outermost(), "bind RAW capture listener " + settings_.listen_addr);

  // A host and a port number: a service name is no port.
  settings_.listen_addr = "127.0.0.1:ipp";
  runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().full(), "bind RAW capture listener 127.0.0.1:ipp: invalid port value");
}

// A forward address that reaches the listener itself is refused at start, naming both; one that differs by
// port, or by a host that does not reach the listener, is allowed.
TEST_F(CaptureTest, ForwardAddressThatReachesTheListenerIsRefused) {
  std::string port = std::to_string(testing_support::free_port());
  std::string other = std::to_string(std::stoi(port) == 65535 ? 65534 : std::stoi(port) + 1);
  struct Case {
    std::string listen;
    std::string forward;
    bool refused;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, "127.0.0.1:" + port, true},
      {"127.0.0.1:" + port, "[::ffff:127.0.0.1]:" + port, true},
      {"127.0.0.1:" + port, "0.0.0.0:" + port, true},
      {"[::1]:" + port, "[::1]:" + port, true},
      {"[::1]:" + port, "[::]:" + port, true},
      {"0.0.0.0:" + port, "127.0.0.1:" + port, true},
      {"0.0.0.0:" + port, "127.0.0.9:" + port, true},
      {"[::]:" + port, "127.0.0.1:" + port, true},
      {"[::]:" + port, "[::1]:" + port, true},
      {"127.0.0.1:" + port, "127.0.0.1:" + other, false},
      {"0.0.0.0:" + port, "127.0.0.1:" + other, false},
      {"[::]:" + port, "[::1]:" + other, false},
      {"127.0.0.1:" + port, "198.51.100.7:" + port, false},
      {"0.0.0.0:" + port, "198.51.100.7:" + port, false},
      {"127.0.0.1:" + port, "127.0.0.2:" + port, false},
      {"[::1]:" + port, "127.0.0.1:" + port, false},
      {"0.0.0.0:" + port, "[::1]:" + port, false},
  };
  // Each address of this machine's own interfaces reaches a listener on all addresses.
  ifaddrs* found = nullptr;
  ASSERT_EQ(::getifaddrs(&found), 0);
  for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    std::string host = text;
    if (host.starts_with("127.")) continue;
    cases.push_back({"0.0.0.0:" + port, host + ":" + port, true});
    cases.push_back({"[::]:" + port, host + ":" + port, true});
    cases.push_back({"127.0.0.1:" + port, host + ":" + port, false});
  }
  ::freeifaddrs(found);
  settings_.mode = model::CaptureMode::RawProxy;
  for (const auto& c : cases) {
    settings_.listen_addr = c.listen;
    settings_.forward_addr = c.forward;
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    if (c.refused) {
      ASSERT_FALSE(runtime) << c.listen << " -> " << c.forward;
      EXPECT_EQ(runtime.error().full(),
                "forward address " + c.forward + " points back at the RAW capture listener " + c.listen);
    } else {
      ASSERT_TRUE(runtime) << c.listen << " -> " << c.forward << ": " << runtime.error().full();
      std::move(*runtime).stop();
    }
  }
}

TEST_F(CaptureTest, FailedSpoolFolderStopsTheListenerAndFreesThePort) {
  write_file(dir_.path() / "in-the-way", "");
  settings_.mode = model::CaptureMode::Both;
  settings_.spool_dir = (dir_.path() / "in-the-way" / "spool").string();
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().outermost(), "create spool capture directory " + settings_.spool_dir);
  EXPECT_EQ(runtime.error().chain().size(), 2u);
  EXPECT_TRUE(base::bind_listener(settings_.listen_addr));
}

TEST_F(CaptureTest, RoutesByModeAndProfile) {
  fs::create_directories(dir_.path() / "cups");
  fs::create_directory_symlink(dir_.path() / "cups", dir_.path() / "link-to-cups");
  struct Case {
    model::CaptureMode mode;
    bool windows;
    std::string cups_spool;
    std::string spool_dir;
    std::size_t routes;
  } cases[] = {
      {model::CaptureMode::RawProxy, false, "no-cups-spool", "spool", 1},
      {model::CaptureMode::RawProxy, false, "cups", "spool", 2},
      {model::CaptureMode::SpoolFolder, false, "cups", "spool", 2},
      {model::CaptureMode::Both, false, "cups", "spool", 3},
      // The CUPS capture spool as the spool folder is watched once, as the spool folder.
      {model::CaptureMode::Both, false, "cups", "cups//", 2},
      {model::CaptureMode::RawProxy, false, "cups", "cups/", 1},
      // The same through a link to it.
      {model::CaptureMode::Both, false, "cups", "link-to-cups", 2},
      {model::CaptureMode::RawProxy, false, "cups", "link-to-cups/", 1},
      {model::CaptureMode::Both, true, "cups", "spool", 2},
      {model::CaptureMode::RawProxy, true, "cups", "spool", 1},
  };
  for (const auto& c : cases) {
    if (c.windows) profile_ = capture::CaptureProfile::windows_profile();
    profile_.places.cups_capture_spool = dir_.path() / c.cups_spool;
    settings_.mode = c.mode;
    settings_.spool_dir = dir_.path().string() + "/" + c.spool_dir;
    settings_.listen_addr = "localhost:0";
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << runtime.error().full();
    EXPECT_EQ(runtime->handles.size(), c.routes) << model::to_text(c.mode) << " " << c.spool_dir;
    std::move(*runtime).stop();
  }
}

// Connections that never send a byte (a label PC that slept, a tool holding the port open) do not keep a
// label from printing, and none is closed to make room: each is served once it begins.
TEST_F(CaptureTest, IdleConnectionsNeverHoldUpALabel) {
  Sink sink;
  settings_.forward_addr = sink.address();
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto port = static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10)));
  std::vector<base::Socket> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_to(port));

  auto began = std::chrono::steady_clock::now();
  auto client = connect_to(port);
  ASSERT_TRUE(client.write_all(three_barcodes));
  client.close();
  ASSERT_TRUE(sink.wait_for_connection_end(1, 20s));
  auto until = std::chrono::steady_clock::now() + 20s;
  while (pending().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto took = since(began);
  EXPECT_EQ(sink.received(), three_barcodes);
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_LT(took, 5s);
  std::printf("label behind 64 idle connections printed and queued after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // None of them was closed to make room: the oldest is still a label when it begins.
  ASSERT_TRUE(idle.front().set_read_timeout(200ms));
  std::array<char, 16> got{};
  auto read = idle.front().read(got);
  ASSERT_FALSE(read) << "closed by the capture";
  EXPECT_TRUE(base::is_would_block(read.error())) << read.error().full();
  constexpr std::string_view late = "^XA^FO1,1^BCN^FDLATE-1^FS^XZ";
  ASSERT_TRUE(idle.front().write_all(late));
  idle.front().close();
  ASSERT_TRUE(sink.wait_for_connection_end(2, 20s));
  EXPECT_EQ(sink.received(), std::string(three_barcodes) + std::string(late));
  std::move(*runtime).stop();
  EXPECT_EQ(jobs().size(), 2u);
}

// A stop waits for a connection that is still sending, and returns with its job recorded and the port free.
TEST_F(CaptureTest, StopWaitsForAConnectionInFlightAndFreesThePort) {
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto port = static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10)));
  auto client = connect_to(port);
  ASSERT_TRUE(client.write_all("^XA^FO1,1^BCN^FDLATE-1^FS"));
  std::thread rest([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.write_all("^XZ"));
    client.close();
  });
  std::move(*runtime).stop();
  rest.join();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].bytes, 28u);
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_TRUE(base::bind_listener(settings_.listen_addr));
}

// A connection that has sent nothing when capture stops is closed: a job it sent later would go out with
// the old settings. Nothing is recorded for it.
TEST_F(CaptureTest, StopClosesConnectionsThatHaveNotSentAByte) {
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto client = connect_to(static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10))));
  std::this_thread::sleep_for(50ms);  // accepted and waiting for its first byte
  auto began = std::chrono::steady_clock::now();
  std::move(*runtime).stop();
  EXPECT_LT(since(began), 2s);
  ASSERT_TRUE(client.set_read_timeout(2s));
  std::array<char, 16> got{};
  auto read = client.read(got);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, 0u);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(CaptureTest, RuntimeAssignedOverIsStoppedFirst) {
  settings_.mode = model::CaptureMode::SpoolFolder;
  auto first = capture::start(settings_, shared_, app_, profile_);
  auto second = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(first && second);
  auto first_flag = first->stop_flag;
  *first = std::move(*second);
  EXPECT_TRUE(first_flag->load());
  EXPECT_EQ(first->handles.size(), 1u);
  std::move(*first).stop();
}

// A connection the system completed before the stop is served while the stop can still finish its job,
// not reset with the listener.
TEST_F(CaptureTest, StopStillServesConnectionsWaitingToBeAccepted) {
  auto listener = testing_support::listen_loopback();
  ASSERT_TRUE(listener.set_nonblocking(true));
  constexpr std::string_view job = "^XA^FO1,1^BCN^FDQUEUED-1^FS^XZ";
  auto client = connect_to(testing_support::port_of(listener));
  ASSERT_TRUE(client.write_all(job));
  client.close();
  auto stopped = std::make_shared<std::atomic<bool>>(true);
  capture::raw_proxy_loop(std::move(listener), settings_, shared_, app_, stopped, profile_);
  ASSERT_TRUE(app_->wait_for(1));
  EXPECT_EQ(jobs()[0].bytes, job.size());
  EXPECT_EQ(pending().size(), 1u);
}

// A stand-in "lp" that takes `seconds` to print: it notes its start as a line of "lp.started" in `dir`, and
// the label it printed as a line of "lp.printed".
void write_labelling_lp(const fs::path& dir, std::string_view seconds) {
  std::string script = "#!/bin/sh\nlabel=$(cat)\necho started >> '" + (dir / "lp.started").string() + "'\n";
  script +=
      "sleep " + std::string(seconds) + "\nprintf '%s\\n' \"$label\" >> '" + (dir / "lp.printed").string() + "'\n";
  write_file(dir / "lp", script);
  fs::permissions(dir / "lp", fs::perms::owner_all);
}

std::size_t line_count(const fs::path& file) {
  std::error_code ignored;
  if (!fs::exists(file, ignored)) return 0;
  std::string text = read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string numbered_label(std::size_t number) { return "^XA^BCN,100^FDPKG-" + std::to_string(number) + "^FS^XZ"; }

// How often each label's barcode was printed and queued, by the label's number.
struct LabelCounts {
  std::map<std::size_t, std::size_t> printed;
  std::map<std::size_t, std::size_t> queued;
};

std::size_t number_in(std::string_view text) {
  auto begin = text.find("PKG-");
  if (begin == std::string_view::npos) return 0;
  return static_cast<std::size_t>(std::atoi(std::string(text.substr(begin + 4)).c_str()));
}

// Senders that connect and begin their label a moment later (label software that opens its connection
// before it renders the label) are labels like any other: they are neither closed to make room nor kept
// from being printed while quick labels hold every place.
TEST_F(CaptureTest, SendersSlowToBeginArePrintedWhileQuickLabelsHoldEveryPlace) {
  TempDir bin;
  write_labelling_lp(bin.path(), "2");
  PathOverride path(bin.path());
  settings_.forward_printer = "Shop";
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto port = static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10)));
  const std::size_t slow_senders = 64;
  const std::size_t quick = capture::detail::connection_limit();

  auto began = std::chrono::steady_clock::now();
  std::vector<base::Socket> slow;
  for (std::size_t i = 0; i < slow_senders; ++i) slow.push_back(connect_to(port));
  std::this_thread::sleep_until(began + 1100ms);
  for (std::size_t number = slow_senders + 1; number <= slow_senders + quick; ++number) {
    auto client = connect_to(port);
    ASSERT_TRUE(client.write_all(numbered_label(number)));
  }
  std::this_thread::sleep_until(began + 1300ms);
  std::size_t sent = 0;
  for (std::size_t number = 1; number <= slow_senders; ++number) {
    sent += slow[number - 1].write_all(numbered_label(number)) ? 1 : 0;
    slow[number - 1].close();
  }
  EXPECT_EQ(sent, slow_senders);

  const std::size_t labels = slow_senders + quick;
  auto until = std::chrono::steady_clock::now() + 40s;
  while ((line_count(bin.path() / "lp.printed") < labels || pending().size() < labels) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::move(*runtime).stop();
  LabelCounts counts;
  std::istringstream printed(read_file(bin.path() / "lp.printed"));
  for (std::string line; std::getline(printed, line);) ++counts.printed[number_in(line)];
  for (const auto& event : pending()) ++counts.queued[number_in(event.raw_value)];
  std::size_t printed_once = 0;
  std::size_t queued_once = 0;
  for (std::size_t number = 1; number <= labels; ++number) {
    EXPECT_EQ(counts.printed[number], 1u) << "label " << number << " printed";
    EXPECT_EQ(counts.queued[number], 1u) << "label " << number << " queued";
    printed_once += counts.printed[number] == 1 ? 1 : 0;
    queued_once += counts.queued[number] == 1 ? 1 : 0;
  }
  EXPECT_EQ(jobs().size(), labels);
  std::printf("%zu slow senders beside %zu quick labels: %zu printed once, %zu queued once after %lld ms\n",
              slow_senders, quick, printed_once, queued_once,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since(began)).count()));
}

// One label more than are served at once, each taking 4 s to print, then a stop: the label that cannot be
// printed within the stop's wait is recorded as not printed, and the stop ends once the printing jobs are
// done rather than waiting out its whole bound.
TEST_F(CaptureTest, StopWithOneLabelMoreThanServedEndsOnceItsJobsAreDone) {
  TempDir bin;
  write_labelling_lp(bin.path(), "4");
  PathOverride path(bin.path());
  settings_.forward_printer = "Shop";
  settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  auto port = static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10)));
  const std::size_t served = capture::detail::connection_limit();
  const std::size_t labels = served + 1;
  for (std::size_t number = 1; number <= labels; ++number) {
    auto client = connect_to(port);
    ASSERT_TRUE(client.write_all(numbered_label(number)));
  }
  auto until = std::chrono::steady_clock::now() + 20s;
  while (line_count(bin.path() / "lp.started") < served && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(line_count(bin.path() / "lp.started"), served);

  auto began = std::chrono::steady_clock::now();
  std::move(*runtime).stop();
  auto took = since(began);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(line_count(bin.path() / "lp.printed"), served);
  LabelCounts counts;
  for (const auto& event : pending()) ++counts.queued[number_in(event.raw_value)];
  for (std::size_t number = 1; number <= labels; ++number) {
    EXPECT_EQ(counts.queued[number], 1u) << "label " << number << " queued";
  }
  auto recorded = jobs();
  ASSERT_EQ(recorded.size(), labels);
  auto not_printed = std::ranges::count_if(recorded, [](const model::JobSummary& job) {
    return !job.forwarded && job.error.value_or("").find("not printed") != std::string::npos;
  });
  EXPECT_EQ(not_printed, 1);
  std::printf("%zu labels, %zu printed at once, lp 4 s: the stop took %lld ms\n", labels, served,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A flood of label jobs to a CUPS queue, at the desktop's usual open-file limit and at a small one, beside
// connections that never send a byte. The capture runs in a helper process under the limit; the clients
// live here. The capture stays up, every job is recorded and printed once, and a job sent afterwards is
// taken.
class CaptureFlood : public testing::TestWithParam<int> {};

TEST_P(CaptureFlood, ThousandConcurrentJobsToACupsQueue) {
  constexpr std::size_t clients = 1000;
  constexpr std::size_t idle_clients = 100;
  constexpr std::string_view job = "^XA^FO10,10^A0N,30^FDFLOOD^FS^XZ";
  {
    const int limit = GetParam();
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path printed = dir.path() / "printed";
    write_file(dir.path() / "bin" / "lp", "#!/bin/sh\n/bin/cat > /dev/null\necho x >> '" + printed.string() + "'\n");
    fs::permissions(dir.path() / "bin" / "lp", fs::perms::owner_all);
    auto count_printed = [&] {
      std::string text = read_file(printed);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    auto env = testing_support::current_environment();
    env["PATH"] = (dir.path() / "bin").string() + ":" + env["PATH"];
    std::uint16_t port = testing_support::free_port();
    const fs::path result = dir.path() / "result";
    testing_support::ChildProcess helper({QP_FLOOD_HELPER, std::to_string(limit), "127.0.0.1:" + std::to_string(port),
                                          (dir.path() / "data").string(), std::to_string(clients + 1), result.string()},
                                         env);
    ASSERT_TRUE(wait_for_file(result.string() + ".ready")) << limit;

    auto address = *base::parse_socket_address("127.0.0.1:" + std::to_string(port));
    // Connections that never send a byte, held through the flood: at the small limit nearly all the capture
    // may hold beside its served ones.
    std::vector<base::Socket> idle;
    for (std::size_t i = 0; i < idle_clients; ++i) {
      auto socket = base::connect_with_timeout(address, 10s);
      ASSERT_TRUE(socket) << limit << ": idle client " << i << ": " << socket.error().full();
      idle.push_back(std::move(*socket));
    }
    std::vector<base::Socket> sockets;
    for (std::size_t i = 0; i < clients; ++i) {
      auto socket = base::connect_with_timeout(address, 10s);
      ASSERT_TRUE(socket) << limit << ": client " << i << ": " << socket.error().full();
      sockets.push_back(std::move(*socket));
    }
    for (auto& socket : sockets) ASSERT_TRUE(socket.write_all(job)) << limit;
    sockets.clear();
    // Each lp is started by a fork, which is slow with many threads about (and slower still under the
    // sanitizers): allow a generous time.
    auto until = std::chrono::steady_clock::now() + 300s;
    while (count_printed() < clients && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(count_printed(), clients) << limit;
    // The silent connections were held, not closed to make room for the flood.
    for (std::size_t i : {std::size_t{0}, idle_clients - 1}) {
      ASSERT_TRUE(idle[i].set_read_timeout(100ms));
      std::array<char, 16> got{};
      auto read = idle[i].read(got);
      EXPECT_TRUE(!read && base::is_would_block(read.error())) << limit << ": idle client " << i << " was closed";
    }

    auto after = base::connect_with_timeout(address, 10s);
    ASSERT_TRUE(after) << limit;
    ASSERT_TRUE(after->write_all(job));
    after->close();
    ASSERT_EQ(helper.wait(), 0) << limit << ": " << helper.stderr_text();

    std::map<std::string, std::size_t> seen;
    std::istringstream lines(read_file(result));
    for (std::string name; lines >> name;) lines >> seen[name];
    EXPECT_EQ(seen["complete"], 1u) << limit;
    EXPECT_EQ(seen["recorded"], clients + 1) << limit;
    EXPECT_EQ(seen["forwarded"], clients + 1) << limit;
    EXPECT_EQ(seen["listener_failures"], 0u) << limit;
    EXPECT_EQ(count_printed(), clients + 1) << limit;
    std::printf(
        "open-file limit %d: %zu jobs sent, %zu recorded, %zu forwarded, %zu printed; %zu served at once, %zu "
        "held at most; peak %zu threads, %zu open files\n",
        limit, clients + 1, seen["recorded"], seen["forwarded"], count_printed(), seen["connection_limit"],
        seen["held_limit"], seen["peak_threads"], seen["peak_open_files"]);
  }
}

INSTANTIATE_TEST_SUITE_P(OpenFileLimits, CaptureFlood, testing::Values(1024, 256));

// ---- the folder routes ----

// "20261215T054312.123Z-<uuid v4>-<label>"
bool is_processed_name(std::string_view name, std::string_view label) {
  constexpr std::string_view shape = "ddddddddTdddddd.dddZ-hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh-";
  if (name.size() != shape.size() + label.size() || !name.ends_with(label)) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = name[i];
    bool digit = c >= '0' && c <= '9';
    bool ok = shape[i] == 'd' ? digit : shape[i] == 'h' ? digit || (c >= 'a' && c <= 'f') : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

class SpoolTest : public CaptureTest {
 protected:
  SpoolTest() {
    settings_.mode = model::CaptureMode::SpoolFolder;
    fs::create_directories(spool());
  }
  ~SpoolTest() override {
    if (runtime_) std::move(*runtime_).stop();
  }
  fs::path spool() const { return settings_.spool_dir; }
  void start() {
    auto started = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(started) << started.error().full();
    runtime_.emplace(std::move(*started));
  }
  // Drops a file and waits until the route has recorded it: proof that a whole pass went by meanwhile.
  void drop_and_await(const fs::path& folder, const std::string& name) {
    write_file(folder / name, "^XA^XZ");
    await_label(name, 1);
  }
  void await_label(std::string_view label, std::size_t count) {
    for (;;) {
      std::size_t seen = app_->events().size();
      if (jobs_labelled(label) >= count) return;
      ASSERT_TRUE(app_->wait_for(seen + 1)) << label;
    }
  }
  std::size_t jobs_labelled(std::string_view label) const {
    auto all = jobs();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](auto& j) { return j.label == label; }));
  }

  std::optional<capture::CaptureRuntime> runtime_;
};

TEST_F(SpoolTest, JobFileIsForwardedRecordedAndMovedWhileOtherFilesAreLeftAlone) {
  Sink sink;
  settings_.forward_addr = sink.address();
  settings_.forward_printer = "Shop";  // an address wins
  for (auto name : {"job.txt", "job", ".zpl", "job.pdf.part"}) write_file(spool() / name, "^XA^XZ");
  fs::create_directories(spool() / "x.zpl");
  write_file(spool() / "LABEL.ZPL", three_barcodes);
  start();

  ASSERT_TRUE(app_->wait_for(1));
  auto job = jobs()[0];
  EXPECT_EQ(job.source, "spool-folder");
  EXPECT_EQ(job.label, "LABEL.ZPL");
  EXPECT_TRUE(job.forwarded);
  EXPECT_EQ(job.barcodes.size(), 3u);
  EXPECT_EQ(pending().size(), 3u);
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), three_barcodes);

  // The unfinished capture counts once its writer gives it its name.
  fs::rename(spool() / "job.pdf.part", spool() / "job.pdf");
  ASSERT_TRUE(app_->wait_for(2));
  EXPECT_EQ(jobs()[1].label, "job.pdf");

  // A job is announced before its file is moved; the next job proves the move is done.
  EXPECT_FALSE(fs::exists(spool() / "LABEL.ZPL"));
  std::vector<std::string> processed;
  for (const auto& entry : fs::directory_iterator(spool() / "processed")) {
    std::string name = entry.path().filename().string();
    if (name.ends_with("LABEL.ZPL")) processed.push_back(name);
  }
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_TRUE(is_processed_name(processed[0], "LABEL.ZPL")) << processed[0];
  EXPECT_EQ(read_file(spool() / "processed" / processed[0]), three_barcodes);
  for (auto name : {"job.txt", "job", ".zpl", "x.zpl"}) EXPECT_TRUE(fs::exists(spool() / name)) << name;
  EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(SpoolTest, FileFromTheFutureWaits) {
  write_file(spool() / "later.zpl", "^XA^XZ");
  fs::last_write_time(spool() / "later.zpl", fs::file_time_type::clock::now() + std::chrono::hours(1));
  start();
  drop_and_await(spool(), "a.zpl");
  drop_and_await(spool(), "b.zpl");
  EXPECT_TRUE(fs::exists(spool() / "later.zpl"));
  EXPECT_EQ(jobs_labelled("later.zpl"), 0u);
}

// A file that cannot be moved away, or not read, is recorded once, not on every pass.
TEST_F(SpoolTest, StuckFilesAreRecordedOncePerVersion) {
  write_file(spool() / "processed", "not a folder");  // every move fails
  write_file(spool() / "stuck.zpl", "^XA^FO1,1^BCN^FDSTUCK^FS^XZ");
  // Reading a process's own memory at offset 0 fails, even for root.
  fs::create_symlink("/proc/self/mem", spool() / "unreadable.prn");
  start();
  drop_and_await(spool(), "m1.zpl");
  drop_and_await(spool(), "m2.zpl");
  drop_and_await(spool(), "m3.zpl");
  EXPECT_EQ(jobs_labelled("stuck.zpl"), 1u);
  EXPECT_EQ(pending().size(), 1u);
  ASSERT_EQ(jobs_labelled("unreadable.prn"), 1u);
  for (const auto& job : jobs()) {
    if (job.label == "unreadable.prn") {
      EXPECT_EQ(job.error, "spool file read failed: Input/output error");
      EXPECT_EQ(job.bytes, 0u);
      EXPECT_FALSE(job.forwarded);
    }
  }

  // A changed file is a new job.
  write_file(spool() / "stuck.zpl", "^XA^FO1,1^BCN^FDSTUCK-2^FS^XZ");
  await_label("stuck.zpl", 2);
  drop_and_await(spool(), "m4.zpl");
  EXPECT_EQ(jobs_labelled("stuck.zpl"), 2u);
}

TEST_F(SpoolTest, MissingFolderIsRecordedOnceUntilItReturns) {
  start();
  drop_and_await(spool(), "first.zpl");
  // Gone at once: removing the files one by one could race the route's move of first.zpl.
  fs::rename(spool(), dir_.path() / "gone");
  await_label(spool().string(), 1);
  auto failure = jobs()[1];
  EXPECT_EQ(failure.source, "spool-folder");
  EXPECT_EQ(failure.label, spool().string());
  EXPECT_EQ(failure.error, "spool read failed: No such file or directory");
  // No event marks a retry that records nothing: give the route many retries' time.
  std::this_thread::sleep_for(10 * profile_.timings.spool_list_retry);
  EXPECT_EQ(jobs().size(), 2u);

  fs::create_directories(spool());
  drop_and_await(spool(), "again.zpl");
  EXPECT_EQ(jobs_labelled("again.zpl"), 1u);
}

TEST_F(SpoolTest, CupsCaptureSpoolIsRecordedAsPrintedAndNeverSent) {
  Sink sink;
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.mode = model::CaptureMode::RawProxy;
  settings_.listen_addr = "127.0.0.1:0";
  settings_.forward_addr = sink.address();
  settings_.forward_printer = "Shop";
  profile_.places.cups_capture_spool = dir_.path() / "cups";
  fs::create_directories(profile_.places.cups_capture_spool);
  start();
  drop_and_await(profile_.places.cups_capture_spool, "copy.pdf");
  auto job = jobs()[0];
  EXPECT_EQ(job.source, "cups-original");
  EXPECT_EQ(job.label, "copy.pdf");
  EXPECT_TRUE(job.forwarded);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(sink.connections(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "lp.argv"));
}

TEST_F(SpoolTest, OversizedFileIsForwardedWholeWithoutReadingItWhole) {
  Sink sink;
  settings_.forward_addr = sink.address();
  profile_.timings.max_copy_bytes = 1000;
  std::string content = std::string(three_barcodes) + std::string(100'000, 'z');
  write_file(spool() / "big.zpl", content);
  start();
  ASSERT_TRUE(app_->wait_for(1));
  EXPECT_EQ(jobs()[0].bytes, content.size());
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error, capture::capped_copy_note(1000, true));
  EXPECT_EQ(jobs()[0].barcodes.size(), 3u);
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), content);
}

TEST_F(SpoolTest, OversizedFileReachesLpWhole) {
  write_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  profile_.timings.max_copy_bytes = 1000;
  std::string content(100'000, 'p');
  write_file(spool() / "big.prn", content);
  start();
  ASSERT_TRUE(app_->wait_for(1));
  EXPECT_TRUE(jobs()[0].forwarded);
  EXPECT_EQ(read_file(dir_.path() / "lp.stdin"), content);
}

// Stop ends the hung "lp" of a spool file, also one that must be killed; the file is recorded, not
// forwarded, and moved away, so it is not sent again.
TEST_F(SpoolTest, StopEndsAHungLpAndTheFileIsRecorded) {
  settings_.forward_printer = "Shop";
  for (bool ignore_terminate : {false, true}) {
    TempDir bin;
    write_hung_lp(bin.path(), ignore_terminate);
    PathOverride path(bin.path());
    std::string name = ignore_terminate ? "killed.zpl" : "terminated.zpl";
    write_file(spool() / name, three_barcodes);
    start();
    ASSERT_TRUE(wait_for_file(bin.path() / "lp.started")) << name;

    auto began = std::chrono::steady_clock::now();
    std::move(*runtime_).stop();
    runtime_.reset();
    EXPECT_LT(since(began), capture::stop_bound) << name;
    ASSERT_EQ(jobs_labelled(name), 1u) << name;
    auto job = jobs().back();
    EXPECT_FALSE(job.forwarded) << name;
    EXPECT_EQ(job.error,
              "CUPS forward failed: capture was stopped before lp finished; lp was ended, but the printer may still "
              "have received the job: check the printer before printing it again")
        << name;
    EXPECT_EQ(job.barcodes.size(), 3u) << name;
    EXPECT_FALSE(fs::exists(spool() / name)) << name;
  }
}

// A submission that takes a while (a busy scheduler) is not cut off by a stop on either route: the stop
// waits for it, and the job is recorded as forwarded and printed once.
TEST_F(SpoolTest, StopWaitsForAHealthySubmissionOnEitherRoute) {
  settings_.forward_printer = "Shop";
  for (auto mode : {model::CaptureMode::SpoolFolder, model::CaptureMode::RawProxy}) {
    TempDir bin;
    write_slow_lp(bin.path(), "1.5");
    PathOverride path(bin.path());
    settings_.mode = mode;
    settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
    std::size_t before = jobs().size();
    if (mode == model::CaptureMode::SpoolFolder) write_file(spool() / "slow.zpl", three_barcodes);
    start();
    if (mode == model::CaptureMode::RawProxy) {
      auto client = connect_to(static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(10))));
      ASSERT_TRUE(client.write_all(three_barcodes));
      client.close();
    }
    ASSERT_TRUE(wait_for_file(bin.path() / "lp.started"));
    std::this_thread::sleep_for(200ms);

    auto began = std::chrono::steady_clock::now();
    std::move(*runtime_).stop();
    runtime_.reset();
    EXPECT_LT(since(began), capture::lp_stop_wait);
    auto all = jobs();
    ASSERT_EQ(all.size(), before + 1) << model::to_text(mode);
    EXPECT_TRUE(all.back().forwarded) << model::to_text(mode);
    EXPECT_EQ(all.back().error, std::nullopt) << model::to_text(mode);
    EXPECT_EQ(read_file(bin.path() / "lp.printed"), "printed\n") << model::to_text(mode);
    EXPECT_FALSE(fs::exists(spool() / "slow.zpl")) << model::to_text(mode);
  }
}

// Files not yet taken up when capture stops wait in the folder for the next start, rather than each
// waiting for a hung lp in turn, or being recorded as not forwarded.
TEST_F(SpoolTest, FilesLeftWhenCaptureStopsWaitForTheNextStart) {
  settings_.forward_printer = "Shop";
  write_hung_lp(dir_.path());
  std::vector<std::string> names = {"a.zpl", "b.zpl", "c.zpl"};
  for (const auto& name : names) write_file(spool() / name, three_barcodes);
  {
    PathOverride path(dir_.path());
    start();
    ASSERT_TRUE(wait_for_file(dir_.path() / "lp.started"));
    auto began = std::chrono::steady_clock::now();
    std::move(*runtime_).stop();
    runtime_.reset();
    EXPECT_LT(since(began), capture::stop_bound);
  }
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_FALSE(jobs()[0].forwarded);
  std::size_t left = 0;
  for (const auto& name : names) left += fs::exists(spool() / name) ? 1 : 0;
  EXPECT_EQ(left, 2u);

  TempDir bin;
  write_lp(bin.path());
  PathOverride path(bin.path());
  start();
  ASSERT_TRUE(app_->wait_for(3));
  for (const auto& job : jobs() | std::views::drop(1)) {
    EXPECT_TRUE(job.forwarded) << job.label;
    EXPECT_EQ(job.error, std::nullopt) << job.label;
  }
}

TEST_F(SpoolTest, HungLpOfASpoolFileIsEndedAtTheTimeLimit) {
  write_hung_lp(dir_.path());
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  profile_.timings.lp_time_limit = 300ms;
  write_file(spool() / "late.zpl", three_barcodes);
  start();
  ASSERT_TRUE(app_->wait_for(1, 5s));
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].error,
            "CUPS forward failed: lp did not finish within 0.3 seconds; lp was ended, but the printer may still have "
            "received the job: check the printer before printing it again");
  // The route goes on.
  drop_and_await(spool(), "next.zpl");
}

// A job larger than its capture copy says whether it went to the printer, on both routes.
TEST_F(SpoolTest, NoteOnAnOversizedJobSaysWhetherItWasForwarded) {
  profile_.timings.max_copy_bytes = 1000;
  std::string content = std::string(three_barcodes) + std::string(5000, 'z');
  const std::string forwarded =
      "job is larger than 1000 bytes; it was forwarded whole, but barcodes were read from its first 1000 bytes only";
  const std::string kept =
      "job is larger than 1000 bytes; it was not forwarded, and barcodes were read from its first 1000 bytes only";
  struct Case {
    const char* name;
    bool spool;
    bool to_printer;
    const std::string& note;
  } cases[] = {
      {"RAW, to a printer", false, true, forwarded},
      {"RAW, nowhere", false, false, kept},
      {"spool, to a printer", true, true, forwarded},
      {"spool, nowhere", true, false, kept},
  };
  for (const auto& c : cases) {
    Sink sink;
    settings_.forward_addr = c.to_printer ? sink.address() : "";
    std::size_t seen = app_->events().size();
    if (c.spool) {
      write_file(spool() / "big.prn", content);
      start();
      ASSERT_TRUE(app_->wait_for(seen + 1)) << c.name;
      std::move(*runtime_).stop();
      runtime_.reset();
    } else {
      serve_one([&](base::Socket client) { ASSERT_TRUE(client.write_all(content)); });
    }
    auto job = jobs().back();
    EXPECT_EQ(job.forwarded, c.to_printer) << c.name;
    EXPECT_EQ(job.error, c.note) << c.name;
    EXPECT_EQ(job.bytes, content.size()) << c.name;
    EXPECT_EQ(job.barcodes.size(), 3u) << c.name;
  }
  EXPECT_EQ(capture::capped_copy_note(capture::max_capture_copy_bytes, false),
            "job is larger than 256 MiB; it was not forwarded, and barcodes were read from its first 256 MiB only");
}

// A program that writes the same name again while its first job is forwarded has a second job.
TEST_F(SpoolTest, FileWrittenAgainWhileItIsHandledStaysForTheNextPass) {
  constexpr std::string_view first = "^XA^FO1,1^BCN^FDFIRST^FS^XZ";
  constexpr std::string_view second = "^XA^FO1,1^BCN^FDSECOND-0^FS^XZ";
  constexpr std::string_view same_size = "^XA^FO1,1^BCN^FDOTHER^FS^XZ";
  struct Case {
    const char* name;
    std::string_view again;
    bool replace;  // a new file under the name, with the first one's size and modification time
  } cases[] = {{"written in place", second, false}, {"replaced", same_size, true}};
  start();
  for (const auto& c : cases) {
    std::string name = std::string(c.replace ? "replaced" : "in-place") + ".zpl";
    fs::path path = spool() / name;
    std::atomic<bool> written = false;
    app_->on_emit = [&] {
      if (written.exchange(true)) return;
      if (c.replace) {
        auto modified = fs::last_write_time(path);
        write_file(spool() / "next.tmp", c.again);
        fs::last_write_time(spool() / "next.tmp", modified);
        fs::rename(spool() / "next.tmp", path);
      } else {
        write_file(path, c.again);
      }
    };
    write_file(path, first);
    await_label(name, 2);
    app_->on_emit = nullptr;
    drop_and_await(spool(), std::string("after-") + name);

    std::vector<std::string> values;
    for (const auto& job : jobs()) {
      if (job.label == name) values.push_back(job.barcodes.at(0).value);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"FIRST", std::string(zpl::extract_barcodes(c.again).at(0).value)}))
        << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

// A printed file that could not be moved is not printed again when capture restarts (the page restarts it
// after every save), nor when only its permissions change; new content is a new job.
TEST_F(SpoolTest, StuckFileIsRememberedAcrossRestartsUntilItChanges) {
  write_file(spool() / "processed", "not a folder");  // every move fails
  write_file(spool() / "stuck.zpl", "^XA^FO1,1^BCN^FDSTUCK^FS^XZ");
  start();
  await_label("stuck.zpl", 1);
  std::move(*runtime_).stop();
  runtime_.reset();
  start();
  drop_and_await(spool(), "m1.zpl");
  drop_and_await(spool(), "m2.zpl");
  EXPECT_EQ(jobs_labelled("stuck.zpl"), 1u);

  // Its permissions changed, it is still the label that was printed; new content is a new job.
  fs::permissions(spool() / "stuck.zpl", fs::perms::owner_read, fs::perm_options::replace);
  drop_and_await(spool(), "m3.zpl");
  EXPECT_EQ(jobs_labelled("stuck.zpl"), 1u);
  write_file(spool() / "stuck.zpl", "^XA^FO1,1^BCN^FDSTUCK2^FS^XZ");
  await_label("stuck.zpl", 2);
}

// The list of printed files not yet moved that cannot be read could name any file in the folder: nothing
// is printed until it can be read, and that is recorded once.
TEST_F(SpoolTest, UnreadableUnmovedListKeepsEveryFileUnprintedUntilItCanBeRead) {
  Sink sink;
  settings_.forward_addr = sink.address();
  fs::path list;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"damaged", [&] { write_file(list, R"([{"path": "/x.zpl", "device": 1)"); },
       "damaged: [json.exception.parse_error.101] parse error at line 1, column 32: syntax error while parsing "
       "object - unexpected end of input; expected '}'"},
      {"a folder", [&] { fs::create_directory(list); }, "Is a directory"},
      {"an object", [&] { write_file(list, "{}"); }, "damaged: not a list of files"},
      {"null", [&] { write_file(list, "null"); }, "damaged: not a list of files"},
  };
  for (const auto& c : cases) {
    // A data folder of its own: a list is read once in a process.
    shared_.data_dir = dir_.path() / (std::string("data-") + c.name);
    fs::create_directories(shared_.data_dir);
    list = shared_.data_dir / "spool-unmoved.json";
    std::size_t before = jobs().size();
    std::string label = std::string("printed-once-") + c.name + ".zpl";
    c.spoil();
    write_file(spool() / label, "^XA^FO1,1^BCN^FDONCE^FS^XZ");
    start();
    await_label(list.string(), 1);
    std::this_thread::sleep_for(10 * profile_.timings.spool_list_retry);  // retries that record nothing
    auto failure = jobs().back();
    EXPECT_EQ(jobs().size(), before + 1) << c.name;
    EXPECT_EQ(failure.source, "spool-folder") << c.name;
    EXPECT_EQ(failure.label, list.string()) << c.name;
    EXPECT_EQ(failure.error, "the list of printed spool files not yet moved, " + list.string() +
                                 ", could not be read: " + c.error +
                                 "; no spool file is printed until it is mended or deleted, and once it is deleted "
                                 "the files it listed may print again")
        << c.name;
    EXPECT_TRUE(fs::exists(spool() / label)) << c.name;
    EXPECT_EQ(sink.connections(), static_cast<int>(before / 2)) << c.name;

    fs::remove_all(list);
    await_label(label, 1);
    std::move(*runtime_).stop();
    runtime_.reset();
    EXPECT_FALSE(fs::exists(spool() / label)) << c.name;
  }
  EXPECT_EQ(sink.connections(), 4);
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A large list cut short is read once, not at every retry; once it changes it is read again.
TEST_F(SpoolTest, DamagedUnmovedListIsReadOnceUntilItChanges) {
  Sink sink;
  settings_.forward_addr = sink.address();
  const fs::path list = shared_.data_dir / "spool-unmoved.json";
  // The sanitizers parse many times slower: a smaller list shows the same single read there.
  const std::size_t list_bytes =
      testing_support::sanitizer_slowdown > 1.0 ? std::size_t{4} << 20 : std::size_t{64} << 20;
  std::string text = "[";
  while (text.size() < list_bytes) {
    text += R"({"path":"/var/spool/labels/printed-label-of-a-past-shift.zpl","device":2049,"file":1234567,)"
            R"("size":4096,"modified":[1765000000,123456789]},)";
  }
  write_file(list, text);  // cut short: no closing bracket
  write_file(spool() / "waits.zpl", "^XA^FO1,1^BCN^FDWAITS^FS^XZ");
  start();
  await_label(list.string(), 1);
  double before = process_cpu_seconds();
  std::this_thread::sleep_for(10s);
  double spent = process_cpu_seconds() - before;
  EXPECT_LT(spent, 1.0) << "seconds of processor time in 10 s";
  EXPECT_EQ(jobs().size(), 1u);
  EXPECT_EQ(sink.connections(), 0);

  write_file(list, "[]");  // mended: read again, and the waiting file printed
  await_label("waits.zpl", 1);
  EXPECT_EQ(sink.connections(), 1);
}

// A printing note of the file as it is now, as the last release wrote it.
nlohmann::json note_of(const fs::path& file) {
  struct stat info {};
  std::error_code ignored;
  if (fs::exists(file, ignored)) {
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
  }
  return {{"path", file.string()},
          {"device", info.st_dev},
          {"file", info.st_ino},
          {"size", info.st_size},
          {"modified", {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}}};
}

// The same with the job it prints, as this program writes it: the file's label, its barcodes, and whether
// the job is recorded yet.
nlohmann::json job_note_of(const fs::path& file, std::string_view job_id, bool recorded) {
  nlohmann::json barcodes = nlohmann::json::array();
  for (const auto& barcode : zpl::extract_barcodes(read_file(file))) {
    barcodes.push_back({{"format", barcode.format}, {"value", barcode.value}});
  }
  nlohmann::json note = note_of(file);
  note["job"] = {{"id", job_id}, {"label", file.filename().string()}, {"barcodes", barcodes}, {"recorded", recorded}};
  return note;
}

// What a program leaves in the data folder when it is killed while these files print.
void leave_printing_note(const fs::path& data_dir, const std::vector<fs::path>& files) {
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& file : files) notes.push_back(note_of(file));
  write_file(data_dir / "spool-printing.json", notes.dump());
}

// A file the last program was printing when it was killed may have reached the printer: the next start
// records it for a person to check, queues its scans and moves it, and never prints it again. A noted file
// that has new content since is a new job; a note for a file that has gone is dropped.
TEST_F(SpoolTest, FileLeftPrintingByAKilledProgramIsRecordedAsPerhapsPrintedNotPrintedAgain) {
  Sink sink;
  settings_.forward_addr = sink.address();
  write_file(spool() / "left.zpl", three_barcodes);
  write_file(spool() / "changed.zpl", "^XA^FO1,1^BCN^FDOLD^FS^XZ");
  leave_printing_note(shared_.data_dir, {spool() / "left.zpl", spool() / "changed.zpl", spool() / "gone.zpl"});
  write_file(spool() / "changed.zpl", "^XA^FO1,1^BCN^FDNEWER^FS^XZ");
  start();
  await_label("left.zpl", 1);
  await_label("changed.zpl", 1);
  drop_and_await(spool(), "next.zpl");

  std::map<std::string, model::JobSummary> by_label;
  for (auto& job : jobs()) by_label.emplace(job.label, std::move(job));
  ASSERT_EQ(by_label.size(), 3u);
  const auto& left = by_label.at("left.zpl");
  EXPECT_FALSE(left.forwarded);
  EXPECT_EQ(left.error,
            "the program ended while this file was printing; the printer may have received it: "
            "check the printer before printing it again");
  EXPECT_EQ(left.bytes, three_barcodes.size());
  EXPECT_EQ(left.barcodes.size(), 3u);
  EXPECT_TRUE(by_label.at("changed.zpl").forwarded);
  EXPECT_EQ(by_label.at("changed.zpl").error, std::nullopt);
  EXPECT_EQ(by_label.at("changed.zpl").barcodes.at(0).value, "NEWER");

  std::vector<std::string> values;
  for (const auto& scan : pending()) values.push_back(scan.raw_value);
  EXPECT_EQ(values, (std::vector<std::string>{"PKG-0001", "LOT42", "QA,https://x.test/1", "NEWER"}));
  ASSERT_TRUE(sink.wait_for_connection_end(2));
  EXPECT_EQ(sink.received(), "^XA^FO1,1^BCN^FDNEWER^FS^XZ^XA^XZ");
  EXPECT_FALSE(fs::exists(spool() / "left.zpl"));
  EXPECT_FALSE(fs::exists(spool() / "changed.zpl"));

  // Not recorded again by the next start.
  std::move(*runtime_).stop();
  runtime_.reset();
  EXPECT_FALSE(fs::exists(shared_.data_dir / "spool-printing.json"));
  start();
  drop_and_await(spool(), "after-restart.zpl");
  EXPECT_EQ(jobs_labelled("left.zpl"), 1u);
}

// A file the last program was printing when it was killed, written again or taken away before the next
// start: the note still tells the version that was printing, so that version is recorded as perhaps
// printed with its own barcodes, and what now lies under the name is a new job, printed once.
TEST_F(SpoolTest, NotedFileReplacedWhileTheProgramWasDownIsRecordedFromItsNote) {
  Sink sink;
  settings_.forward_addr = sink.address();
  constexpr std::string_view old_label = "^XA^FO1,1^BCN^FDOLD-1^FS^FO1,90^BCN^FDOLD-2^FS^XZ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> new_value;  // the barcode of the file that lies under the name at the start
  } cases[] = {
      {"written again in place", [](const fs::path& file) { write_file(file, "^XA^FO1,1^BCN^FDNEW-A^FS^XZ"); },
       "NEW-A"},
      {"replaced by a new file",
       [](const fs::path& file) {
         write_file(file.string() + ".tmp", "^XA^FO1,1^BCN^FDNEW-B^FS^XZ");
         fs::rename(file.string() + ".tmp", file);
       },
       "NEW-B"},
      {"taken away", [](const fs::path& file) { fs::remove(file); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path file = spool() / "label.zpl";
    std::size_t before = jobs().size();
    std::size_t labelled = jobs_labelled("label.zpl");
    std::size_t received = sink.received().size();
    write_file(file, old_label);
    write_file(shared_.data_dir / "spool-printing.json",
               nlohmann::json::array({job_note_of(file, "6a3c1d52-5a7e-4c3b-9d0e-0f1e2d3c4b5a", false)}).dump());
    c.change(file);
    start();
    await_label("label.zpl", labelled + (c.new_value ? 2 : 1));
    drop_and_await(spool(), std::string("next-") + c.name + ".zpl");
    std::move(*runtime_).stop();
    runtime_.reset();

    auto all = jobs();
    ASSERT_EQ(all.size(), before + (c.new_value ? 3 : 2)) << c.name;
    const auto& left = all[before];
    EXPECT_EQ(left.label, "label.zpl") << c.name;
    EXPECT_FALSE(left.forwarded) << c.name;
    EXPECT_THAT(left.error, testing::Optional(HasSubstr("check the printer before printing it again"))) << c.name;
    EXPECT_EQ(left.bytes, old_label.size()) << c.name;
    EXPECT_EQ(left.barcodes, zpl::extract_barcodes(old_label)) << c.name;
    std::vector<std::string> values;
    for (const auto& scan : pending()) values.push_back(scan.raw_value);
    std::vector<std::string> expected = {"OLD-1", "OLD-2"};
    if (c.new_value) {
      const auto& replaced = all[before + 1];
      EXPECT_EQ(replaced.label, "label.zpl") << c.name;
      EXPECT_TRUE(replaced.forwarded) << c.name;
      EXPECT_EQ(replaced.error, std::nullopt) << c.name;
      expected.push_back(*c.new_value);
    }
    EXPECT_EQ(values, expected) << c.name;
    // Printed: only the file that lay under the name at the start, and the next one.
    std::string sent = sink.received().substr(received);
    EXPECT_EQ(sent.find("OLD-1"), std::string::npos) << c.name;
    if (c.new_value) {
      EXPECT_NE(sent.find(*c.new_value), std::string::npos) << c.name;
    }
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_FALSE(fs::exists(shared_.data_dir / "spool-printing.json")) << c.name;
    shared_.pending->lock()->clear();
  }
}

// A kill after a printed file's job was recorded but before the file was moved: the next start only moves
// the file. Its job is not recorded again and its scans are not queued twice, whether the note already said
// the job was recorded or the kill came before it could, once the scans were saved.
TEST_F(SpoolTest, FileWhoseJobWasRecordedBeforeAKillIsOnlyMovedAtTheNextStart) {
  Sink sink;
  settings_.forward_addr = sink.address();
  struct Case {
    const char* name;
    bool note_says_recorded;
  } cases[] = {{"the note says it is recorded", true}, {"its scans are saved, the note not yet marked", false}};
  for (const auto& c : cases) {
    const std::string name = c.note_says_recorded ? "marked.zpl" : "saved.zpl";
    const fs::path file = spool() / name;
    const std::string job_id = base::new_uuid_v4();
    write_file(file, three_barcodes);
    // What the killed program had done: the job's scans are pending, its note is left.
    (void)shared_.queue_scans(zpl::extract_barcodes(three_barcodes), "print", job_id, name);
    write_file(shared_.data_dir / "spool-printing.json",
               nlohmann::json::array({job_note_of(file, job_id, c.note_says_recorded)}).dump());
    std::size_t before = jobs().size();
    start();
    drop_and_await(spool(), "next-" + name);
    std::move(*runtime_).stop();
    runtime_.reset();

    EXPECT_EQ(jobs_labelled(name), 0u) << c.name;
    EXPECT_EQ(jobs().size(), before + 1) << c.name;
    EXPECT_EQ(pending().size(), 3u) << c.name;
    for (const auto& scan : pending()) EXPECT_FALSE(scan.duplicate) << c.name << " " << scan.raw_value;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_FALSE(fs::exists(shared_.data_dir / "spool-printing.json")) << c.name;
    EXPECT_EQ(sink.received().find("PKG-0001"), std::string::npos) << c.name;
    shared_.pending->lock()->clear();
  }
  // A recorded job whose file has left the folder leaves nothing to do.
  write_file(shared_.data_dir / "spool-printing.json",
             nlohmann::json::array({job_note_of(spool() / "gone.zpl", base::new_uuid_v4(), true)}).dump());
  start();
  drop_and_await(spool(), "after-gone.zpl");
  EXPECT_EQ(jobs_labelled("gone.zpl"), 0u);
}

// Ends its process at once when a job is announced: the job's scans are saved by then, and nothing after
// the announcement runs, as when a kill comes just after a job was recorded.
class EndingAtTheRecord : public base::AppHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string) override {
    if (event == state::capture_job_event) ::_exit(0);
    return {};
  }
};

// The same with the real route in a process of its own, ended just after it recorded a printed file: the
// next start queues none of its scans again, never prints it again, and moves it.
TEST_F(SpoolTest, ProgramEndedJustAfterRecordingAFileLeavesItRecordedOnce) {
  Sink sink;
  settings_.forward_addr = sink.address();
  write_file(spool() / "ended.zpl", three_barcodes);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto shared = state::SharedState::load(shared_.data_dir);
    if (!shared) ::_exit(2);
    auto started = capture::start(settings_, *shared, std::make_shared<EndingAtTheRecord>(), profile_);
    if (!started) ::_exit(3);
    std::this_thread::sleep_for(20s);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  ASSERT_TRUE(fs::exists(spool() / "ended.zpl"));
  ASSERT_TRUE(fs::exists(shared_.data_dir / "spool-printing.json"));

  // The next start, on what the ended program left on disk.
  shared_ = *state::SharedState::load(shared_.data_dir);
  app_ = std::make_shared<NotingAppHandle>(shared_);
  ASSERT_EQ(pending().size(), 3u);
  start();
  drop_and_await(spool(), "after-end.zpl");
  EXPECT_EQ(jobs_labelled("ended.zpl"), 0u);
  EXPECT_EQ(pending().size(), 3u);
  for (const auto& scan : pending()) EXPECT_FALSE(scan.duplicate) << scan.raw_value;
  EXPECT_FALSE(fs::exists(spool() / "ended.zpl"));
  ASSERT_TRUE(sink.wait_for_connection_end(2));
  EXPECT_EQ(sink.received(), std::string(three_barcodes) + "^XA^XZ");
}

// The note is on disk before the printer is given the file and goes once the file is recorded and moved;
// a route that only records printed copies notes nothing.
TEST_F(SpoolTest, FileIsNotedAsPrintingOnlyWhileItPrints) {
  write_slow_lp(dir_.path(), "0.5");
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  const fs::path note = shared_.data_dir / "spool-printing.json";
  start();
  write_file(spool() / "slow.zpl", three_barcodes);
  ASSERT_TRUE(wait_for_file(dir_.path() / "lp.started"));
  auto noted = nlohmann::json::parse(read_file(note));
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["path"], (spool() / "slow.zpl").string());
  EXPECT_EQ(noted[0]["size"], three_barcodes.size());
  // With what a start needs to record this version, whatever becomes of the file meanwhile.
  EXPECT_EQ(noted[0]["job"]["label"], "slow.zpl");
  EXPECT_EQ(noted[0]["job"]["recorded"], false);
  EXPECT_EQ(noted[0]["job"]["barcodes"].size(), 3u);
  EXPECT_EQ(noted[0]["job"]["barcodes"][1], (nlohmann::json{{"format", "CODE_39"}, {"value", "LOT42"}}));
  await_label("slow.zpl", 1);
  std::move(*runtime_).stop();
  runtime_.reset();
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(spool() / "slow.zpl"));

  settings_.mode = model::CaptureMode::RawProxy;
  settings_.listen_addr = "127.0.0.1:0";
  profile_.places.cups_capture_spool = dir_.path() / "cups";
  fs::create_directories(profile_.places.cups_capture_spool);
  app_->on_emit = [&] { EXPECT_FALSE(fs::exists(note)); };
  start();
  drop_and_await(profile_.places.cups_capture_spool, "copy.zpl");
  app_->on_emit = nullptr;
}

// A label with more barcodes than a note keeps is noted without them, and still recorded with them all; a
// start that records it from such a note says that none were queued.
TEST_F(SpoolTest, NoteOfALabelWithTooManyBarcodesKeepsNoneAndSaysSo) {
  write_slow_lp(dir_.path(), "0.5");
  PathOverride path(dir_.path());
  settings_.forward_printer = "Shop";
  const fs::path note = shared_.data_dir / "spool-printing.json";
  std::string label = "^XA";
  for (int i = 0; i < 12'000; ++i) label += fmt::format("^FO1,1^BCN^FDVALUE-{:06}^FS", i);
  label += "^XZ";
  write_file(spool() / "many.zpl", label);
  start();
  ASSERT_TRUE(wait_for_file(dir_.path() / "lp.started"));
  auto noted = nlohmann::json::parse(read_file(note));
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["job"]["label"], "many.zpl");
  EXPECT_FALSE(noted[0]["job"].contains("barcodes"));
  await_label("many.zpl", 1);
  EXPECT_EQ(jobs().back().barcodes.size(), 12'000u);
  std::move(*runtime_).stop();
  runtime_.reset();

  // Left by a program killed before it recorded the job, its file gone since.
  shared_.pending->lock()->clear();
  write_file(note, nlohmann::json::array({noted[0]}).dump());
  start();
  await_label("many.zpl", 2);
  auto left = jobs().back();
  EXPECT_FALSE(left.forwarded);
  EXPECT_EQ(left.error,
            "the program ended while this file was printing; the printer may have received it: check the printer "
            "before printing it again; it had too many barcodes to keep them all, so none were queued");
  EXPECT_EQ(left.bytes, label.size());
  EXPECT_TRUE(left.barcodes.empty());
}

TEST_F(SpoolTest, LongNamesAreShortenedToFitWithTheirExtension) {
  std::string ascii = std::string(246, 'a') + ".zpl";  // 250 bytes, the longest a name may be here
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\xc3\xa9";  // é: a cut must not split it
  accented += ".ZPL";
  start();
  for (const auto& name : {ascii, accented}) {
    drop_and_await(spool(), name);
    drop_and_await(spool(), "next-" + std::to_string(name.size()) + ".zpl");  // the move is done by now
    EXPECT_FALSE(fs::exists(spool() / name));
  }
  std::size_t moved = 0;
  for (const auto& entry : fs::directory_iterator(spool() / "processed")) {
    std::string moved_name = entry.path().filename().string();
    if (moved_name.size() < 200) continue;
    ++moved;
    EXPECT_LE(moved_name.size(), 255u);
    EXPECT_EQ(base::decode_utf8_lossy(moved_name), moved_name);
    EXPECT_TRUE(moved_name.ends_with(".zpl") || moved_name.ends_with(".ZPL")) << moved_name;
    EXPECT_TRUE(is_processed_name(moved_name, moved_name.substr(58))) << moved_name;
  }
  EXPECT_EQ(moved, 2u);
}

TEST_F(SpoolTest, ProcessedFolderRemovedWhileRunningIsMadeAgain) {
  start();
  drop_and_await(spool(), "first.zpl");
  fs::rename(spool() / "processed", dir_.path() / "old-processed");  // at once, whatever the route is moving
  drop_and_await(spool(), "second.zpl");
  drop_and_await(spool(), "third.zpl");
  EXPECT_FALSE(fs::exists(spool() / "second.zpl"));
  EXPECT_EQ(jobs_labelled("second.zpl"), 1u);
}

// A stop ends a write to a printer that takes nothing; the job is kept with the reason and not sent again.
TEST_F(SpoolTest, StopEndsAWriteToAStalledPrinterAndTheJobIsNotSentAgain) {
  StalledPrinter printer;
  settings_.forward_addr = printer.address();
  write_file(spool() / "big.prn", std::string(16 * 1024 * 1024, 'b'));  // far more than the buffers take
  start();
  ASSERT_TRUE(printer.wait_for_connections(1));
  std::move(*runtime_).stop();
  runtime_.reset();
  ASSERT_EQ(jobs_labelled("big.prn"), 1u);
  EXPECT_EQ(jobs()[0].error,
            std::string(capture::detail::forward_stopped_error) + ": the printer took nothing for 2 s");
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_EQ(jobs()[0].bytes, 16u * 1024 * 1024);

  Sink sink;
  settings_.forward_addr = sink.address();
  start();
  drop_and_await(spool(), "after.zpl");
  EXPECT_EQ(jobs_labelled("big.prn"), 1u);
  EXPECT_EQ(printer.connections(), 1u);
  ASSERT_TRUE(sink.wait_for_connection_end(1));
  EXPECT_EQ(sink.received(), "^XA^XZ");
}

// A file too large to hold, to a printer that takes it slowly but steadily: a stop cuts it off at the stop's
// time for finishing jobs, counted once for the whole file, and records it as cut; it is not sent again.
TEST_F(SpoolTest, StopKeepsItsBoundForAWholeOversizedFileToASlowPrinter) {
  SlowPrinter printer(800 * 1000);
  settings_.forward_addr = printer.address();
  profile_.timings.max_copy_bytes = 1024 * 1024;
  const std::size_t size = 24u * 1024 * 1024;  // half a minute at the printer's pace
  write_file(spool() / "large.prn", std::string(three_barcodes) + std::string(size - three_barcodes.size(), 'l'));
  start();
  ASSERT_TRUE(printer.wait_for_bytes(2 * 1024 * 1024, 20s));

  auto began = std::chrono::steady_clock::now();
  std::move(*runtime_).stop();
  runtime_.reset();
  auto took = since(began);
  EXPECT_LT(took, capture::stop_bound);
  EXPECT_GE(took, capture::lp_stop_wait - 100ms);  // the printer was still taking the job meanwhile
  ASSERT_EQ(jobs_labelled("large.prn"), 1u);
  auto job = jobs()[0];
  EXPECT_FALSE(job.forwarded);
  EXPECT_THAT(job.error, testing::Optional(StartsWith(std::string(capture::detail::forward_stopped_error) + ": ")));
  EXPECT_EQ(job.bytes, size);
  EXPECT_EQ(job.barcodes.size(), 3u);
  EXPECT_EQ(pending().size(), 3u);
  EXPECT_FALSE(fs::exists(spool() / "large.prn"));
  EXPECT_FALSE(fs::exists(shared_.data_dir / "spool-printing.json"));
}

// The copy of an oversized file is read into one buffer of the capped size, never a growing one.
TEST_F(SpoolTest, OversizedFileIsReadIntoOneBufferOfTheCappedSize) {
  constexpr std::size_t limit = 4 * 1024 * 1024;
  profile_.timings.max_copy_bytes = limit;
  write_file(spool() / "huge.prn", std::string(3 * limit, 'h'));
  largest_allocation = 0;
  start();
  ASSERT_TRUE(app_->wait_for(1));
  EXPECT_EQ(jobs()[0].bytes, 3 * limit);
  EXPECT_LE(largest_allocation.load(), limit + 64);  // the limit, one byte to see more, a terminator
}

TEST_F(CaptureTest, SamePathComparesComponents) {
  EXPECT_TRUE(capture::same_path("/var/spool/quorvel-print", "/var/spool/quorvel-print/"));
  EXPECT_TRUE(capture::same_path("/var/spool/quorvel-print", "/var//spool/./quorvel-print"));
  EXPECT_FALSE(capture::same_path("/var/spool/quorvel-print", "/var/spool/quorvel-print2"));
  EXPECT_FALSE(capture::same_path("/var/spool/quorvel-print", "var/spool/quorvel-print"));
}

}  // namespace
