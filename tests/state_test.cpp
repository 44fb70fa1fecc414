/*
 * Tests `state::SharedState` against a fresh temporary data directory: loading `config.json` and
 * `pending.json`, setting damaged or unreadable files aside under a stamped name, replacing files
 * through a `.tmp` file, queueing scans with duplicate flags, and keeping the bounded job list.
 * `StateTest` makes a new temporary root for each test and points `dir_` at a `data` folder that
 * does not exist yet, so every load also creates it. `FileKeeper` tests watch a recording app
 * handle to check that it reports failed writes and later successful ones. The POSIX-only cases
 * use FIFOs, symlinks, an append-only folder and inotify to build obstacles that the loader and
 * writers must get around without hanging.
 */
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#ifndef _WIN32
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/state.h"
#include "support/recording_app_handle.h"

namespace {

namespace fs = std::filesystem;
using state::SharedState;

// Reads the file as raw bytes. A path that cannot be opened yields an empty string, because the
// stream buffer is at its end at once.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates any earlier content. Binary mode keeps the bytes exact on every platform, with no
// newline translation.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets its own temporary root. `TearDown` removes the root, so files set aside or left
// behind never leak into the next test.
class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the trailing `XXXXXX` in place, so the buffer must be writable; `data()`
    // on a non-const string gives that.
    std::string pattern = (fs::temp_directory_path() / "qp-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The data directory is deliberately left uncreated. Tests that need files in it create it
    // themselves, and the rest check that load makes it.
    root_ = pattern;
    dir_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Records a failed load as a test failure, but still returns a default-constructed `SharedState`
  // so the test can go on and report further mismatches.
  SharedState load() {
    auto shared = SharedState::load(dir_);
    EXPECT_TRUE(shared) << shared.error().full();
    return shared ? std::move(*shared) : SharedState{};
  }

  // Names in the data directory, so a test sees every file left behind.
  std::set<std::string> names() const {
    // `directory_iterator` skips `.` and `..` and throws if `dir_` is missing. Tests call this
    // only after a load has made the directory.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename().string());
    return found;
  }

  // The one file set aside as "<name>.damaged-<stamp>", or an empty path.
  fs::path damaged(std::string_view name) const {
    // The stamp must have exactly eight digits, `T`, six digits, a dot, three digits and `Z`. A
    // copy named any other way is not counted.
    const std::regex form(std::string(name) + R"(\.damaged-\d{8}T\d{6}\.\d{3}Z)");
    fs::path found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (std::regex_match(entry.path().filename().string(), form)) {
        // Each load is expected to set a file aside once, so a second match in the same directory
        // is a failure.
        EXPECT_TRUE(found.empty()) << "two damaged copies";
        found = entry.path();
      }
    }
    return found;
  }

  fs::path root_;
  fs::path dir_;
};

// Holds every field the loader needs, plus the unknown `legacy` key, which a rewrite is expected
// to drop. `SPOOL` is a marker that `valid_config_with_spool` swaps out.
const std::string valid_config =
    R"({"mode":"both","listenAddr":"0.0.0.0:9101","forwardAddr":"10.0.0.9:9100","spoolDir":"SPOOL",)"
    R"("apiBaseUrl":"https://api.example","issuer":"https://id.example/realms/dev","clientId":"c","stationId":"s1",)"
    R"("installationId":"11111111-2222-4333-8444-555555555555","deviceId":"dev-9","legacy":[1]})";

// `spool` is JSON string content, escapes included.
std::string valid_config_with_spool(const std::string& spool) {
  std::string text = valid_config;
  // Replaces only the first occurrence; 5 is the length of `SPOOL`.
  return text.replace(text.find("SPOOL"), 5, spool);
}

// A path's text as JSON string content: a Windows path's backslashes escaped.
std::string json_content(const fs::path& path) {
  // `dump` yields a quoted, escaped JSON string. Dropping the first and last characters removes
  // the quotes: a path `C:\a` dumps as `"C:\\a"` and becomes `C:\\a`.
  std::string quoted = nlohmann::json(path.string()).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// ---- load ----

TEST_F(StateTest, FirstStartWritesTheDefaults) {
  // A first start must leave exactly `config.json` and the default spool folder, and nothing else.
  SharedState shared = load();
  EXPECT_EQ(shared.data_dir, dir_);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "spool"}));  // no pending.json, no .tmp, nothing aside
  EXPECT_TRUE(fs::is_directory(dir_ / "spool"));

  model::AppConfig config = shared.config->lock()->clone();
  model::AppConfig expected = model::AppConfig::make_default();
  // The installation id is generated at the first start, so it is copied over before the whole
  // config is compared with the defaults.
  expected.installation_id = config.installation_id;
  expected.spool_dir = (dir_ / "spool").string();
  EXPECT_EQ(config, expected);
  // The file on disk must match the pretty layout byte for byte, not just parse to the same
  // config.
  EXPECT_EQ(read_text(dir_ / "config.json"), model::to_json(config, model::Layout::Pretty));

  EXPECT_TRUE(shared.jobs->lock()->empty());
  EXPECT_EQ(shared.pending_count(), 0u);
  auto auth = shared.auth->lock();
  // On a first start every auth field is empty and the polling interval is zero.
  EXPECT_FALSE(auth->expires_at || auth->device_code || auth->access_token || auth->refresh_token);
  EXPECT_EQ(auth->interval, 0u);

  // The next start reads back the same settings, installation id included.
  SharedState again = load();
  EXPECT_EQ(*again.config->lock(), config);
}

TEST_F(StateTest, ValidConfigIsReadAndRewrittenPretty) {
  fs::create_directories(dir_);
  // The trailing space checks that a spool path that is not blank is kept as written, with no
  // trimming.
  const fs::path spool = root_ / "custom spool ";
  write_text(dir_ / "config.json", valid_config_with_spool(json_content(spool)));
  SharedState shared = load();
  model::AppConfig config = shared.config->lock()->clone();
  EXPECT_EQ(config.mode, model::CaptureMode::Both);
  EXPECT_EQ(config.spool_dir, spool.string());  // not blank: kept exactly, trailing space included
  EXPECT_EQ(config.installation_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(config.device_id, "dev-9");
  EXPECT_TRUE(fs::is_directory(spool));
  // The default spool folder is made only when the config does not name one.
  EXPECT_FALSE(fs::exists(dir_ / "spool"));
  // Rewritten at every start: pretty layout, the unknown key gone.
  const std::string written = read_text(dir_ / "config.json");
  EXPECT_EQ(written, model::to_json(config, model::Layout::Pretty));
  EXPECT_EQ(written.find("legacy"), std::string::npos);
  // Only `config.json` remains in the data directory, because the custom spool lives under
  // `root_`.
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(StateTest, DamagedConfigIsKeptAsideAndDefaultsTakeOver) {
  std::string without_station = valid_config_with_spool("/nonexistent-never");
  // 17 is the length of `"stationId":"s1",`, so a required field is removed while the rest stays
  // valid.
  without_station.replace(without_station.find(R"("stationId":"s1",)"), 17, "");
  std::string null_printer = valid_config_with_spool("/nonexistent-never");
  // Adds a `null` field just ahead of `forwardAddr`, so the object is still well formed but
  // carries a `null` value.
  null_printer.insert(null_printer.find(R"("forwardAddr")"), R"("forwardPrinter":null,)");
  // The cases are a missing required field, an added `null` field, truncated JSON, a file starting
  // with two raw bytes, and an empty file. The explicit length 4 keeps exactly those four bytes.
  const std::string cases[] = {
      without_station, null_printer, "{\"mode\":\"both\"", std::string("\xFF\xFE{}", 4), "",
  };
  for (const auto& bytes : cases) {
    // A fresh directory for each case keeps the one-damaged-copy check in `damaged` meaningful.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(dir_ / "config.json", bytes);
    SharedState shared = load();
    model::AppConfig config = shared.config->lock()->clone();
    // Defaults took over: a different installation id, no device id, raw proxy mode and the
    // default spool folder. The config's nonexistent spool path is not used.
    EXPECT_NE(config.installation_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(config.device_id, std::nullopt);
    EXPECT_EQ(config.mode, model::CaptureMode::RawProxy);
    EXPECT_EQ(config.spool_dir, (dir_ / "spool").string());
    EXPECT_EQ(read_text(dir_ / "config.json"), model::to_json(config, model::Layout::Pretty));
    // The old bytes survive beside it.
    fs::path aside = damaged("config.json");
    ASSERT_FALSE(aside.empty()) << bytes;
    // The aside copy must hold the original bytes unchanged, including the empty file.
    EXPECT_EQ(read_text(aside), bytes);
  }
}

TEST_F(StateTest, UnreadableConfigIsMovedAside) {
  // A directory named `config.json` cannot be read as a file. The whole directory is expected to
  // be moved aside and a regular file written in its place.
  fs::create_directories(dir_ / "config.json");
  write_text(dir_ / "config.json" / "inside", "x");
  SharedState shared = load();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "config.json"));
  fs::path aside = damaged("config.json");
  ASSERT_FALSE(aside.empty());
  // The content inside the moved directory survives, which shows that it was renamed rather than
  // deleted.
  EXPECT_EQ(read_text(aside / "inside"), "x");
}

TEST_F(StateTest, BlankSpoolDirBecomesTheDataSpoolFolder) {
  fs::create_directories(dir_);
  // In the source, `\\t` puts a backslash and a `t` into the JSON text, which parses as a tab. The
  // value as a whole is meant to be blank once parsed, so it falls back to the default spool
  // folder.
  write_text(dir_ / "config.json", valid_config_with_spool(" \\t\xE3\x80\x80 "));
  SharedState shared = load();
  const std::string spool = (dir_ / "spool").string();
  EXPECT_EQ(shared.config->lock()->spool_dir, spool);
  EXPECT_TRUE(fs::is_directory(spool));
  auto stored = model::app_config_from_text(read_text(dir_ / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->spool_dir, spool);
  // Only the spool field was replaced; the other fields were read from the file as they stood.
  EXPECT_EQ(stored->device_id, "dev-9");  // the rest was read as it stood
}

TEST_F(StateTest, DataDirectoryPathThatIsNotUtf8GivesALossySpoolDir) {
  // The directory name holds a byte that is not valid UTF-8. It is still created, but the spool
  // path in the config is expected to carry the replacement sequence in its place.
  dir_ = root_ / "data-\xFF";
  SharedState shared = load();
  EXPECT_EQ(shared.config->lock()->spool_dir, (root_ / "data-\xEF\xBF\xBD" / "spool").string());
  // The config stays readable.
  EXPECT_TRUE(model::app_config_from_text(read_text(dir_ / "config.json")));
}

TEST_F(StateTest, SpoolFolderThatCannotBeMadeIsIgnored) {
  fs::create_directories(dir_);
  // A regular file where a parent folder should be makes creating the spool folder fail. The load
  // must still succeed and keep the configured path.
  write_text(root_ / "a-file", "");
  write_text(dir_ / "config.json", valid_config_with_spool(json_content(root_ / "a-file" / "spool")));
  SharedState shared = load();
  EXPECT_EQ(shared.config->lock()->spool_dir, (root_ / "a-file" / "spool").string());
}

TEST_F(StateTest, DataDirectoryThatCannotBeCreated) {
  // Neither a path that names a file nor a path below a file can become a directory. Both must
  // fail with a two-entry error chain: the outer context and the underlying system error, which
  // carries a code.
  write_text(root_ / "file", "");
  for (const fs::path& path : {root_ / "file", root_ / "file" / "sub"}) {
    auto shared = SharedState::load(path);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().outermost(), "create Quorvel Print data directory");
    EXPECT_EQ(shared.error().chain().size(), 2u);
    EXPECT_TRUE(shared.error().code()) << shared.error().full();
  }
  // Missing parents are made.
  dir_ = root_ / "a" / "b" / "c";
  load();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "config.json"));
}

// Printing needs no disk: a config.json that cannot be written (a full disk) does not stop the start. The
// keeper, started later with the first command, says so as it starts and writes the file once it can.
TEST_F(StateTest, ConfigThatCannotBeWrittenAtLoadIsSaidAndWrittenOnceItCan) {
  // A directory at the replacement path makes opening the `.tmp` file fail, so config.json is
  // never written at load.
  fs::create_directories(dir_ / "config.tmp");  // the replacement file cannot be opened
  SharedState shared = load();
  // The failure reason is stored on the shared state rather than failing the load.
  const std::optional<std::string> failure = shared.config_write_failure();
  ASSERT_TRUE(failure);
  const std::string reason = *failure;
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto keeper = state::FileKeeper::start(shared.clone(), app);
  ASSERT_TRUE(keeper) << keeper.error().full();
  // The keeper's first event reports the failure that load stored. Removing the obstacle then lets
  // its retry succeed.
  ASSERT_TRUE(app->wait_for(1));
  fs::remove(dir_ / "config.tmp");
  // The keeper retries on `pending_retry_interval`, and 20 extra seconds allow for a slow machine.
  ASSERT_TRUE(app->wait_for(2, state::pending_retry_interval + std::chrono::seconds(20)));
  EXPECT_EQ(shared.config_write_failure(), std::nullopt);
  EXPECT_EQ(read_text(dir_ / "config.json"), model::to_json(*shared.config->lock(), model::Layout::Pretty));

  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  auto said = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(said["source"], state::source_pending_scans);
  EXPECT_EQ(said["label"], "config.json");
  // The expected message quotes the stored reason word for word and ends with the fixed retry
  // wording.
  EXPECT_EQ(said["error"], "could not write " + (dir_ / "config.json").string() + ": " + reason +
                               "; settings are kept in memory only until it can be written again (tried every 3 s)");
  auto saved = nlohmann::json::parse(events[1].payload);
  EXPECT_EQ(saved["label"], "config.json saved again");
  EXPECT_TRUE(saved["error"].is_null()) << saved.dump();
}

#ifndef _WIN32
// A damaged file that cannot be renamed aside (a full disk can refuse even a rename; here a folder that
// only takes new names) stays as it is: nothing replaces it until it has been kept aside, and then the
// defaults and the new scans are written as usual.
TEST_F(StateTest, DamagedFilesThatCannotBeKeptAsideAreNeverReplaced) {
  fs::create_directories(dir_);
  const std::string config_bytes = R"({"mode":"both")";
  const std::string pending_bytes = R"([{"id":"a")";
  write_text(dir_ / "config.json", config_bytes);
  write_text(dir_ / "pending.json", pending_bytes);
  auto set_append_only = [&](bool on) {
    // On a directory, the append-only flag allows new entries but refuses renames and removals, so
    // a damaged file cannot be set aside. The lambda reports whether both the read and the write
    // of the flags succeeded, and it closes the descriptor in every case.
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  // The flag cannot be set on every filesystem or by every process; without it the test has
  // nothing to check.
  if (!set_append_only(true)) GTEST_SKIP() << "no append-only folder here: " << std::strerror(errno);
  // Clears the flag on every way out of the test, so that `TearDown` can remove the directory's
  // entries.
  struct Clear {
    std::function<bool(bool)> set;
    ~Clear() { (void)set(false); }
  } clear{set_append_only};

  SharedState shared = load();
  // A damaged pending list is not loaded; the queue starts empty.
  EXPECT_EQ(shared.pending_count(), 0u);
  shared.queue_scan("A", "QR_CODE", "print", "j", "l");
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto keeper = state::FileKeeper::start(shared.clone(), app);
  ASSERT_TRUE(keeper) << keeper.error().full();
  // One failure event is expected for each file that cannot be replaced.
  ASSERT_TRUE(app->wait_for(2));
  EXPECT_EQ(read_text(dir_ / "config.json"), config_bytes);
  EXPECT_EQ(read_text(dir_ / "pending.json"), pending_bytes);
  for (const auto& event : app->events()) {
    auto said = nlohmann::json::parse(event.payload);
    const std::string name = said["label"].get<std::string>();
    // `find` must return 0, so this checks that the message starts with this prefix.
    EXPECT_EQ(said["error"].get<std::string>().find("could not write " + (dir_ / name).string() +
                                                    ": keep the damaged file aside as " + name + ".damaged-"),
              0u)
        << said.dump();
  }

  ASSERT_TRUE(set_append_only(false));
  // Once the flag is cleared, the keeper's retry sets each file aside and writes it, which adds
  // one saved event per file for four events in all.
  ASSERT_TRUE(app->wait_for(4, state::pending_retry_interval + std::chrono::seconds(20)));
  EXPECT_EQ(read_text(damaged("config.json")), config_bytes);
  EXPECT_EQ(read_text(damaged("pending.json")), pending_bytes);
  EXPECT_EQ(read_text(dir_ / "config.json"), model::to_json(*shared.config->lock(), model::Layout::Pretty));
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored);
  // The rewritten list holds the scan that was queued while the folder was append-only.
  EXPECT_EQ(*stored, *shared.pending->lock());
}
#endif

TEST_F(StateTest, PendingListIsReadButNotWrittenAtLoad) {
  fs::create_directories(dir_);
  const std::string pending =
      R"([{"id":"a","rawValue":"1","format":"EAN_13","duplicate":false,"capturedAt":"t","source":"print",)"
      R"("sourceMetadata":{"label":"l","jobId":"j"}}])";
  write_text(dir_ / "pending.json", pending);
  SharedState shared = load();
  ASSERT_EQ(shared.pending_count(), 1u);
  // The JSON object is compared by keys, so the order of `label` and `jobId` in the file does not
  // matter here.
  EXPECT_EQ(shared.pending->lock()->front().source_metadata, (nlohmann::json{{"jobId", "j"}, {"label", "l"}}));
  // Unlike config.json, a readable pending list is left byte for byte as it was found.
  EXPECT_EQ(read_text(dir_ / "pending.json"), pending);
}

TEST_F(StateTest, DamagedPendingListIsKeptAsideAndStartsEmpty) {
  fs::create_directories(dir_);
  // The second element lacks sourceMetadata: one bad element spoils the file.
  const std::string bytes =
      R"([{"id":"a","rawValue":"1","format":"EAN_13","duplicate":false,"capturedAt":"t","source":"print",)"
      R"("sourceMetadata":null},{"id":"b"}])";
  write_text(dir_ / "pending.json", bytes);
  SharedState shared = load();
  EXPECT_EQ(shared.pending_count(), 0u);
  // The damaged list is moved aside and no empty file is written in its place at load.
  EXPECT_FALSE(fs::exists(dir_ / "pending.json"));
  fs::path aside = damaged("pending.json");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_text(aside), bytes);

  shared.queue_scan("9", "CODE_128", "print", "j", "l");
  // The next queued scan writes a new list that holds only the new event, while the aside copy
  // stays untouched.
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ(read_text(aside), bytes);
}

#ifndef _WIN32  // FIFOs and device links are POSIX cases
// A FIFO would hang the start and a link to a device would read until memory runs out; a file beyond the
// bound is not read either. Each is kept aside like any damaged file and the start goes on.
TEST_F(StateTest, OnlyRegularFilesOfSaneSizeAreRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // `resize_file` extends the file without writing data, so a file just one byte over the limit
  // costs almost no disk.
  auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& path) {
      write_text(path, "");
      fs::resize_file(path, size);
    };
  };
  const Case cases[] = {
      {"config.json", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"pending.json", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"config.json", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"pending.json", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
      {"config.json", sparse(state::config_file_limit + 1)},
      {"pending.json", sparse(state::pending_file_limit + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make(dir_ / c.name);
    // `symlink_status` records the kind of the entry itself, not its target, so the aside copy can
    // be checked to be the same FIFO or link.
    const fs::file_status made = fs::symlink_status(dir_ / c.name);

    // A load that hangs shows as a time-out here, not as a hung test.
    auto loaded = std::make_shared<std::promise<base::Result<SharedState>>>();
    auto result = loaded->get_future();
    std::thread([loaded, dir = dir_] { loaded->set_value(SharedState::load(dir)); }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto shared = result.get();
    ASSERT_TRUE(shared) << shared.error().full();
    EXPECT_EQ(shared->pending_count(), 0u);
    EXPECT_EQ(shared->config->lock()->mode, model::CaptureMode::RawProxy);
    fs::path aside = damaged(c.name);
    ASSERT_FALSE(aside.empty());
    // The stray entry is renamed as it is; a link is moved, not the device it points to.
    EXPECT_EQ(fs::symlink_status(aside).type(), made.type());
  }
  // Within the bound a file is read as usual.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Rebuilds the directory with a normal-sized valid config to show that the limits reject only
  // oversized or non-regular files.
  write_text(dir_ / "config.json", valid_config_with_spool(json_content(root_ / "s")));
  EXPECT_EQ(load().config->lock()->mode, model::CaptureMode::Both);
}
#endif

// ---- persisting ----

TEST_F(StateTest, PersistReplacesTheFileWhole) {
  SharedState shared = load();
  // Quotes in the value check that the written file escapes them and reads back the same.
  shared.config->lock()->station_id = "station \"7\"";
  ASSERT_TRUE(shared.persist_config());
  EXPECT_EQ(model::app_config_from_text(read_text(dir_ / "config.json"))->station_id, "station \"7\"");
  ASSERT_TRUE(shared.persist_pending());
  // An empty queue is written as `[]` in the pretty layout.
  EXPECT_EQ(read_text(dir_ / "pending.json"), "[]");
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "pending.json", "spool"}));
}

TEST_F(StateTest, FailedWriteLeavesTheOldFileWhole) {
  SharedState shared = load();
  const std::string before = read_text(dir_ / "config.json");
  // A directory at `config.tmp` makes the open fail with `EISDIR`. The old config.json must stay
  // byte for byte as it was.
  fs::create_directories(dir_ / "config.tmp");
  shared.config->lock()->station_id = "changed";
  auto persisted = shared.persist_config();
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().code(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(read_text(dir_ / "config.json"), before);

  // A stale replacement file from an earlier failure is simply overwritten.
  fs::remove(dir_ / "config.tmp");
  // The stale file is longer than the new config, so leftover `x` bytes would break the parse
  // unless the write truncates it.
  write_text(dir_ / "config.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(shared.persist_config());
  EXPECT_EQ(model::app_config_from_text(read_text(dir_ / "config.json"))->station_id, "changed");
  // A successful write renames the replacement over the target, so no `.tmp` is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "config.tmp"));
}

#ifndef _WIN32  // FIFOs and links are POSIX cases
// Whatever was left where a replacement file goes is neither written through nor waited on: a FIFO would
// hang the start or the queueing of a scan, and a link would send the write to the file it names.
TEST_F(StateTest, StrayFilesAtTheReplacementPathsAreReplaced) {
  struct Case {
    const char* name;
    bool fifo;
  };
  const Case cases[] = {{"config.tmp", true}, {"pending.tmp", true}, {"config.tmp", false}, {"pending.tmp", false}};
  // `elsewhere` is the link target; its content `keep` must never change.
  const fs::path elsewhere = root_ / "elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fifo ? " FIFO" : " link"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(elsewhere, "keep");
    const fs::path stray = dir_ / c.name;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(stray.c_str(), 0600), 0);
    } else {
      fs::create_symlink(elsewhere, stray);
    }

    // A write that hangs shows as a time-out here; the test then opens the FIFO so the write can end.
    auto done = std::make_shared<std::promise<std::size_t>>();
    auto result = done->get_future();
    std::thread([done, dir = dir_] {
      auto shared = SharedState::load(dir);
      // A failed load yields 0, which fails the count check below.
      if (!shared) return done->set_value(0);
      shared->queue_scan("A", "QR_CODE", "print", "j1", "l1");
      done->set_value(shared->pending_count());
    }).detach();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the write waited on the FIFO";
      // Opening the FIFO for reading lets a writer blocked in its own open go on, so the detached
      // thread can finish before the test moves on.
      int reader = ::open(stray.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      result.wait();
      ::close(reader);
    }
    EXPECT_EQ(result.get(), 1u);
    EXPECT_EQ(read_text(elsewhere), "keep");
    for (const char* file : {"config.json", "pending.json"}) {
      // Both files must end up as regular files, not as links or FIFOs.
      EXPECT_EQ(fs::symlink_status(dir_ / file).type(), fs::file_type::regular) << file;
    }
    // The stray FIFO or link is gone after being replaced, and nothing else is left in the
    // directory.
    EXPECT_EQ(names(), (std::set<std::string>{"config.json", "pending.json", "spool"}));
    auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
    EXPECT_EQ(stored ? stored->size() : 0u, 1u);
  }
}
#endif

// ---- queue_scan ----

TEST_F(StateTest, QueueScanFlagsDuplicatesByRawValue) {
  SharedState shared = load();
  struct Step {
    const char* raw_value;
    const char* format;
    bool duplicate;
  };
  // Duplicates are decided by exact raw value alone: the same value in another format is a
  // duplicate, while the longer and shorter values differ and are not.
  const Step steps[] = {
      {"12345", "CODE_128", false},  {"12345", "CODE_128", true}, {"12345", "EAN_13", true},
      {"123456", "CODE_128", false}, {"1234", "CODE_128", false},
  };
  // Ids must be version-4 UUIDs in lower case.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Times must be UTC with an explicit `+00:00` offset and, optionally, 3, 6 or 9 fractional
  // digits.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  std::vector<model::ScanEvent> returned;
  for (const auto& step : steps) {
    model::ScanEvent event = shared.queue_scan(step.raw_value, step.format, "print", "job-1", "127.0.0.1:5000");
    EXPECT_EQ(event.duplicate, step.duplicate) << step.raw_value << " " << step.format;
    EXPECT_EQ(event.raw_value, step.raw_value);
    EXPECT_EQ(event.format, step.format);
    EXPECT_EQ(event.source, "print");
    EXPECT_TRUE(std::regex_match(event.id, uuid)) << event.id;
    EXPECT_TRUE(std::regex_match(event.captured_at, time)) << event.captured_at;
    EXPECT_EQ(event.source_metadata, (nlohmann::json{{"jobId", "job-1"}, {"label", "127.0.0.1:5000"}}));
    returned.push_back(event);
  }
  EXPECT_EQ(shared.pending_count(), 5u);
  EXPECT_EQ(*shared.pending->lock(), returned);
  const std::string file = read_text(dir_ / "pending.json");
  EXPECT_EQ(file, model::to_json(returned, model::Layout::Pretty));
  // `jobId` must come before `label` in the file, the key order the writer is expected to produce.
  EXPECT_LT(file.find("\"jobId\": \"job-1\""), file.find("\"label\": \"127.0.0.1:5000\""));

  // Once the earlier events have left the list (a sync), the value is new again.
  shared.pending->lock()->clear();
  EXPECT_FALSE(shared.queue_scan("12345", "CODE_128", "print", "job-2", "l").duplicate);
}

TEST_F(StateTest, QueueScanKeepsTheEventWhenTheFileCannotBeWritten) {
  SharedState shared = load();
  // With the replacement path blocked, `queue_scan` still returns the event and keeps it in
  // memory. No file appears.
  fs::create_directories(dir_ / "pending.tmp");
  model::ScanEvent first = shared.queue_scan("A", "QR_CODE", "print", "j1", "l1");
  EXPECT_EQ(first.raw_value, "A");
  EXPECT_EQ(shared.pending_count(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "pending.json"));

  fs::remove(dir_ / "pending.tmp");
  model::ScanEvent second = shared.queue_scan("B", "QR_CODE", "print", "j2", "l2");
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored);
  // The first successful write stores every event held in memory, the earlier unsaved one
  // included.
  EXPECT_EQ(*stored, (std::vector<model::ScanEvent>{first, second}));
}

// A failed write is said once in the job list, whatever number of writes fail the same way, and the list
// reaches the file without another scan once the obstacle is gone; that is said too.
TEST_F(StateTest, KeeperSaysTheListIsInMemoryOnlyOnceAndSavesItWithoutANewScan) {
  SharedState shared = load();
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  auto keeper = state::FileKeeper::start(shared.clone(), app);
  ASSERT_TRUE(keeper) << keeper.error().full();
  // All three queued scans fail to write the same way, yet only one event is expected.
  fs::create_directories(dir_ / "pending.tmp");  // no write can replace the file
  for (const char* value : {"A", "B", "C"}) shared.queue_scan(value, "QR_CODE", "print", "j", "l");
  ASSERT_TRUE(app->wait_for(1));
  const std::optional<std::string> failure = shared.pending_write_failure();
  ASSERT_TRUE(failure);

  fs::remove(dir_ / "pending.tmp");
  // After the obstacle is removed, the keeper writes the list on its own retry; no further scan is
  // queued.
  ASSERT_TRUE(app->wait_for(2, state::pending_retry_interval + std::chrono::seconds(20)));
  EXPECT_EQ(shared.pending_write_failure(), std::nullopt);
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *shared.pending->lock());

  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  auto said = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(said["source"], state::source_pending_scans);
  EXPECT_EQ(said["label"], "pending.json");
  EXPECT_EQ(said["forwarded"], false);
  const std::string error = said["error"].get<std::string>();
  EXPECT_EQ(error.find("could not write " + (dir_ / "pending.json").string() + ": " + *failure + "; scans are kept"),
            0u)
      << error;
  auto saved = nlohmann::json::parse(events[1].payload);
  // The saved notice reports how many scans the list held, here 3.
  EXPECT_EQ(saved["label"], "pending.json saved again: 3 scans");
  EXPECT_TRUE(saved["error"].is_null()) << saved.dump();
  auto jobs = shared.jobs->lock();
  ASSERT_EQ(jobs->size(), 2u);
  // Notices enter the job list newest first, so the saved notice is at the front and the failure
  // at the back.
  EXPECT_EQ(model::to_json(jobs->front()), events[1].payload);
  EXPECT_EQ(model::to_json(jobs->back()), events[0].payload);
}

TEST_F(StateTest, LabelsThatAreNotUtf8StillLeaveAReadableFile) {
  SharedState shared = load();
  shared.queue_scan("1", "CODE_128", "print", "j", "job-\xFF.zpl");
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored) << stored.error().full();
  // The label's invalid byte is expected to come back as the replacement sequence, so the whole
  // file still parses.
  EXPECT_EQ(stored->front().source_metadata["label"], "job-\xEF\xBF\xBD.zpl");
}

#ifndef _WIN32  // counts renames with inotify
// Counts the replacements of pending.json in the data directory from here on.
class PendingRenames {
 public:
  // Non-blocking inotify on the directory reports each rename into it. `count` can then drain what
  // has arrived without waiting.
  explicit PendingRenames(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~PendingRenames() { ::close(fd_); }
  PendingRenames(const PendingRenames&) = delete;
  PendingRenames& operator=(const PendingRenames&) = delete;

  int count() {
    // Events have variable length, so the buffer is aligned for the header cast, and each step
    // moves by the header size plus the name length `len`.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      // On a non-blocking descriptor, `read` returns -1 once the queue is empty. The running total
      // is kept across calls.
      if (got <= 0) return count_;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // Only renames that land on `pending.json` are counted, so config replacements and other
        // files are ignored.
        if (event->len > 0 && std::string_view(event->name) == "pending.json") ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

// A job's scans are queued together and stored with one write; each is flagged against the queue and against
// the job's earlier barcodes, in the job's order.
TEST_F(StateTest, QueueScansOfOneJobWriteTheFileOnce) {
  SharedState shared = load();
  // This scan is queued before the watcher starts, so its write is not counted, but `OLD` is
  // already in the queue.
  shared.queue_scan("OLD", "EAN_13", "print", "job-0", "l0");
  PendingRenames renames(dir_);

  const std::vector<model::DecodedBarcode> barcodes{
      {"CODE_128", "A"}, {"QR_CODE", "OLD"}, {"CODE_128", "B"}, {"EAN_13", "A"}, {"CODE_128", "C"}, {"QR_CODE", "A"},
  };
  std::vector<model::ScanEvent> events = shared.queue_scans(barcodes, "print", "job-1", "10.0.0.5:4000");
  EXPECT_EQ(renames.count(), 1);

  ASSERT_EQ(events.size(), barcodes.size());
  // Worked flags: `A` first is new; `OLD` is already queued; `B` is new; `EAN_13 A` repeats an
  // earlier barcode of this job; `C` is new; `QR_CODE A` repeats again.
  const bool duplicates[] = {false, true, false, true, false, true};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].raw_value, barcodes[i].value);
    EXPECT_EQ(events[i].format, barcodes[i].format);
    EXPECT_EQ(events[i].duplicate, duplicates[i]) << i;
    EXPECT_EQ(events[i].source, "print");
    EXPECT_EQ(events[i].source_metadata, (nlohmann::json{{"jobId", "job-1"}, {"label", "10.0.0.5:4000"}}));
    ids.insert(events[i].id);
  }
  EXPECT_EQ(ids.size(), events.size());
  std::vector<model::ScanEvent> queued = *shared.pending->lock();
  // Seven events: the earlier `OLD` plus the job's six, appended in order.
  ASSERT_EQ(queued.size(), 7u);
  EXPECT_EQ(std::vector<model::ScanEvent>(queued.begin() + 1, queued.end()), events);
  EXPECT_EQ(read_text(dir_ / "pending.json"), model::to_json(queued, model::Layout::Pretty));

  // A job without barcodes queues and writes nothing.
  EXPECT_TRUE(shared.queue_scans({}, "print", "job-2", "l").empty());
  EXPECT_EQ(renames.count(), 1);
  EXPECT_EQ(shared.pending_count(), 7u);
}

// Writers share writes, yet every writer returns only once a write holds its events.
TEST_F(StateTest, ConcurrentJobsFindTheirScansStoredWhenTheyReturn) {
  SharedState shared = load();
  // 8 threads × 12 jobs × 3 barcodes = 288 scans in all.
  constexpr int threads = 8, jobs_per_thread = 12;
  PendingRenames renames(dir_);
  std::atomic<int> missing = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each worker holds its own clone of the shared state and captures `this` only to read `dir_`.
    workers.emplace_back([copy = shared.clone(), t, &missing, this] {
      for (int j = 0; j < jobs_per_thread; ++j) {
        std::vector<model::DecodedBarcode> barcodes;
        // Values like `3-11-2` are unique across all workers, so none is flagged as a duplicate.
        for (int b = 0; b < 3; ++b) barcodes.push_back({"CODE_128", fmt::format("{}-{}-{}", t, j, b)});
        auto events = copy.queue_scans(barcodes, "print", "j", "l");
        // Reads the file right after `queue_scans` returns; every id from this call must already
        // be in it.
        auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
        std::set<std::string> stored_ids;
        if (stored) {
          for (const auto& event : *stored) stored_ids.insert(event.id);
        }
        for (const auto& event : events) missing += stored_ids.contains(event.id) ? 0 : 1;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(shared.pending_count(), std::size_t{threads * jobs_per_thread * 3});
  EXPECT_EQ(read_text(dir_ / "pending.json"), model::to_json(*shared.pending->lock(), model::Layout::Pretty));
  // Writes may be shared between jobs, so there can be fewer renames than the 96 jobs, but never
  // more.
  EXPECT_LE(renames.count(), threads * jobs_per_thread);
}
#endif

TEST_F(StateTest, ConcurrentScansAreAllStored) {
  SharedState shared = load();
  constexpr int threads = 4, per_thread = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([copy = shared.clone(), t] {
      // Values `t*1000+i` are distinct, for example t=3, i=24 gives `3024`, so all 100 scans are
      // stored.
      for (int i = 0; i < per_thread; ++i) copy.queue_scan(std::to_string(t * 1000 + i), "EAN_13", "print", "j", "l");
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(shared.pending_count(), std::size_t{threads * per_thread});
  auto stored = model::scan_events_from_text(read_text(dir_ / "pending.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), std::size_t{threads * per_thread});
}

// ---- push_job ----

model::JobSummary job_named(const std::string& id) {
  // Every field is fixed except the id, so the events emitted can be compared with `to_json` of an
  // equal summary.
  return model::JobSummary{.id = id,
                           .source = "raw-proxy",
                           .label = "127.0.0.1:1",
                           .bytes = 3,
                           .barcodes = {{"CODE_128", "1"}},
                           .captured_at = "t",
                           .forwarded = true,
                           .error = std::nullopt};
}

TEST_F(StateTest, PushJobKeepsTheNewest200AndAnnouncesEach) {
  SharedState shared = load();
  testing_support::RecordingAppHandle app;
  // Each push puts the newest job at the front, so `job-200` leads and `job-1` is last.
  for (int i = 1; i <= 200; ++i) shared.push_job(app, job_named("job-" + std::to_string(i)));
  ASSERT_EQ(shared.jobs->lock()->size(), 200u);
  EXPECT_EQ(shared.jobs->lock()->front().id, "job-200");
  EXPECT_EQ(shared.jobs->lock()->back().id, "job-1");

  // The 201st push drops the oldest job to keep the list at 200, and it still emits a
  // `capture-job` event for the new job.
  shared.push_job(app, job_named("job-201"));
  {
    auto jobs = shared.jobs->lock();
    ASSERT_EQ(jobs->size(), 200u);
    EXPECT_EQ(jobs->front().id, "job-201");
    EXPECT_EQ(jobs->back().id, "job-2");
  }
  auto events = app.events();
  ASSERT_EQ(events.size(), 201u);
  EXPECT_EQ(events.back().name, "capture-job");
  EXPECT_EQ(events.back().payload, model::to_json(job_named("job-201")));
}

// Looks at the job list from another thread while the event is delivered; fails the emit on request.
class ProbingAppHandle : public base::AppHandle {
 public:
  explicit ProbingAppHandle(SharedState shared, bool fail) : shared_(std::move(shared)), fail_(fail) {}

  base::Result<void> emit(std::string_view, std::string) override {
    // Locks the job list from another thread while the emit is in progress. If the caller still
    // held the lock, this task would block.
    auto size = std::async(std::launch::async, [jobs = shared_.jobs] { return jobs->lock()->size(); });
    // The jobs lock must be free by now; a held lock shows as a time-out, not a hang.
    unlocked_ = size.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (unlocked_) seen_ = size.get();
    // The failing pass returns an error so the test can check that `push_job` ignores it.
    if (fail_) return base::fail("window gone");
    return {};
  }

  SharedState shared_;
  bool fail_;
  bool unlocked_ = false;
  std::size_t seen_ = 0;
};

TEST_F(StateTest, PushJobEmitsAfterUnlockingAndIgnoresEmitFailures) {
  SharedState shared = load();
  // The second pass sees two jobs, and `b` is at the front even though its emit failed.
  for (bool fail : {false, true}) {
    ProbingAppHandle app(shared.clone(), fail);
    shared.push_job(app, job_named(fail ? "b" : "a"));
    EXPECT_TRUE(app.unlocked_);
    EXPECT_EQ(app.seen_, fail ? 2u : 1u);
  }
  EXPECT_EQ(shared.jobs->lock()->front().id, "b");
}

// A clone must share config, auth, the pending list and the job list, so a change through one is
// visible through the other.
TEST_F(StateTest, ClonesShareTheFourValues) {
  SharedState shared = load();
  SharedState copy = shared.clone();
  EXPECT_EQ(copy.data_dir, shared.data_dir);
  copy.config->lock()->station_id = "via copy";
  copy.auth->lock()->access_token = "token";
  copy.queue_scan("1", "CODE_128", "print", "j", "l");
  testing_support::RecordingAppHandle app;
  copy.push_job(app, job_named("j"));
  EXPECT_EQ(shared.config->lock()->station_id, "via copy");
  EXPECT_EQ(shared.auth->lock()->access_token, "token");
  EXPECT_EQ(shared.pending_count(), 1u);
  EXPECT_EQ(shared.jobs->lock()->size(), 1u);
}

}  // namespace
