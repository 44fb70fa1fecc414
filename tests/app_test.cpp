/*
 * Exercises the application's command layer, its data-folder claim, and its behaviour when the
 * data folder runs out of space. AppCommands opens a state in a temporary folder with the printing
 * scheduler, sign-in issuer and API pointed at places nothing answers, and call turns each
 * dispatch into comparable text. AppOnAFullDisk mounts a 256 KiB tmpfs as the data folder so tests
 * can fill and free it, and it skips when mounting is not permitted. The AppSetup tests drive
 * claim_data_folder and setup directly, using the flock override to imitate file systems without
 * locks.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/model.h"
#include "printers_support.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"

namespace {

namespace fs = std::filesystem;
using printers_testing::ScopedEnv;
using printers_testing::StandIns;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::connect_to;
using testing_support::free_port;
using testing_support::read_file;
using testing_support::Sink;
using testing_support::TempDir;

// A file system without locks cannot be made here: flock(2) fails as on one while this is set.
std::atomic<int> forced_flock_error{0};

}  // namespace

// Defined in the test binary so the program's flock calls resolve to it. With forced_flock_error
// at zero it forwards to the real system call; otherwise it fails with that errno.
extern "C" int flock(int fd, int operation) noexcept {
  if (const int failure = forced_flock_error.load(); failure != 0) {
    errno = failure;
    return -1;
  }
  // Calls the kernel directly, since calling flock here would recurse into this function.
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace {

// As in the program: a write to a closed pipe or socket fails instead of ending the process.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A single complete label; capture tests send it and expect the same bytes at the printer.
constexpr std::string_view one_barcode = "^XA^FO50,50^BCN,100^FDPKG-0001^FS^XZ";

// A variable removed for one scope and put back afterwards.
class UnsetEnv {
 public:
  // Saves the current value, if there is one, before unsetting, so the destructor can restore it.
  explicit UnsetEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  // A variable that was unset before stays unset.
  ~UnsetEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  }
  UnsetEnv(const UnsetEnv&) = delete;
  UnsetEnv& operator=(const UnsetEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The application as the set-up step leaves it, in a temp data directory, with no scheduler and no identity
// server within reach, and a RAW port of its own.
class AppCommands : public testing::Test {
 protected:
  // Checks the SIGPIPE setting before any socket is used, then builds the state in dir_/data.
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    open_state(dir_.path() / "data");
  }

  // Loads the state from data, swaps in the test's own places, then gives the listener, issuer and
  // API fresh local ports.
  void open_state(const fs::path& data) {
    auto shared = state::SharedState::load(data);
    ASSERT_TRUE(shared) << shared.error().full();
    state_ = std::make_unique<app::AppState>(std::move(*shared));
    use_own_places();

    auto config = state_->shared.config->lock();
    config->listen_addr = "127.0.0.1:" + std::to_string(free_port());
    // The issuer and API URLs name ports nothing here listens on, so sign-in and sync requests
    // fail the same way on each run.
    config->issuer = "http://127.0.0.1:" + std::to_string(free_port()) + "/realms/dev";
    config->api_base_url = "http://127.0.0.1:" + std::to_string(free_port());
  }

  // No system place is touched: every one is a folder of the test's own.
  void use_own_places() {
    // Starts from the Linux profile and overrides the spool, PPD and temp places, so no test reads
    // or writes the system's own.
    state_->capture_profile = capture::CaptureProfile::linux_profile();
    state_->capture_profile.places.cups_capture_spool = dir_.path() / "no-cups-spool";
    state_->capture_profile.places.cups_ppd_dir = dir_.path() / "no-ppd";
    state_->capture_profile.places.temp_dir = dir_.path();
  }

  // A command's answer as text: its JSON value, or "error: " and its error text.
  std::string call(std::string_view command, std::string_view args = "{}") {
    // dispatch's outer result is empty for an unknown command name, and the inner one holds either
    // the JSON text or the error text. call maps these to "not a command", the JSON, or "error: "
    // plus the text.
    auto reply = app::dispatch(*state_, command, args, handle_);
    if (!reply) return "not a command";
    return *reply ? **reply : "error: " + reply->error();
  }

  // A copy taken under the lock, so later commands cannot change it behind the test.
  model::AppConfig config() { return state_->shared.config->lock()->clone(); }
  std::string config_file() { return read_file(dir_.path() / "data" / "config.json"); }
  // Wraps a configuration as the {"config": ...} argument object that save_config takes.
  std::string config_args(const model::AppConfig& config) {
    return R"({"config":)" + model::to_json(config, model::Layout::Compact) + "}";
  }
  // Reads the port from the text after the last ':' of the listen address.
  std::uint16_t listen_port() {
    std::string address = config().listen_addr;
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  TempDir dir_;
  std::unique_ptr<app::AppState> state_;
  // The same recorder is kept twice: recorder_ to read back emitted events, and handle_ as the
  // handle dispatch receives.
  std::shared_ptr<testing_support::RecordingAppHandle> recorder_ =
      std::make_shared<testing_support::RecordingAppHandle>();
  capture::AppHandlePtr handle_ = recorder_;
  // Points the scheduler at a socket path that does not exist, so scheduler queries fail the same
  // way on every machine.
  ScopedEnv no_scheduler_{"CUPS_SERVER", "/nonexistent/qp-cups.sock"};
};

// Runs every command once against the fresh state and compares the whole reply text.
TEST_F(AppCommands, EveryCommandAnswersWithItsValueOrItsErrorText) {
  StandIns tools;
  tools.add_exiting("pkexec", 1);  // no administrator approval here
  model::AppConfig saved = config();
  saved.mode = model::CaptureMode::Both;
  saved.station_id = "Packing 3";
  // config_json is taken before save_config runs, and the get_config case comes first in the
  // table, so that case must still see the starting settings.
  const std::string config_json = model::to_json(config(), model::Layout::Compact);
  const std::string saved_json = model::to_json(saved, model::Layout::Compact);

  struct Case {
    std::string command;
    std::string args;
    std::string reply;
  };
  // The cases run in order and depend on it. get_status after save_config reports mode both, and
  // the sync case assumes nothing is pending yet.
  const std::vector<Case> cases = {
      {"get_config", "{}", config_json},
      {"save_config", config_args(saved), saved_json},
      {"get_status", "{}", R"({"running":false,"mode":"both","pending":0,"jobs":0})"},
      {"recent_jobs", "{}", "[]"},
      {"start_capture", "{}", "null"},
      {"stop_capture", "{}", "null"},
      {"sync_pending", "{}", R"({"synced":0,"pending":0})"},
      {"begin_login", "{}", "error: request Keycloak device code"},
      {"poll_login", "{}", "error: no device login is active"},
      {"list_system_printers", "{}", "error: CUPS printer query failed: lpstat: Scheduler is not running."},
      {"install_virtual_printer", R"({"targetPrinter":"Office","other":1})",
       "error: CUPS printer query failed: lpstat: Scheduler is not running."},
      // An empty name is the printer module's to refuse, not the dispatcher's.
      {"install_virtual_printer", R"({"targetPrinter":""})", "error: choose the physical printer to forward to first"},
      {"remove_virtual_printer", "{}", "error: removing Quorvel Print from CUPS failed"},
      {"get_virtual_printer_status", "{}", "error: CUPS printer query failed: lpstat: Scheduler is not running."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.reply) << c.command;
  }
  // After the whole table the configuration is the one save_config stored.
  EXPECT_EQ(config(), saved);

  // A queued scan needs a signed-in station before it can be sent.
  state_->shared.queue_scan("PKG-1", "code128", "raw-proxy", "job", "label");
  // queue_scan adds one pending scan, so sync_pending now has something to send and fails for lack
  // of sign-in instead of reporting zero synced.
  EXPECT_EQ(call("sync_pending"), "error: not signed in to Quorvel");
}

// Command names must match byte for byte: other cases, surrounding whitespace, a different
// separator and prefixed forms are all refused.
TEST_F(AppCommands, OnlyExactNamesAreCommands) {
  for (const char* name : {"Get_config", "GET_STATUS", "start_Capture", "get_config ", " get_config", "get_config\n",
                           "", "getconfig", "get-config", "plugin:app|version", "app|version"}) {
    EXPECT_FALSE(app::dispatch(*state_, name, "{}", handle_).has_value()) << name;
  }
  // An 11-byte name ending in NUL; a lookup that stopped at the first NUL would take it for
  // get_config.
  std::string with_nul("get_config\0", 11);
  EXPECT_FALSE(app::dispatch(*state_, with_nul, "{}", handle_).has_value());
}

TEST_F(AppCommands, ArgumentErrorsChangeNothingAndRunNoTool) {
  StandIns tools;
  tools.add_exiting("lpstat", 0);
  const model::AppConfig before = config();
  const std::string file_before = config_file();
  model::AppConfig changed = before;
  changed.station_id = "Changed";

  // One million nested '[' characters, far past the reader's recursion limit.
  std::string deep(1'000'000, '[');
  // A valid new configuration in arguments that are not valid as a whole.
  std::string unclosed = R"({"config":)" + model::to_json(changed, model::Layout::Compact);
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Missing, null, wrongly cased or non-object arguments all report the missing config key. Only a
  // present config of the wrong shape gets a type or field error.
  const std::vector<Case> cases = {
      {"save_config", "{}",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", "",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", "null",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", "[]",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", R"({"Config":{}})",
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {"save_config", R"({"config":null})",
       "invalid args `config` for command `save_config`: invalid type: null, expected struct AppConfig"},
      {"save_config", R"({"config":{"mode":"raw-proxy"}})",
       "invalid args `config` for command `save_config`: missing field `listenAddr`"},
      {"save_config", R"({"config":{"mode":"fast"}})",
       "invalid args `config` for command `save_config`: unknown variant `fast`, expected one of `raw-proxy`, "
       "`spool-folder`, `both`"},
      {"save_config", R"({"config":)" + deep + "}",
       "invalid args `config` for command `save_config`: recursion limit exceeded"},
      {"save_config", R"({"config":{"x":)" + deep + "}}",
       "invalid args `config` for command `save_config`: recursion limit exceeded"},
      {"save_config", unclosed, "invalid args `config` for command `save_config`: EOF while parsing an object"},
      {"install_virtual_printer", "{}",
       "invalid args `targetPrinter` for command `install_virtual_printer`: command install_virtual_printer missing "
       "required key targetPrinter"},
      {"install_virtual_printer", R"({"targetPrinter":5})",
       "invalid args `targetPrinter` for command `install_virtual_printer`: invalid type: integer `5`, expected a "
       "string"},
      {"install_virtual_printer", R"({"targetPrinter":null})",
       "invalid args `targetPrinter` for command `install_virtual_printer`: invalid type: null, expected a string"},
      {"install_virtual_printer", R"({"targetPrinter":["Office"]})",
       "invalid args `targetPrinter` for command `install_virtual_printer`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    // StartsWith allows further detail after the expected text. Only the first 80 characters of
    // the arguments go into a failure message, because some cases are a megabyte long.
    EXPECT_THAT(call(c.command, c.args), StartsWith("error: " + c.error)) << c.args.substr(0, 80);
  }
  EXPECT_EQ(config(), before);
  EXPECT_EQ(config_file(), file_before);
  EXPECT_EQ(tools.calls(), "");
}

// save_config succeeds and stores the settings for each spool folder, creating the folder when it
// can; whether it exists afterwards is checked separately.
TEST_F(AppCommands, SaveConfigStoresTheSettingsAsGivenWhateverBecomesOfTheSpoolFolder) {
  testing_support::write_file(dir_.path() / "file", "x");
  struct Case {
    std::string spool_dir;
    bool created;
  };
  // A fresh nested path is created, an empty path names no folder, and a path beneath a regular
  // file cannot be created, yet all three saves succeed.
  for (const auto& c : std::vector<Case>{
           {(dir_.path() / "new" / "spool").string(), true},
           {"", false},
           {(dir_.path() / "file" / "spool").string(), false},
       }) {
    model::AppConfig saved = config();
    saved.spool_dir = c.spool_dir;
    EXPECT_EQ(call("save_config", config_args(saved)), model::to_json(saved, model::Layout::Compact));
    EXPECT_EQ(config(), saved);
    EXPECT_EQ(model::app_config_from_text(config_file()), saved);
    // For the empty path the left side is false without touching the file system, which matches
    // created being false.
    EXPECT_EQ(!c.spool_dir.empty() && fs::is_directory(c.spool_dir), c.created) << c.spool_dir;
  }
}

TEST_F(AppCommands, SaveConfigThatCannotBeWrittenKeepsTheNewSettingsInMemory) {
  // Putting a regular file where the data folder was makes writing config.json fail with ENOTDIR.
  fs::rename(dir_.path() / "data", dir_.path() / "moved");
  testing_support::write_file(dir_.path() / "data", "not a folder");
  model::AppConfig saved = config();
  saved.station_id = "Packing 4";
  // The reply carries only the outermost text of that error, while the settings still take effect
  // in memory.
  EXPECT_EQ(call("save_config", config_args(saved)), "error: " + base::Error::from_errno(ENOTDIR).outermost());
  EXPECT_EQ(config(), saved);
}

// Saving while capture runs changes the stored settings and the status. The running listener keeps
// the port, mode and forward address it started with.
TEST_F(AppCommands, CaptureKeepsTheSettingsItStartedWithUntilStoppedAndStarted) {
  Sink printer;
  model::AppConfig started = config();
  started.forward_addr = printer.address();
  ASSERT_EQ(call("save_config", config_args(started)), model::to_json(started, model::Layout::Compact));
  const std::uint16_t old_port = listen_port();

  ASSERT_EQ(call("start_capture"), "null");
  model::AppConfig changed = started;
  changed.mode = model::CaptureMode::SpoolFolder;
  changed.listen_addr = "127.0.0.1:" + std::to_string(free_port());
  changed.forward_addr = "";
  EXPECT_EQ(call("save_config", config_args(changed)), model::to_json(changed, model::Layout::Compact));
  // get_status already reports the new mode, although the listener still runs with the old
  // settings.
  EXPECT_EQ(call("get_status"), R"({"running":true,"mode":"spool-folder","pending":0,"jobs":0})");
  // A second start applies nothing: the old listener still takes jobs and forwards them to the old printer.
  EXPECT_EQ(call("start_capture"), "null");
  {
    // The sender goes out of scope at the end of this block, closing the connection before the
    // test waits.
    base::Socket sender = connect_to(old_port);
    ASSERT_TRUE(sender.write_all(one_barcode));
  }
  // One capture-job event, plus the label's bytes at the old forward address, shows the old
  // settings are still in force.
  ASSERT_TRUE(recorder_->wait_for(1));
  ASSERT_TRUE(printer.wait_for_bytes(one_barcode.size()));
  EXPECT_EQ(printer.received(), one_barcode);
  EXPECT_EQ(recorder_->events().front().name, "capture-job");
  EXPECT_THAT(call("recent_jobs"), HasSubstr(R"("value":"PKG-0001"}],)"));
  // pending counts the scan read from the label, and jobs counts its job record.
  EXPECT_EQ(call("get_status"), R"({"running":true,"mode":"spool-folder","pending":1,"jobs":1})");

  EXPECT_EQ(call("stop_capture"), "null");
  EXPECT_EQ(call("get_status"), R"({"running":false,"mode":"spool-folder","pending":1,"jobs":1})");
  // After stop, no connection to the old port succeeds within 3 seconds.
  EXPECT_FALSE(base::connect_with_timeout(*base::parse_socket_address("127.0.0.1:" + std::to_string(old_port)),
                                          std::chrono::seconds(3)));
}

// Stopping when nothing runs answers null both times and leaves the state not running.
TEST_F(AppCommands, StopWithNothingRunningAnswersAtOnce) {
  EXPECT_EQ(call("stop_capture"), "null");
  EXPECT_EQ(call("stop_capture"), "null");
  EXPECT_THAT(call("get_status"), StartsWith(R"({"running":false,)"));
}

TEST_F(AppCommands, FailedStartLeavesTheSlotEmptySoTheNextStartTriesAgain) {
  // A socket already bound to the listen address makes start fail with the bind message.
  auto occupant = base::bind_listener(config().listen_addr);
  ASSERT_TRUE(occupant);
  EXPECT_EQ(call("start_capture"), "error: bind RAW capture listener " + config().listen_addr);
  // No runtime is left behind, so the next start is not treated as a second start that applies
  // nothing.
  EXPECT_FALSE(state_->runtime.has_value());
  EXPECT_THAT(call("get_status"), StartsWith(R"({"running":false,)"));

  occupant->close();
  // Once the address is free, the same command succeeds.
  EXPECT_EQ(call("start_capture"), "null");
  EXPECT_THAT(call("get_status"), StartsWith(R"({"running":true,)"));
  EXPECT_EQ(call("stop_capture"), "null");
}

// The data folder on a small file system of its own, which a test fills up and empties again.
class AppOnAFullDisk : public AppCommands {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    fs::create_directories(data_);
    // The size=256k option caps the file system, so a small number of 4 KiB writes fill it;
    // without the right to mount, the test is skipped before any state is opened.
    if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "a small file system for the data folder needs root: mount tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
    open_state(data_);
  }
  void TearDown() override {
    // state_ is destroyed first, so whatever it does with the folder at its end happens while the
    // folder is still mounted. MNT_DETACH still detaches the mount if something keeps it busy.
    state_.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  // Takes every free block, as a disk that has filled up.
  void fill_disk() {
    // Writes 4 KiB blocks until a write fails; the failure must be ENOSPC, not some other error.
    int fd = ::open((data_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void free_disk() { fs::remove(data_ / "filler"); }

  // The scans pending.json holds; empty when it is missing or unreadable.
  std::vector<model::ScanEvent> stored_scans() {
    return model::scan_events_from_text(read_file(data_ / "pending.json")).value_or(std::vector<model::ScanEvent>{});
  }

  // Label n carries the value PKG- followed by n in four digits, so each label gives a distinct
  // scan.
  static std::string label(int number) { return fmt::format("^XA^FO50,50^BCN,100^FDPKG-{:04}^FS^XZ", number); }

  fs::path data_ = dir_.path() / "small";
  bool mounted_ = false;
};

// With the data folder full, 50 labels are still forwarded and counted, and the failed write is
// reported once. The scans reach pending.json after space is freed, without any new label to
// prompt a save.
TEST_F(AppOnAFullDisk, ScansKeptInMemoryAreSavedOnceThereIsRoomWithoutANewLabel) {
  constexpr std::size_t labels = 50;
  Sink printer;
  model::AppConfig settings = config();
  settings.forward_addr = printer.address();
  ASSERT_EQ(call("save_config", config_args(settings)), model::to_json(settings, model::Layout::Compact));
  ASSERT_EQ(call("start_capture"), "null");
  // The disk is filled after the configuration was saved and capture started, so only saves of
  // scans meet the full file system.
  fill_disk();

  std::size_t sent = 0;
  for (int number = 0; number < static_cast<int>(labels); ++number) {
    base::Socket sender = connect_to(listen_port());
    ASSERT_TRUE(sender.write_all(label(number)));
    sent += label(number).size();
  }
  // All 50 labels' bytes must reach the printer even though nothing can be saved.
  ASSERT_TRUE(printer.wait_for_bytes(sent, std::chrono::seconds(60)));
  // Each label's job, and the one record that the scans are in memory only.
  EXPECT_TRUE(recorder_->wait_for(labels + 1, std::chrono::seconds(60))) << "nothing says the scans are not saved";
  // jobs is 51: the 50 label jobs plus the one record of the failed save.
  EXPECT_EQ(call("get_status"),
            fmt::format(R"({{"running":true,"mode":"raw-proxy","pending":{},"jobs":{}}})", labels, labels + 1));
  EXPECT_TRUE(stored_scans().empty());

  free_disk();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 100 ms for up to 30 s. Nothing is sent meanwhile, so the save has to come from the
  // program on its own.
  while (stored_scans().size() < labels && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(stored_scans().size(), labels) << "not saved within 30 s of the room";
  // What is on disk matches the pending list in memory exactly.
  EXPECT_EQ(stored_scans(), *state_->shared.pending->lock());
  // A 52nd event announces the save.
  ASSERT_TRUE(recorder_->wait_for(labels + 2)) << "the save is not said";

  // Newest first: the save, the failure among the labels' jobs, each once.
  std::vector<model::JobSummary> records;
  // Keeps only records from source pending-scans; the job list is newest first, so the save comes
  // before the failure.
  for (const auto& job : *state_->shared.jobs->lock()) {
    if (job.source == "pending-scans") records.push_back(job);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, "pending.json saved again: 50 scans");
  EXPECT_EQ(records[0].error, std::nullopt);
  EXPECT_EQ(records[1].label, "pending.json");
  // The failure text names the path and the system's reason; more may follow the semicolon.
  EXPECT_THAT(records[1].error.value_or(""), StartsWith(fmt::format("could not write {}: No space left on device;",
                                                                    (data_ / "pending.json").string())));
  EXPECT_EQ(call("stop_capture"), "null");
}

// Scans taken while the disk is full are held in memory, and stop_capture writes them out even
// though capture was never started.
TEST_F(AppOnAFullDisk, TheEndWritesWhatOnlyMemoryHolds) {
  fill_disk();
  for (int number = 0; number < 5; ++number) {
    // Feeds five labels straight into the capture path, without any listener.
    capture::process_payload(state_->shared, *recorder_, capture::source_raw_proxy, "127.0.0.1:5000", label(number),
                             true, std::nullopt);
  }
  EXPECT_TRUE(stored_scans().empty());

  free_disk();
  app::stop_capture(*state_);
  EXPECT_EQ(stored_scans().size(), 5u);
  EXPECT_EQ(stored_scans(), *state_->shared.pending->lock());
}

// A station whose disk filled up while it was not running: it starts as usual and prints, its settings and
// the scans it kept are left whole, and what it could not write at the start is written once there is room.
TEST_F(AppOnAFullDisk, StartOnAFullFolderCapturesAndWritesOnceThereIsRoom) {
  StandIns tools;
  const fs::path printed = dir_.path() / "lp.input";
  tools.add("lp", "cat >> '" + printed.string() + "'");
  model::AppConfig settings = config();
  settings.forward_printer = "Zebra";
  std::vector<model::ScanEvent> kept;
  for (int number = 1; number <= 3; ++number) {
    // Three pending scans as a previous run would have stored them.
    kept.push_back(model::ScanEvent{.id = fmt::format("00000000-0000-4000-8000-00000000000{}", number),
                                    .raw_value = fmt::format("PKG-{:04}", number),
                                    .format = "CODE_128",
                                    .captured_at = "2026-12-16T08:00:00Z",
                                    .source = "raw-proxy",
                                    .source_metadata = {{"jobId", "earlier"}, {"label", "127.0.0.1:5000"}}});
  }
  // The folder as the last run left it, then filled up by something else.
  state_.reset();
  // The fixture's state was released first so the folder can be emptied and claimed again. It then
  // holds only the two files written next, before the disk is filled.
  for (const auto& entry : fs::directory_iterator(data_)) fs::remove_all(entry.path());
  const std::string stored_config = model::to_json(settings, model::Layout::Pretty);
  testing_support::write_file(data_ / "config.json", stored_config);
  testing_support::write_file(data_ / "pending.json", model::to_json(kept, model::Layout::Pretty));
  fill_disk();

  // The start must succeed even though it cannot write to the data folder.
  auto started = app::setup(app::claim_data_folder(data_));
  ASSERT_TRUE(started) << "the start failed: " << started.error();
  state_ = std::move(*started);
  // setup built a fresh state, so the test's own places are put in again.
  use_own_places();
  EXPECT_EQ(config(), settings);
  ASSERT_EQ(call("start_capture"), "null");
  {
    base::Socket sender = connect_to(listen_port());
    ASSERT_TRUE(sender.write_all(label(4)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto wait_until = [&](const auto& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return fs::exists(printed) && read_file(printed) == label(4); }))
      << "the label did not reach lp";
  // The label's job, and the two files that could not be written, each said once.
  ASSERT_TRUE(recorder_->wait_for(3, std::chrono::seconds(30)));
  std::map<std::string, std::string> said;
  for (const auto& job : *state_->shared.jobs->lock()) {
    if (job.source == "pending-scans") said[job.label] = job.error.value_or("");
  }
  EXPECT_THAT(said["config.json"],
              StartsWith(fmt::format("could not write {}: No space left on device; settings are kept in memory only",
                                     (data_ / "config.json").string())));
  EXPECT_THAT(said["pending.json"], StartsWith(fmt::format("could not write {}: No space left on device;",
                                                           (data_ / "pending.json").string())));
  // Four pending: the three kept scans plus the new label's.
  EXPECT_EQ(state_->shared.pending_count(), 4u);
  // The failed writes leave both files as they were, neither truncated nor partly written.
  EXPECT_EQ(stored_scans(), kept);
  EXPECT_EQ(read_file(data_ / "config.json"), stored_config);

  free_disk();
  ASSERT_TRUE(wait_until([&] { return stored_scans().size() == 4; })) << "not saved within 30 s of the room";
  std::vector<model::ScanEvent> stored = stored_scans();
  // Once there is room, the kept scans come first in their order, then the new one, and
  // config.json holds the loaded settings again.
  EXPECT_EQ(std::vector<model::ScanEvent>(stored.begin(), stored.begin() + 3), kept);
  EXPECT_EQ(stored[3].raw_value, "PKG-0004");
  EXPECT_EQ(model::app_config_from_text(read_file(data_ / "config.json")), settings);
  EXPECT_EQ(call("stop_capture"), "null");
}

// Resolves the data folder as the cases show. An absolute XDG_DATA_HOME is used as it is, and a
// relative or empty one falls back to HOME/.local/share. Without a usable HOME there is no folder.
TEST(AppDataDirectory, FromXdgDataHomeWhenAbsoluteElseFromHome) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"/srv/data", "/home/ana", "/srv/data/com.quorvel.print"},
           {"/srv/data/", std::nullopt, "/srv/data/com.quorvel.print"},
           {"relative/data", "/home/ana", "/home/ana/.local/share/com.quorvel.print"},
           {"", "/home/ana", "/home/ana/.local/share/com.quorvel.print"},
           {std::nullopt, "/home/ana", "/home/ana/.local/share/com.quorvel.print"},
           {"relative/data", std::nullopt, std::nullopt},
           {std::nullopt, "", std::nullopt},
           {std::nullopt, std::nullopt, std::nullopt},
       }) {
    // Each variable is either set for this iteration or removed. Both are restored when the
    // optionals are destroyed at the end of the iteration.
    std::optional<ScopedEnv> xdg, home;
    std::optional<UnsetEnv> no_xdg, no_home;
    if (c.xdg_data_home) {
      xdg.emplace("XDG_DATA_HOME", *c.xdg_data_home);
    } else {
      no_xdg.emplace("XDG_DATA_HOME");
    }
    if (c.home) {
      home.emplace("HOME", *c.home);
    } else {
      no_home.emplace("HOME");
    }
    auto found = app::data_directory("com.quorvel.print");
    EXPECT_EQ(found.has_value(), c.expected.has_value()) << c.xdg_data_home.value_or("(unset)");
    if (found && c.expected) {
      // Paths are compared after lexically_normal, so the trailing slash in "/srv/data/" makes no
      // difference.
      EXPECT_EQ(found->lexically_normal(), c.expected->lexically_normal());
    }
  }
}

// As start-up does: the platform's data folder, claimed, then set up.
std::expected<std::unique_ptr<app::AppState>, std::string> start_up() {
  // Mirrors start-up: resolve the folder, claim it, then set up.
  return app::setup(app::claim_data_folder(app::data_directory("com.quorvel.print")));
}

// A folder under an absolute XDG_DATA_HOME is created with a config.json and no running capture.
// Failures report only their outermost message.
TEST(AppSetup, LoadsTheStateOrFailsWithTheOutermostMessage) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    auto state = start_up();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)->shared.data_dir, dir.path() / "com.quorvel.print");
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "com.quorvel.print" / "config.json"));
    EXPECT_FALSE((*state)->runtime.has_value());
  }
  {
    testing_support::write_file(dir.path() / "file", "x");
    // XDG_DATA_HOME naming a regular file makes the data directory impossible to create; the reply
    // has no system reason appended.
    ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "file").string());
    auto state = start_up();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "create Quorvel Print data directory");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative");
    // A relative XDG_DATA_HOME and no HOME leave data_directory empty, which setup reports in that
    // short form.
    UnsetEnv no_home("HOME");
    auto state = start_up();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "unknown path");
  }
}

// A second claim while a program holds the folder takes nothing and writes nothing, also once a tidy-up
// has deleted every file it does not know; once that program's state is gone (its process ended) the
// folder is free again.
TEST(AppSetup, FolderHeldByARunningProgramIsLeftAlone) {
  // Runs once with the folder as left, and once with every file but config.json deleted. This
  // shows the hold does not depend on those files staying on disk.
  for (const bool tidied_up : {false, true}) {
    SCOPED_TRACE(tidied_up ? "lock files deleted" : "as left");
    TempDir dir;
    const fs::path folder = dir.path() / "com.quorvel.print";
    auto first = app::setup(app::claim_data_folder(folder));
    ASSERT_TRUE(first) << first.error();
    if (tidied_up) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != "config.json") fs::remove_all(entry.path());
      }
    }
    const std::string config = read_file(folder / "config.json");

    // A refused claim reports held_elsewhere with neither a lock nor a lock error. setup turns
    // that into the already-running message without writing anything.
    app::DataFolder second = app::claim_data_folder(folder);
    EXPECT_TRUE(second.held_elsewhere);
    EXPECT_FALSE(second.lock.has_value());
    EXPECT_FALSE(second.lock_error.has_value());
    auto refused = app::setup(std::move(second));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Quorvel Print is already running.");
    EXPECT_EQ(read_file(folder / "config.json"), config);

    // Destroying the first state, as when its process ends, frees the folder.
    first->reset();
    app::DataFolder again = app::claim_data_folder(folder);
    EXPECT_FALSE(again.held_elsewhere);
    EXPECT_TRUE(again.lock.has_value());
  }
}

// A program that runs on is told apart from one whose end has begun; a start that waits for the folder
// gets it as soon as the ending program lets it go, and a third start meanwhile leaves it to the waiting one.
TEST(AppSetup, StartWaitsForAProgramThatIsEnding) {
  TempDir dir;
  const fs::path folder = dir.path() / "com.quorvel.print";
  auto first = app::setup(app::claim_data_folder(folder));
  ASSERT_TRUE(first) << first.error();
  // A freshly set-up program counts as running, not ending.
  EXPECT_FALSE(base::FolderLock::holder_is_ending(folder));
  const auto started = std::chrono::steady_clock::now();
  // Against a running holder, the claim waits out its whole 300 ms timeout before giving up.
  EXPECT_TRUE(app::claim_data_folder(folder, std::chrono::milliseconds(300)).held_elsewhere);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  (*first)->data_lock->end_begins();
  // After end_begins, the holder reports itself as ending.
  EXPECT_TRUE(base::FolderLock::holder_is_ending(folder));
  std::optional<app::DataFolder> waited;
  // This claim may wait up to 60 s on its own thread.
  std::thread waiting([&] { waited = app::claim_data_folder(folder, std::chrono::seconds(60)); });
  // The waiting start counts as the program that runs on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 s for the waiting claim to take over, at which point the folder no longer reads
  // as ending.
  while (base::FolderLock::holder_is_ending(folder) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(base::FolderLock::holder_is_ending(folder));
  // A third claim without a wait is refused, leaving the folder to the waiter.
  EXPECT_TRUE(app::claim_data_folder(folder).held_elsewhere);

  // Releasing the first state lets the waiting claim succeed.
  first->reset();
  waiting.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->held_elsewhere);
  EXPECT_FALSE(waited->lock_error.has_value());
  auto second = app::setup(std::move(*waited));
  ASSERT_TRUE(second) << second.error();
  // The new holder is running, not ending.
  EXPECT_FALSE(base::FolderLock::holder_is_ending(folder));
}

// A program whose end lasts longer than a start's wait: the start keeps waiting while it still ends, and
// takes the folder once it is free.
TEST(AppSetup, StartKeepsWaitingWhileTheProgramStillEnds) {
  TempDir dir;
  const fs::path folder = dir.path() / "com.quorvel.print";
  auto first = app::setup(app::claim_data_folder(folder));
  ASSERT_TRUE(first) << first.error();
  (*first)->data_lock->end_begins();
  std::atomic<bool> returned{false};
  std::optional<app::DataFolder> waited;
  // Runs a claim with a 200 ms wait on its own thread; returned becomes true only once the claim
  // has finished.
  std::thread waiting([&] {
    waited = app::claim_data_folder(folder, std::chrono::milliseconds(200));
    returned = true;
  });
  // Many times the start's own wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 s, more than seven times its wait, the claim must still be waiting, because the
  // holder is still ending.
  EXPECT_FALSE(returned.load()) << "the start gave up while the program still ended";
  // Once the first state is gone, the claim returns with the lock.
  first->reset();
  waiting.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->held_elsewhere);
  EXPECT_TRUE(waited->lock.has_value());
}

// A data folder on a read-only file system: the start says which step failed and the system's reason.
TEST(AppSetup, ReadOnlyFolderSaysWhyItCannotBeLocked) {
  TempDir dir;
  const fs::path mount_point = dir.path() / "read-only";
  fs::create_directories(mount_point);
  // Permissions do not stop root: a real read-only mount does, where this test may make one.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a read-only file system here: " << std::strerror(errno);
  }
  // Unmounts when the test leaves this scope, including through an early return from a failed
  // assertion.
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)::umount(at.c_str()); }
  } unmount{mount_point};
  // A fresh tmpfs is empty: the data folder is the mount itself.
  auto refused = app::setup(app::claim_data_folder(mount_point));
  ASSERT_FALSE(refused);
  // The error names the lock step and the system's reason.
  EXPECT_EQ(refused.error(), "lock Quorvel Print data directory: Read-only file system");
}

// A file system without locks (a network share without its lock service) is named as the reason, never
// taken for a program that runs already.
TEST(AppSetup, FileSystemWithoutLocksIsSaid) {
  TempDir dir;
  const fs::path folder = dir.path() / "com.quorvel.print";
  // Each errno that a file system without locks gives is tried in turn.
  for (const int failure : {ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(failure));
    // The forced error is active only during the claim and is cleared before setup runs.
    forced_flock_error = failure;
    app::DataFolder claimed = app::claim_data_folder(folder);
    forced_flock_error = 0;
    // The failure is not mistaken for another holder.
    EXPECT_FALSE(claimed.held_elsewhere);
    auto refused = app::setup(std::move(claimed));
    ASSERT_FALSE(refused);
    // The message carries the folder path and the system's text for the errno.
    EXPECT_EQ(refused.error(), "lock Quorvel Print data directory: the file system of " + folder.string() +
                                   " does not support locks: " + std::strerror(failure));
  }
}

}  // namespace
