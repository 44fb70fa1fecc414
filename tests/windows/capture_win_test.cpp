// Capture as the Windows program runs it (the native profile of this build): no CUPS capture spool,
// forwarding over TCP only, accepted connections switched from the listener's non-blocking mode.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_info_win.h"
#include "base/paths.h"
#include "base/process.h"
#include "capture/capture.h"
#include "capture/detail.h"
#include "capture/raw_notes.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::connect_to;
using testing_support::Sink;

std::chrono::milliseconds process_cpu_time() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ticks = [](FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10'000);
}

class WindowsCaptureTest : public testing::Test {
 protected:
  WindowsCaptureTest() : shared_(*state::SharedState::load(dir_.path() / "data")) {
    settings_ = model::AppConfig::make_default();
    settings_.forward_addr.clear();
    settings_.forward_printer.clear();
    settings_.spool_dir = (dir_.path() / "spool").string();
    settings_.listen_addr = "127.0.0.1:" + std::to_string(testing_support::free_port());
    // A folder where the Linux build would look for CUPS copies: it must never be watched here.
    profile_.places.cups_capture_spool = dir_.path() / "cups";
    fs::create_directories(profile_.places.cups_capture_spool);
    profile_.timings.spool_settle_age = 50ms;
    profile_.timings.spool_pass_pause = 20ms;
  }

  std::vector<model::JobSummary> jobs() const {
    auto locked = shared_.jobs->lock();
    return {locked->rbegin(), locked->rend()};
  }
  std::uint16_t listen_port() const {
    return static_cast<std::uint16_t>(std::stoi(settings_.listen_addr.substr(settings_.listen_addr.rfind(':') + 1)));
  }
  // Sends `job` on a connection of its own and waits for one more job to be recorded.
  void print_raw(std::string_view job) {
    std::size_t before = app_->events().size();
    base::Socket client = connect_to(listen_port());
    ASSERT_TRUE(client.write_all(job));
    client.close();
    ASSERT_TRUE(app_->wait_for(before + 1));
  }

  testing_support::TempDir dir_;
  state::SharedState shared_;
  std::shared_ptr<testing_support::RecordingAppHandle> app_ = std::make_shared<testing_support::RecordingAppHandle>();
  model::AppConfig settings_;
  capture::CaptureProfile profile_ = capture::CaptureProfile::native();
};

TEST_F(WindowsCaptureTest, NativeProfileIsTheWindowsOne) {
  EXPECT_FALSE(profile_.cups);
  EXPECT_TRUE(profile_.accepted_inherit_nonblocking);
}

TEST_F(WindowsCaptureTest, RoutesByModeWithoutTheCupsCaptureSpool) {
  for (auto [mode, routes] :
       {std::pair{model::CaptureMode::RawProxy, 1u}, std::pair{model::CaptureMode::SpoolFolder, 1u},
        std::pair{model::CaptureMode::Both, 2u}}) {
    settings_.mode = mode;
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << runtime.error().full();
    EXPECT_EQ(runtime->handles.size(), routes) << model::to_text(mode);
    std::move(*runtime).stop();
  }
  // With both routes running, the RAW listener answers and a CUPS-style copy is never taken up.
  settings_.mode = model::CaptureMode::Both;
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime);
  testing_support::write_file(profile_.places.cups_capture_spool / "job.pdf", "%PDF");
  print_raw("^XA^FO1,1^BCN^FDRAW1^FS^XZ");
  std::move(*runtime).stop();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].source, "raw-proxy");
  EXPECT_TRUE(fs::exists(profile_.places.cups_capture_spool / "job.pdf"));
}

TEST_F(WindowsCaptureTest, PrinterNameAloneForwardsNothing) {
  settings_.mode = model::CaptureMode::Both;
  settings_.forward_printer = "Zebra ZD421";
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime);
  print_raw("^XA^FO1,1^BCN^FDABC123^FS^XZ");
  testing_support::write_file(fs::path(settings_.spool_dir) / "label.zpl", "^XA^FO1,1^BCN^FDDEF456^FS^XZ");
  ASSERT_TRUE(app_->wait_for(2));
  std::move(*runtime).stop();
  auto recorded = jobs();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& job : recorded) {
    EXPECT_FALSE(job.forwarded) << job.source;
    EXPECT_EQ(job.error, std::nullopt) << job.source;
  }
  EXPECT_EQ(recorded[0].source, "raw-proxy");
  EXPECT_TRUE(recorded[0].label.starts_with("127.0.0.1:")) << recorded[0].label;  // the client's address
  EXPECT_EQ(recorded[1].source, "spool-folder");
  EXPECT_EQ(recorded[1].label, "label.zpl");
}

TEST_F(WindowsCaptureTest, ForwardAddressGetsRawJobsAndSpoolFiles) {
  Sink printer;
  settings_.mode = model::CaptureMode::Both;
  settings_.forward_addr = printer.address();
  settings_.forward_printer = "Zebra ZD421";
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime);
  const std::string raw_job = "^XA^FO1,1^BCN^FDRAW^FS^XZ";
  print_raw(raw_job);
  ASSERT_TRUE(printer.wait_for_connection_end(1));
  const std::string file_job(100'000, 'z');
  testing_support::write_file(fs::path(settings_.spool_dir) / "big.prn", file_job);
  ASSERT_TRUE(app_->wait_for(2));
  ASSERT_TRUE(printer.wait_for_bytes(raw_job.size() + file_job.size()));
  std::move(*runtime).stop();
  EXPECT_EQ(printer.received(), raw_job + file_job);
  for (const auto& job : jobs()) {
    EXPECT_TRUE(job.forwarded) << job.source;
    EXPECT_EQ(job.error, std::nullopt) << job.source;
  }
  // Moved into "processed" although the route still held it open while recording it.
  EXPECT_FALSE(fs::exists(fs::path(settings_.spool_dir) / "big.prn"));
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(settings_.spool_dir) / "processed"), fs::directory_iterator()), 1);
}

TEST_F(WindowsCaptureTest, TwoBurstsOnOneConnectionAreOneJob) {
  Sink printer;
  settings_.forward_addr = printer.address();
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime);
  base::Socket client = connect_to(listen_port());
  ASSERT_TRUE(client.write_all("^XA^FO1,1^BCN^FDONE^FS"));
  ASSERT_TRUE(printer.wait_for_bytes(1));  // the first burst is forwarded before the second is sent
  std::this_thread::sleep_for(200ms);      // the gap under test, well inside the read time-out
  ASSERT_TRUE(client.write_all("^FO1,50^BCN^FDTWO^FS^XZ"));
  client.close();
  ASSERT_TRUE(app_->wait_for(1));
  std::move(*runtime).stop();
  auto recorded = jobs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].bytes, 45u);
  EXPECT_EQ(recorded[0].barcodes.size(), 2u);
  EXPECT_TRUE(recorded[0].forwarded);
  EXPECT_EQ(printer.received(), "^XA^FO1,1^BCN^FDONE^FS^FO1,50^BCN^FDTWO^FS^XZ");
}

// A RAW job that a killed program had handed to the printer (its note flushed, closed and renamed, then
// written on) is recorded once at the next start and never sent again; a job of this start leaves no note.
TEST_F(WindowsCaptureTest, RawJobLeftByAKilledProgramIsRecordedOnceAndNotSentAgain) {
  Sink printer;
  settings_.forward_addr = printer.address();
  {
    capture::detail::RawJobNote note(shared_.data_dir, "127.0.0.1:4001", profile_.timings.max_copy_bytes);
    note.append("^XA^FO1,1^BCN^FD");
    note.handed_on();
    note.append("LEFT2^FS^XZ");
  }  // never marked recorded, as when the program is killed
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].label, "127.0.0.1:4001");
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_TRUE(jobs()[0].error.value_or("").ends_with("check the printer before printing it again"))
      << jobs()[0].error.value_or("");
  ASSERT_EQ(jobs()[0].barcodes.size(), 1u);
  EXPECT_EQ(jobs()[0].barcodes[0].value, "LEFT2");
  print_raw("^XA^FO1,1^BCN^FDRAW^FS^XZ");
  ASSERT_TRUE(printer.wait_for_connection_end(1));
  std::move(*runtime).stop();
  EXPECT_EQ(printer.received(), "^XA^FO1,1^BCN^FDRAW^FS^XZ");
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_TRUE(fs::is_empty(shared_.data_dir / capture::detail::raw_notes_folder));
}

TEST_F(WindowsCaptureTest, IdleClientWaitsWithoutUsingTheProcessor) {
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime);
  base::Socket client = connect_to(listen_port());
  auto cpu_before = process_cpu_time();
  std::this_thread::sleep_for(3s);  // several read time-outs with nothing received
  auto cpu_spent = process_cpu_time() - cpu_before;
  EXPECT_LT(cpu_spent, 300ms) << cpu_spent.count();  // a polling read would burn the whole three seconds
  EXPECT_TRUE(app_->events().empty());
  ASSERT_TRUE(client.write_all("^XA^FO1,1^BCN^FDLATE^FS^XZ"));
  client.close();
  ASSERT_TRUE(app_->wait_for(1));
  std::move(*runtime).stop();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].barcodes.at(0).value, "LATE");
  EXPECT_FALSE(jobs()[0].forwarded);
}

// The Windows form of the check: a forward address that reaches the listener is refused, naming both;
// another port is allowed.
TEST_F(WindowsCaptureTest, ForwardAddressThatReachesTheListenerIsRefused) {
  std::string port = std::to_string(listen_port());
  std::string other = std::to_string(listen_port() + 1);
  struct Case {
    std::string listen;
    std::string forward;
    bool refused;
  } cases[] = {
      {"127.0.0.1:" + port, "127.0.0.1:" + port, true},
      {"0.0.0.0:" + port, "127.0.0.1:" + port, true},
      {"127.0.0.1:" + port, "127.0.0.1:" + other, false},
      {"127.0.0.1:" + port, "198.51.100.7:" + port, false},
  };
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

TEST_F(WindowsCaptureTest, ConnectionThatStaysNonBlockingIsRecordedAsFailed) {
  capture::handle_raw_connection(base::Socket(), settings_, shared_, app_, "127.0.0.1:5", profile_);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_TRUE(jobs()[0].error.value_or("").starts_with("capture read failed: ")) << jobs()[0].error.value_or("");
  EXPECT_FALSE(jobs()[0].forwarded);
}

// A printer that accepts and then takes nothing more than its buffers hold.
class StalledPrinter {
 public:
  StalledPrinter() : listener_(testing_support::listen_loopback()) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto ready = listener_.wait_readable(20ms);
        if (!ready || !*ready) continue;
        if (auto accepted = listener_.accept()) {
          held_.push_back(std::move(accepted->socket));
          ++connections_;
        }
      }
    });
  }
  ~StalledPrinter() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return testing_support::port_of(listener_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return connections_; }

 private:
  base::Socket listener_;
  std::vector<base::Socket> held_;
  std::atomic<int> connections_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// A printer that accepts its connection only when told to: until then the system completes the caller's
// connection and holds what the buffers take, and the caller's sending waits.
class SlowPrinter {
 public:
  SlowPrinter() : listener_(testing_support::listen_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowPrinter() {
    stopping_ = true;
    opened_.notify_all();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(testing_support::port_of(listener_)); }
  bool wait_for_caller(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return caller_waiting_; });
  }
  void accept_now() {
    std::lock_guard lock(mutex_);
    accepting_ = true;
    opened_.notify_all();
  }
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    while (!stopping_) {
      auto ready = listener_.wait_readable(20ms);
      if (!ready || !*ready) continue;
      {
        std::unique_lock lock(mutex_);
        caller_waiting_ = true;
        changed_.notify_all();
        opened_.wait(lock, [&] { return accepting_ || stopping_.load(); });
      }
      auto accepted = listener_.accept();
      if (!accepted) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      (void)accepted->socket.set_read_timeout(50ms);
      std::array<char, 65536> chunk;
      while (!stopping_) {
        auto got = accepted->socket.read(chunk);
        if (!got && base::is_would_block(got.error())) continue;
        if (!got || *got == 0) break;
        std::lock_guard lock(mutex_);
        received_.append(chunk.data(), *got);
        changed_.notify_all();
      }
    }
  }

  base::Socket listener_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable opened_;
  bool caller_waiting_ = false;
  bool accepting_ = false;
  std::string received_;
  int connections_ = 0;
  std::thread thread_;
};

// The wait for a stalled printer ends when the sender resets, or on a stop once the sender has finished.
TEST_F(WindowsCaptureTest, WaitForAStalledPrinterEndsBySendersResetOrByStop) {
  for (bool sender_resets : {true, false}) {
    StalledPrinter printer;
    base::Socket upstream = connect_to(printer.port());
    base::Socket listener = testing_support::listen_loopback();
    base::Socket client = connect_to(testing_support::port_of(listener));
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted);
    if (sender_resets) {
      testing_support::reset(client);
    } else {
      ASSERT_TRUE(client.shutdown_write());
    }
    auto stop = std::make_shared<std::atomic<bool>>(true);
    const base::Socket* sender = &accepted->socket;
    std::string job(64 * 1024 * 1024, 'j');  // more than the printer and the buffers between take
    auto sent = capture::detail::send_upstream(upstream, job, stop, sender);
    EXPECT_EQ(sent.kind,
              sender_resets ? capture::detail::Sent::Kind::SenderReset : capture::detail::Sent::Kind::Stopped)
        << sender_resets;
  }
}

// spoolDir is UTF-8 text: the route watches the folder it names, not one spelt in the ANSI code page, and
// a job file whose name has such letters is recorded and moved under that name.
TEST_F(WindowsCaptureTest, SpoolFolderWithANonAsciiNameIsWatchedWhereItIs) {
  const fs::path spool = dir_.path() / L"sp\u00FCl";
  settings_.spool_dir = dir_.path().string() + "\\sp\xC3\xBCl";
  settings_.mode = model::CaptureMode::SpoolFolder;
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_TRUE(fs::is_directory(spool));
  testing_support::write_file(spool / L"L\u00F6sung \u65E5.zpl", "^XA^FO1,1^BCN^FDUML^FS^XZ");
  ASSERT_TRUE(app_->wait_for(1));
  std::move(*runtime).stop();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].label, "L\xC3\xB6sung \xE6\x97\xA5.zpl");
  EXPECT_EQ(jobs()[0].barcodes.at(0).value, "UML");

  std::vector<std::wstring> processed;
  for (const auto& entry : fs::directory_iterator(spool / L"processed")) processed.push_back(entry.path().filename());
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_TRUE(processed[0].ends_with(L"-L\u00F6sung \u65E5.zpl")) << fs::path(processed[0]).string();
  std::vector<std::wstring> beside;
  for (const auto& entry : fs::directory_iterator(dir_.path())) beside.push_back(entry.path().filename());
  std::ranges::sort(beside);
  EXPECT_EQ(beside, (std::vector<std::wstring>{L"cups", L"data", L"sp\u00FCl"}));
}

// A page that fails while a job is announced.
class FailingOnceAppHandle : public testing_support::RecordingAppHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string payload) override {
    if (!failed_.exchange(true)) throw std::runtime_error("window gone");
    return RecordingAppHandle::emit(event, std::move(payload));
  }

 private:
  std::atomic<bool> failed_ = false;
};

// An unexpected failure inside a pass is recorded, and the folder is still watched afterwards; the file
// whose recording failed was forwarded already and is not taken up again.
TEST_F(WindowsCaptureTest, SpoolRouteGoesOnAfterAnUnexpectedFailure) {
  auto failing = std::make_shared<FailingOnceAppHandle>();
  app_ = failing;
  profile_.timings.spool_list_retry = 50ms;
  settings_.mode = model::CaptureMode::SpoolFolder;
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  const fs::path spool(settings_.spool_dir);
  testing_support::write_file(spool / "first.zpl", "^XA^FO1,1^BCN^FDONE^FS^XZ");
  ASSERT_TRUE(app_->wait_for(1));  // the failure, recorded
  testing_support::write_file(spool / "second.zpl", "^XA^FO1,1^BCN^FDTWO^FS^XZ");
  ASSERT_TRUE(app_->wait_for(2));
  std::move(*runtime).stop();

  auto recorded = jobs();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].label, "first.zpl");
  EXPECT_EQ(recorded[1].source, "spool-folder");
  EXPECT_EQ(recorded[1].label, settings_.spool_dir);
  EXPECT_EQ(recorded[1].error, "spool route failed: window gone");
  EXPECT_EQ(recorded[2].label, "second.zpl");
  EXPECT_FALSE(fs::exists(spool / "first.zpl"));
}

// Another program with a spool file open, sharing with others only what `share` allows.
class HeldFile {
 public:
  HeldFile(const fs::path& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool write(std::string_view bytes) {
    DWORD written = 0;
    return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }
  void release() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename());
  }
  return names;
}

// A file that another program holds for a moment without sharing it, or that its writer has not closed
// yet, is not ready: no record, no error, and it is taken up whole once it is let go.
TEST_F(WindowsCaptureTest, SpoolFileHeldByAnotherProgramIsTakenUpOnceWholeWhenLetGo) {
  const std::string job = "^XA^FO1,1^BCN^FDHELD123^FS^FO1,60^BCN^FDSECOND^FS^XZ";
  struct Case {
    const char* what;
    DWORD share;  // what the other program lets others do meanwhile
    bool writes_slowly;
  };
  for (const Case& c :
       {Case{"held without sharing for 1 s", 0, false}, Case{"writer pausing 1.5 s mid-file", FILE_SHARE_READ, true}}) {
    Sink printer;
    settings_.forward_addr = printer.address();
    settings_.mode = model::CaptureMode::SpoolFolder;
    std::size_t before = app_->events().size();
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << runtime.error().full();
    const fs::path spool(settings_.spool_dir);
    const fs::path file = spool / "held.zpl";
    if (c.writes_slowly) {
      HeldFile writer(file, GENERIC_WRITE, c.share, CREATE_NEW);
      ASSERT_TRUE(writer.valid());
      ASSERT_TRUE(writer.write(job.substr(0, 24)));
      std::this_thread::sleep_for(1500ms);  // settled many times over meanwhile
      ASSERT_TRUE(writer.write(job.substr(24)));
    } else {
      testing_support::write_file(file, job);
      HeldFile holder(file, GENERIC_READ | GENERIC_WRITE, c.share);
      ASSERT_TRUE(holder.valid());
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(app_->wait_for(before + 1)) << c.what;
    ASSERT_TRUE(printer.wait_for_bytes(job.size())) << c.what;
    std::this_thread::sleep_for(200ms);  // passes enough to show a second take-up
    std::move(*runtime).stop();
    auto recorded = jobs();
    ASSERT_EQ(recorded.size(), before + 1) << c.what << ": " << recorded.back().error.value_or("");
    EXPECT_EQ(recorded.back().bytes, job.size()) << c.what;
    EXPECT_EQ(recorded.back().barcodes.size(), 2u) << c.what;
    EXPECT_TRUE(recorded.back().forwarded) << c.what;
    EXPECT_EQ(recorded.back().error, std::nullopt) << c.what;
    EXPECT_EQ(printer.received(), job) << c.what;
    EXPECT_TRUE(files_in(spool).empty()) << c.what;
    fs::remove_all(spool / "processed");
  }
}

// The program once more, as a process of its own, for the restart cases: one spool capture of a second (or
// of QP_RESTART_RUN_MS) on the folders and the printer its environment names.
TEST(WindowsCaptureRestart, DISABLED_RunOnce) {
  auto from_environment = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  auto shared = state::SharedState::load(base::path_from_utf8(from_environment("QP_RESTART_DATA")));
  ASSERT_TRUE(shared) << shared.error().full();
  auto settings = model::AppConfig::make_default();
  settings.mode = model::CaptureMode::SpoolFolder;
  settings.spool_dir = from_environment("QP_RESTART_SPOOL");
  settings.forward_addr = from_environment("QP_RESTART_PRINTER");
  settings.forward_printer.clear();
  auto profile = capture::CaptureProfile::native();
  profile.timings.spool_settle_age = 50ms;
  profile.timings.spool_pass_pause = 20ms;
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto runtime = capture::start(settings, *shared, app, profile);
  ASSERT_TRUE(runtime) << runtime.error().full();
  std::string run_ms = from_environment("QP_RESTART_RUN_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms.empty() ? 1000 : std::stoi(run_ms)));
  std::move(*runtime).stop();
}

// Runs the program once more in a process of its own: one spool capture of a second.
void restart_program(const fs::path& data, const std::string& spool, const std::string& printer) {
  char self[MAX_PATH * 4];
  GetModuleFileNameA(nullptr, self, sizeof self);
  base::ProcessRequest restart;
  restart.argv = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=WindowsCaptureRestart.DISABLED_RunOnce"};
  restart.stdout_mode = base::Stream::Pipe;
  restart.env = {
      {"QP_RESTART_DATA", base::path_to_utf8(data)}, {"QP_RESTART_SPOOL", spool}, {"QP_RESTART_PRINTER", printer}};
  auto restarted = base::run_process(restart);
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_TRUE(restarted->success()) << restarted->out;
}

// The same folder as Windows names it another way: every letter in the other case, or only the drive's.
std::string respelled(const std::string& folder, bool drive_only) {
  std::string text = folder;
  auto flip = [](char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
  };
  if (drive_only) {
    text[0] = flip(text[0]);
  } else {
    std::transform(text.begin(), text.end(), text.begin(), flip);
  }
  return text;
}

// A file that a scanner holds against deletion is forwarded once; its move into "processed" is tried
// again until the holder lets go, and new starts meanwhile, with the folder spelled any way Windows
// takes it, do not print it again.
TEST_F(WindowsCaptureTest, SpoolFileHeldAgainstDeletionIsForwardedOnceAndMovedLater) {
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  const std::string spelled = settings_.spool_dir;
  ASSERT_EQ(spelled[1], ':') << spelled;
  fs::create_directories(spool);
  const std::string job = "^XA^FO1,1^BCN^FDKEEP1^FS^XZ";
  testing_support::write_file(spool / "held.zpl", job);
  HeldFile scanner(spool / "held.zpl", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(scanner.valid());

  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_TRUE(app_->wait_for(1));
  ASSERT_TRUE(printer.wait_for_bytes(job.size()));
  std::this_thread::sleep_for(300ms);
  std::move(*runtime).stop();
  EXPECT_EQ(files_in(spool), std::vector<fs::path>{"held.zpl"});

  // New starts while the scanner still holds the file: of capture, and of the program.
  for (const std::string& other : {respelled(spelled, false), respelled(spelled, true)}) {
    settings_.spool_dir = other;
    runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << runtime.error().full();
    std::this_thread::sleep_for(300ms);
    std::move(*runtime).stop();
    EXPECT_EQ(printer.connections(), 1) << other;
  }
  restart_program(shared_.data_dir, respelled(respelled(spelled, false), true), printer.address());
  EXPECT_EQ(printer.connections(), 1);

  scanner.release();
  settings_.spool_dir = spelled;
  runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  for (int i = 0; i < 200 && fs::exists(spool / "held.zpl"); ++i) std::this_thread::sleep_for(50ms);
  std::move(*runtime).stop();
  EXPECT_TRUE(files_in(spool).empty());
  EXPECT_EQ(files_in(spool / "processed").size(), 1u);
  EXPECT_EQ(printer.received(), job);
  EXPECT_EQ(printer.connections(), 1);
  EXPECT_EQ(jobs().size(), 1u);
}

// The list's entry for `path` as the program writes it, with the file's facts now, or made-up ones for
// a file that is gone.
nlohmann::json unmoved_entry(const fs::path& path) {
  capture::windows_files::FileInfo info;
  if (capture::windows_files::stat_path(path, info) != 0) {
    info.st_dev = 0x1234;
    info.st_ino = 0x5678;
    info.st_size = 40;
    info.st_mtim = {1'765'000'000, 123'456'700};
  }
  return {{"path", base::path_to_utf8(path)},
          {"device", info.st_dev},
          {"file", info.st_ino},
          {"size", info.st_size},
          {"modified", {static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec}}};
}

std::vector<std::string> unmoved_paths(const fs::path& list) {
  std::vector<std::string> paths;
  for (const auto& entry : nlohmann::json::parse(testing_support::read_file(list))) paths.push_back(entry.at("path"));
  return paths;
}

// When the list of printed files not yet moved cannot be replaced for a while (another program holds it),
// the failure is recorded once and the save is tried again until it succeeds, so a restart knows the files.
TEST_F(WindowsCaptureTest, UnmovedListThatCannotBeSavedIsSavedLaterAndTheFailureRecordedOnce) {
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  const fs::path list = shared_.data_dir / "spool-unmoved.json";
  fs::create_directories(spool);
  const std::string first = "^XA^FO1,1^BCN^FDFIRST^FS^XZ";
  const std::string second = "^XA^FO1,1^BCN^FDSECOND^FS^XZ";
  testing_support::write_file(spool / "first.zpl", first);
  HeldFile first_scanned(spool / "first.zpl", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(first_scanned.valid());
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_TRUE(app_->wait_for(1));
  for (int i = 0; i < 100 && !fs::exists(list); ++i) std::this_thread::sleep_for(50ms);

  HeldFile reader(list, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.valid());
  testing_support::write_file(spool / "second.zpl", second);
  HeldFile second_scanned(spool / "second.zpl", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(second_scanned.valid());
  ASSERT_TRUE(app_->wait_for(3));  // the second job and the failed save
  // Passes go by while the list is still held.
  testing_support::write_file(spool / "third.zpl", "^XA^FO1,1^BCN^FDTHIRD^FS^XZ");
  ASSERT_TRUE(app_->wait_for(4));
  reader.release();
  bool saved = false;
  for (int i = 0; i < 200 && !saved; ++i) {
    std::this_thread::sleep_for(50ms);
    saved = unmoved_paths(list).size() == 2;
  }
  std::move(*runtime).stop();
  EXPECT_TRUE(saved);

  auto recorded = jobs();
  ASSERT_EQ(recorded.size(), 4u);
  auto failures = std::count_if(recorded.begin(), recorded.end(), [](const auto& j) { return j.bytes == 0; });
  EXPECT_EQ(failures, 1);
  const auto& failure = recorded[2];
  EXPECT_EQ(failure.source, "spool-folder");
  EXPECT_EQ(failure.label, base::path_to_utf8(list));
  // Replacing a file that another program holds without sharing deletion is refused one of these ways.
  auto saying = [](DWORD code) {
    return "the list of printed spool files not yet moved could not be saved: " +
           base::Error::from_code(std::error_code(static_cast<int>(code), std::system_category())).full();
  };
  EXPECT_TRUE(failure.error == saying(ERROR_ACCESS_DENIED) || failure.error == saying(ERROR_SHARING_VIOLATION))
      << failure.error.value_or("");
  EXPECT_FALSE(failure.forwarded);

  restart_program(shared_.data_dir, settings_.spool_dir, printer.address());
  EXPECT_EQ(printer.connections(), 3);
  EXPECT_EQ(printer.received(), first + second + "^XA^FO1,1^BCN^FDTHIRD^FS^XZ");
}

// A list far larger than the settings are allowed to be: every file it names stays printed once, and the
// entries of files that are gone leave it, in the watched folder and in one no longer watched.
TEST_F(WindowsCaptureTest, LargeUnmovedListKeepsItsFilesAndDropsTheGoneOnes) {
  // A data folder of a name no other case here had: the list of one is read once in a process.
  auto loaded = state::SharedState::load(dir_.path() / "data-with-a-large-list");
  ASSERT_TRUE(loaded) << loaded.error().full();
  shared_ = std::move(*loaded);
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  const fs::path elsewhere = dir_.path() / "old-spool";
  const fs::path list = shared_.data_dir / "spool-unmoved.json";
  fs::create_directories(spool);
  fs::create_directories(elsewhere);
  nlohmann::json entries = nlohmann::json::array();
  std::vector<fs::path> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(spool / fmt::format("kept-{}.zpl", i));
    testing_support::write_file(kept.back(), fmt::format("^XA^FO1,1^BCN^FDKEPT{}^FS^XZ", i));
    entries.push_back(unmoved_entry(kept.back()));
  }
  testing_support::write_file(elsewhere / "still-there.zpl", "^XA^XZ");
  entries.push_back(unmoved_entry(elsewhere / "still-there.zpl"));
  entries.push_back(unmoved_entry(elsewhere / "gone.zpl"));
  constexpr int total = 125'000;
  while (entries.size() < total) {
    entries.push_back(unmoved_entry(spool / fmt::format("printed-label-of-a-past-shift-{:06}.zpl", entries.size())));
  }
  std::string text = entries.dump();
  ASSERT_GT(text.size(), std::size_t{1} << 24);
  testing_support::write_file(list, text);
  // Older than the settle age, so nothing but the list keeps them from being printed.
  std::this_thread::sleep_for(2 * profile_.timings.spool_settle_age);

  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  const std::string next = "^XA^FO1,1^BCN^FDNEXT^FS^XZ";
  testing_support::write_file(spool / "next.zpl", next);
  ASSERT_TRUE(app_->wait_for(1, 60s));
  for (int i = 0; i < 200 && !files_in(spool).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::move(*runtime).stop();

  EXPECT_TRUE(files_in(spool).empty());
  EXPECT_EQ(files_in(spool / "processed").size(), 4u);
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].label, "next.zpl");
  EXPECT_EQ(printer.received(), next);
  EXPECT_EQ(unmoved_paths(list), std::vector<std::string>{base::path_to_utf8(elsewhere / "still-there.zpl")});
}

// A label program that writes its next label under the same name while the last one still goes to a
// slow printer is not refused, and both labels are printed once each, whole.
TEST_F(WindowsCaptureTest, LabelWrittenAgainWhileTheLastIsForwardedIsNotRefused) {
  SlowPrinter printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  fs::create_directories(spool);
  // Far more than the printer's connection and the buffers between take before it accepts.
  const std::string last = "^XA^FO1,1^BCN^FDLAST^FS" + std::string(32 * 1024 * 1024, ' ') + "^XZ";
  const std::string next = "^XA^FO1,1^BCN^FDNEXT^FS^XZ";
  testing_support::write_file(spool / "label.zpl", last);
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_TRUE(printer.wait_for_caller(10s));

  DWORD refusal = 0;
  bool written = false;
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (!written && std::chrono::steady_clock::now() < until) {
    HeldFile writer(spool / "label.zpl", GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (writer.valid()) {
      written = writer.write(next);
    } else {
      refusal = GetLastError();
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(written) << "refused with " << refusal;
  printer.accept_now();
  ASSERT_TRUE(printer.wait_for_bytes(last.size() + (written ? next.size() : 0), 30s));
  ASSERT_TRUE(app_->wait_for(written ? 2 : 1, 30s));
  for (int i = 0; i < 100 && !files_in(spool).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);  // passes enough to show a second take-up
  std::move(*runtime).stop();
  std::string received = printer.received();
  EXPECT_TRUE(received == last + next) << received.size() << " bytes, ending " << received.substr(last.size() - 3);
  EXPECT_EQ(printer.connections(), 2);
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_TRUE(files_in(spool).empty());
}

// Not a test, a measure: how long a new label waits to be recorded beside printed files that another
// program holds against deletion (and so stay listed), none or 400 of them.
TEST_F(WindowsCaptureTest, DISABLED_TakeUpBesideManyUnmovableFiles) {
  settings_.mode = model::CaptureMode::SpoolFolder;
  for (int held : {0, 400}) {
    auto shared = state::SharedState::load(dir_.path() / fmt::format("data-{}", held));
    ASSERT_TRUE(shared);
    const fs::path spool = dir_.path() / fmt::format("spool-{}", held);
    fs::create_directories(spool);
    std::vector<std::unique_ptr<HeldFile>> scanners;
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < held; ++i) {
      const fs::path file = spool / fmt::format("held-{:03}.zpl", i);
      testing_support::write_file(file, "^XA^FO1,1^BCN^FDHELD^FS^XZ");
      entries.push_back(unmoved_entry(file));
      scanners.push_back(std::make_unique<HeldFile>(file, GENERIC_READ, FILE_SHARE_READ));
    }
    testing_support::write_file(shared->data_dir / "spool-unmoved.json", entries.dump());
    settings_.spool_dir = base::path_to_utf8(spool);
    auto app = std::make_shared<testing_support::RecordingAppHandle>();
    auto runtime = capture::start(settings_, *shared, app, profile_);
    ASSERT_TRUE(runtime);
    std::vector<double> waits;
    for (int i = 0; i < 10; ++i) {
      auto written = std::chrono::steady_clock::now();
      testing_support::write_file(spool / fmt::format("new-{}.zpl", i), "^XA^FO1,1^BCN^FDNEW^FS^XZ");
      ASSERT_TRUE(app->wait_for(static_cast<std::size_t>(i) + 1, 120s));
      waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
    }
    std::move(*runtime).stop();
    std::ranges::sort(waits);
    std::printf("%d held files: new label recorded after %.3f s median, %.3f s at most (settle age %lld ms)\n", held,
                waits[waits.size() / 2], waits.back(),
                static_cast<long long>(profile_.timings.spool_settle_age.count()));
  }
}

// A file the last program was printing when it was killed is recorded for a person to check and moved,
// never printed again; its note names the file by its volume, file index, size and write time.
TEST_F(WindowsCaptureTest, SpoolFileLeftPrintingByAKilledProgramIsNotPrintedAgain) {
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  fs::create_directories(spool);
  testing_support::write_file(spool / L"gedr\u00FCckt.zpl", "^XA^FO1,1^BCN^FDLEFT1^FS^XZ");
  capture::windows_files::FileInfo info;
  ASSERT_EQ(capture::windows_files::stat_path(spool / L"gedr\u00FCckt.zpl", info), 0);
  nlohmann::json note = {{{"path", base::path_to_utf8(spool / L"gedr\u00FCckt.zpl")},
                          {"device", info.st_dev},
                          {"file", info.st_ino},
                          {"size", info.st_size},
                          {"modified", {static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec}}}};
  testing_support::write_file(shared_.data_dir / "spool-printing.json", note.dump());

  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  ASSERT_TRUE(app_->wait_for(1));
  testing_support::write_file(spool / "next.zpl", "^XA^XZ");
  ASSERT_TRUE(app_->wait_for(2));
  ASSERT_TRUE(printer.wait_for_connection_end(1));
  std::move(*runtime).stop();
  ASSERT_EQ(jobs().size(), 2u);
  EXPECT_EQ(jobs()[0].label, "gedr\u00FCckt.zpl");
  EXPECT_FALSE(jobs()[0].forwarded);
  EXPECT_TRUE(jobs()[0].error.value_or("").ends_with("check the printer before printing it again"))
      << jobs()[0].error.value_or("");
  EXPECT_EQ(jobs()[0].barcodes.at(0).value, "LEFT1");
  EXPECT_EQ(printer.received(), "^XA^XZ");
  EXPECT_TRUE(files_in(spool).empty());
  EXPECT_EQ(files_in(spool / "processed").size(), 2u);
  EXPECT_FALSE(fs::exists(shared_.data_dir / "spool-printing.json"));
}

// The Unix path that wine gives a Windows path: some spellings of a folder are made from the Unix side.
std::string unix_path(const fs::path& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* text = to_unix(path.c_str());
  if (text == nullptr) return {};
  std::string unix(text);
  HeapFree(GetProcessHeap(), 0, text);
  return unix;
}

// Runs a command on the Unix side: wine starts a Unix program as it is.
void unix_shell(const std::string& command) {
  std::wstring line = L"/bin/sh -c \"" + base::path_from_utf8(command).native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      << command;
  WaitForSingleObject(process.hProcess, 30'000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// One folder under the names a station gives it. Wine makes a drive letter, a share and a link as Unix
// links in its prefix (its DefineDosDevice and CreateSymbolicLink leave paths through them unresolved).
// It reports a file's volume serial number by the drive letter nearest the file, from a view of the drive
// letters that each process renews once a second: all the names are made, and that second has passed,
// before a file in the folder is first looked at, and they stay until the end.
class FolderSpellings {
 public:
  explicit FolderSpellings(const fs::path& folder) : folder_(folder) {
    const char* prefix = std::getenv("QP_WINEPREFIX");
    if (prefix == nullptr || !folder.native().starts_with(L"C:\\")) return;
    const std::string devices = std::string(prefix) + "/dosdevices";
    const std::string target = unix_path(folder);
    DWORD drives = GetLogicalDrives();
    for (char letter = 'Q'; letter <= 'Y' && letter_ == 0; ++letter) {
      if ((drives & (1u << (letter - 'A'))) == 0) letter_ = letter;
    }
    share_ = fmt::format("labels-{}", GetCurrentProcessId());
    letter_link_ = fmt::format("{}/{}:", devices, static_cast<char>(letter_ - 'A' + 'a'));
    share_link_ = fmt::format("{}/unc/localhost/{}", devices, share_);
    linked_ = folder.parent_path() / (folder.filename().native() + L"-linked");
    linked_unix_ = unix_path(folder.parent_path()) + "/" + base::path_to_utf8(linked_.filename());
    unix_shell(
        fmt::format("mkdir -p '{0}/unc/localhost' && ( [ -e '{0}/unc/localhost/c$' ] || ln -s ../../c: "
                    "'{0}/unc/localhost/c$' ) && ln -sfn '{1}' '{2}' && ln -sfn '{1}' '{3}' && ln -sfn '{1}' '{4}'",
                    devices, target, letter_link_, share_link_, linked_unix_));
    std::this_thread::sleep_for(1500ms);
  }
  ~FolderSpellings() {
    if (letter_link_.empty()) return;
    // The folder goes first: wine would remove its files through the link, and, once its drive letter is
    // gone, spins on removing it.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    unix_shell(fmt::format("rm -f '{}' '{}' '{}'", letter_link_, share_link_, linked_unix_));
    std::this_thread::sleep_for(1500ms);  // so that the cases after see serial numbers without the letter
  }
  FolderSpellings(const FolderSpellings&) = delete;
  FolderSpellings& operator=(const FolderSpellings&) = delete;

  struct Spelling {
    std::string what;
    fs::path folder;
  };
  // Each spelling wine can make, as pairs: the folder as a first start names it, then as a later one does.
  std::vector<std::pair<Spelling, Spelling>> pairs() const {
    const std::wstring whole = folder_.native();
    std::wstring short_form(1024, L'\0');
    short_form.resize(GetShortPathNameW(whole.c_str(), short_form.data(), 1024));
    const std::wstring rest = whole.substr(3);  // after "C:\"
    Spelling plain{"long names", folder_};
    Spelling eight_three{"8.3 short names", short_form};
    Spelling letter{"a subst drive letter", std::wstring{static_cast<wchar_t>(letter_), L':', L'\\'}};
    return {
        {plain, eight_three},
        {eight_three, plain},
        {plain, {"\\\\localhost\\c$\\...", L"\\\\localhost\\c$\\" + rest}},
        {plain, {"\\\\?\\UNC\\localhost\\c$\\...", L"\\\\?\\UNC\\localhost\\c$\\" + rest}},
        {plain, {"\\\\?\\C:\\...", L"\\\\?\\" + whole}},
        {plain, letter},
        {{"a mapped drive letter", letter.folder},
         {"its share's UNC path", L"\\\\localhost\\" + base::path_from_utf8(share_).native()}},
        {plain, {"a folder link", linked_}},
        {plain, {"other letter case", other_case(whole)}},
    };
  }
  bool made() const { return letter_ != 0; }

  static std::wstring other_case(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::iswupper(c) ? std::towlower(c) : std::towupper(c));
    return text;
  }

 private:
  fs::path folder_;
  char letter_ = 0;
  std::string share_;
  std::string letter_link_;
  std::string share_link_;
  fs::path linked_;
  std::string linked_unix_;
};

// A printed file that a scanner holds against deletion is forwarded once in all, whichever spelling of its
// folder the first start and the later ones use, in this process and in a program started afresh.
TEST_F(WindowsCaptureTest, HeldFileIsForwardedOnceWhateverTheFolderIsCalled) {
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool = dir_.path() / "spool-folder-of-the-station";
  fs::create_directories(spool);
  FolderSpellings spellings(spool);
  ASSERT_TRUE(spellings.made());
  std::vector<std::unique_ptr<HeldFile>> scanners;
  int sent = 0;
  int case_number = 0;
  for (const auto& [first, then] : spellings.pairs()) {
    ASSERT_NE(GetFileAttributesW(then.folder.c_str()), INVALID_FILE_ATTRIBUTES) << then.what;
    const std::string name = fmt::format("held-{}.zpl", case_number++);
    testing_support::write_file(spool / name, fmt::format("^XA^FO1,1^BCN^FD{}^FS^XZ", name));
    scanners.push_back(std::make_unique<HeldFile>(spool / name, GENERIC_READ, FILE_SHARE_READ));
    ASSERT_TRUE(scanners.back()->valid());
    std::size_t before = app_->events().size();
    settings_.spool_dir = base::path_to_utf8(first.folder);
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << first.what << ": " << runtime.error().full();
    ASSERT_TRUE(app_->wait_for(before + 1)) << first.what;
    ASSERT_TRUE(printer.wait_for_connection_end(++sent)) << first.what;
    std::move(*runtime).stop();

    settings_.spool_dir = base::path_to_utf8(then.folder);
    runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << then.what << ": " << runtime.error().full();
    std::this_thread::sleep_for(400ms);
    std::move(*runtime).stop();
    EXPECT_EQ(printer.connections(), sent) << first.what << ", then " << then.what;
    restart_program(shared_.data_dir, settings_.spool_dir, printer.address());
    EXPECT_EQ(printer.connections(), sent) << first.what << ", then " << then.what << " in a new program";
    sent = printer.connections();
  }

  scanners.clear();
  settings_.spool_dir = base::path_to_utf8(spool);
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  for (int i = 0; i < 200 && !files_in(spool).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::move(*runtime).stop();
  EXPECT_TRUE(files_in(spool).empty());
  EXPECT_EQ(files_in(spool / "processed").size(), static_cast<std::size_t>(case_number));
  EXPECT_EQ(printer.connections(), case_number);
}

// Two files whose names differ only in case, in a folder that tells them apart (made from the Unix side, as
// from WSL), both held against deletion: each is printed once, however many passes go by.
TEST_F(WindowsCaptureTest, HeldFilesWhoseNamesDifferInCaseArePrintedOnceEach) {
  Sink printer;
  settings_.forward_addr = printer.address();
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool(settings_.spool_dir);
  fs::create_directories(spool);
  const std::string lower = "^XA^FO1,1^BCN^FDLOWER^FS^XZ";
  const std::string upper = "^XA^FO1,1^BCN^FDUPPER-CASE^FS^XZ";
  unix_shell(fmt::format("printf '{}' > '{}/label.zpl' && printf '{}' > '{}/LABEL.zpl'", lower, unix_path(spool), upper,
                         unix_path(spool)));
  ASSERT_EQ(files_in(spool).size(), 2u);
  HeldFile lower_scanned(spool / "label.zpl", GENERIC_READ, FILE_SHARE_READ);
  HeldFile upper_scanned(spool / "LABEL.zpl", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(lower_scanned.valid());
  ASSERT_TRUE(upper_scanned.valid());
  std::this_thread::sleep_for(2 * profile_.timings.spool_settle_age);

  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  std::this_thread::sleep_for(5s);
  std::move(*runtime).stop();
  EXPECT_EQ(printer.connections(), 2);
  std::string received = printer.received();
  EXPECT_TRUE(received == lower + upper || received == upper + lower)
      << received.size() << " bytes: " << received.substr(0, 200);
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_EQ(files_in(spool).size(), 2u);
}

// The program once more in a process of its own, printing its folder until it is killed.
struct RunningProgram {
  PROCESS_INFORMATION process{};
  RunningProgram(const fs::path& data, const fs::path& spool, const std::string& printer) {
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(self) +
                        L"\" --gtest_also_run_disabled_tests --gtest_filter=WindowsCaptureRestart.DISABLED_RunOnce";
    const std::pair<const wchar_t*, std::string> settings[] = {{L"QP_RESTART_DATA", base::path_to_utf8(data)},
                                                               {L"QP_RESTART_SPOOL", base::path_to_utf8(spool)},
                                                               {L"QP_RESTART_PRINTER", printer},
                                                               {L"QP_RESTART_RUN_MS", "120000"}};
    for (const auto& [name, value] : settings) SetEnvironmentVariableW(name, base::path_from_utf8(value).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    for (const auto& [name, value] : settings) SetEnvironmentVariableW(name, nullptr);
  }
  ~RunningProgram() {
    if (process.hProcess == nullptr) return;
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 30'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  bool running() const { return process.hProcess != nullptr; }
};

// A program killed while it forwards a file leaves the file noted as printing; a start that names the
// folder another way records it as perhaps printed, does not send it again, and drops the note.
TEST_F(WindowsCaptureTest, FileLeftPrintingIsKnownToAStartThatSpellsTheFolderOtherwise) {
  settings_.mode = model::CaptureMode::SpoolFolder;
  const fs::path spool = dir_.path() / "spool-folder-of-the-station";
  fs::create_directories(spool);
  FolderSpellings spellings(spool);
  ASSERT_TRUE(spellings.made());
  const fs::path note = shared_.data_dir / "spool-printing.json";
  const std::string job = "^XA^FO1,1^BCN^FDKILLED^FS" + std::string(32 * 1024 * 1024, ' ') + "^XZ";
  int case_number = 0;
  for (const auto& [first, then] : spellings.pairs()) {
    if (first.what != "long names" || then.what.starts_with("\\\\?") || then.what == "a folder link") continue;
    StalledPrinter printer;  // takes the connection and then no more than the buffers hold
    const std::string name = fmt::format("killed-{}.zpl", case_number++);
    testing_support::write_file(spool / name, job);
    std::size_t before = app_->events().size();
    {
      RunningProgram program(shared_.data_dir, first.folder, printer.address());
      ASSERT_TRUE(program.running());
      for (int i = 0; i < 600 && (printer.connections() == 0 || !fs::exists(note)); ++i)
        std::this_thread::sleep_for(50ms);
      ASSERT_EQ(printer.connections(), 1) << then.what;
      ASSERT_TRUE(fs::exists(note)) << then.what;
    }  // killed mid-forward

    settings_.forward_addr = printer.address();
    settings_.spool_dir = base::path_to_utf8(then.folder);
    auto runtime = capture::start(settings_, shared_, app_, profile_);
    ASSERT_TRUE(runtime) << then.what << ": " << runtime.error().full();
    bool recorded = app_->wait_for(before + 1, 5s);
    std::this_thread::sleep_for(300ms);
    std::move(*runtime).stop();
    EXPECT_TRUE(recorded) << then.what;
    EXPECT_EQ(printer.connections(), 1) << then.what;
    auto all = jobs();
    ASSERT_EQ(all.size(), before + 1) << then.what;
    EXPECT_EQ(all.back().label, name) << then.what;
    EXPECT_FALSE(all.back().forwarded) << then.what;
    EXPECT_TRUE(all.back().error.value_or("").ends_with("check the printer before printing it again"))
        << then.what << ": " << all.back().error.value_or("");
    EXPECT_FALSE(fs::exists(note)) << then.what;
    EXPECT_FALSE(fs::exists(spool / name)) << then.what;
  }
  EXPECT_EQ(case_number, 4);
}

// A spool folder whose path is longer than the runtime's directory reader takes.
TEST_F(WindowsCaptureTest, SpoolFolderBeyondMaxPathTakesUpFiles) {
  constexpr std::size_t length = 270;
  std::wstring spool = fs::absolute(dir_.path()).wstring();
  while (spool.size() < length) {
    std::size_t room = length - spool.size() - 1;
    spool += L"\\" + std::wstring(std::min<std::size_t>(room, 60), L'd');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + spool).c_str(), nullptr)) << GetLastError();
  }
  ASSERT_EQ(spool.size(), length);
  settings_.spool_dir = base::path_to_utf8(spool);
  settings_.mode = model::CaptureMode::SpoolFolder;
  auto runtime = capture::start(settings_, shared_, app_, profile_);
  ASSERT_TRUE(runtime) << runtime.error().full();
  {
    HeldFile file(L"\\\\?\\" + spool + L"\\long.zpl", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(file.write("^XA^FO1,1^BCN^FDLONG^FS^XZ"));
  }
  ASSERT_TRUE(app_->wait_for(1));
  std::move(*runtime).stop();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].label, "long.zpl");
  EXPECT_EQ(jobs()[0].error, std::nullopt);
  EXPECT_EQ(jobs()[0].barcodes.at(0).value, "LONG");
  EXPECT_EQ(GetFileAttributesW((L"\\\\?\\" + spool + L"\\long.zpl").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsCaptureTest, AcceptedConnectionStartsInTheListenersMode) {
  base::Socket listener = testing_support::listen_loopback();
  ASSERT_TRUE(listener.set_nonblocking(true));
  base::Socket first = connect_to(testing_support::port_of(listener));
  base::Socket second = connect_to(testing_support::port_of(listener));
  ASSERT_TRUE(listener.wait_readable(5s));
  auto inherited = listener.accept(true);
  ASSERT_TRUE(inherited) << inherited.error().full();
  char byte;
  auto got = inherited->socket.read({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is_would_block(got.error()));  // at once: nothing sent yet

  ASSERT_TRUE(listener.wait_readable(5s));
  auto blocking = listener.accept(false);
  ASSERT_TRUE(blocking);
  ASSERT_TRUE(blocking->socket.set_read_timeout(200ms));
  auto started = std::chrono::steady_clock::now();
  got = blocking->socket.read({&byte, 1});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is_would_block(got.error()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);  // it waited for the time-out
}

}  // namespace
