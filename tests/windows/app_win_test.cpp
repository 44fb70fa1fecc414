// The Windows program's commands: the printer commands reach PowerShell, the data folder is the roaming
// application data folder, and the cloud link speaks HTTP over WinHTTP.
#include <stdlib.h>
#include <windows.h>

#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/http.h"
#include "base/paths.h"
#include "core/model.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// Fixture that gives each test a temporary folder, a PowerShell state file, an AppState loaded
// from the folder's data subfolder and a recording app handle. dir_ is declared before state_, so
// it is built first and state_'s initializer can already use dir_.path(); reordering these members
// would break that.
class WindowsAppTest : public testing::Test {
 protected:
  void SetUp() override {
    state_file_ = dir_.path() / "printers.json";
    // The state file is named through this process's environment, so whatever reads
    // QP_POWERSHELL_STATE finds this test's file; ASSERT stops the test if the variable cannot be
    // set.
    ASSERT_EQ(_wputenv_s(L"QP_POWERSHELL_STATE", state_file_.c_str()), 0);
    // The expected listing in PrinterCommandsGoThroughPowerShell comes from this seed: the
    // printer's port IP_1 is matched to the port entry of the same name, and that entry's host
    // gives the printer its address.
    std::ofstream(state_file_) << json{{"printers", {{{"name", "Zebra"}, {"driver", "ZDesigner"}, {"port", "IP_1"}}}},
                                       {"ports", {{{"name", "IP_1"}, {"host", "192.0.2.10"}, {"number", 0}}}}}
                                      .dump();
  }

  // Folds dispatch's nested result into one string so tests can compare text: an empty outer
  // result means the command is unknown, an inner value is the reply, and an inner error is
  // prefixed with "error: ".
  std::string call(std::string_view command, std::string_view args = "{}") {
    auto reply = app::dispatch(*state_, command, args, app_);
    if (!reply) return "no such command";
    return reply->has_value() ? **reply : "error: " + reply->error();
  }

  TempDir dir_;
  fs::path state_file_;
  // Loaded from the data subfolder of dir_, which already exists because it is declared first.
  std::unique_ptr<app::AppState> state_ =
      std::make_unique<app::AppState>(*state::SharedState::load(dir_.path() / "data"));
  // Shared with dispatch on every call, so one handle serves the whole test.
  capture::AppHandlePtr app_ = std::make_shared<testing_support::RecordingAppHandle>();
};

TEST_F(WindowsAppTest, PrinterCommandsGoThroughPowerShell) {
  EXPECT_EQ(call("list_system_printers"),
            R"([{"name":"Zebra","driver":"ZDesigner","port":"IP_1","address":"192.0.2.10:9100","isVirtual":false}])");
  EXPECT_EQ(
      call("get_virtual_printer_status"),
      R"({"installed":false,"name":"Quorvel Print","detail":"Not installed yet. Choose the physical destination printer, then create it."})");
  EXPECT_EQ(
      call("install_virtual_printer", R"({"targetPrinter":"Zebra"})"),
      R"({"installed":true,"name":"Quorvel Print","detail":"Ready in the system print dialog. Keep RAW capture running while printing."})");
  // Naming the virtual printer itself as the target is refused with an error instead of a status.
  EXPECT_EQ(call("install_virtual_printer", R"({"targetPrinter":"Quorvel Print"})"),
            "error: Quorvel Print cannot forward to itself");
  EXPECT_EQ(
      call("remove_virtual_printer"),
      R"({"installed":false,"name":"Quorvel Print","detail":"Not installed yet. Choose the physical destination printer, then create it."})");
}

// A printer that PowerShell could not read leaves the others listed; what it said goes to the job list,
// once however often the page asks, and again when it changes.
TEST_F(WindowsAppTest, PrintersThatCannotBeReadAreRecordedOnceBesideTheListing) {
  // Gathers only the windows-printers records in the order recent_jobs lists them; the final
  // expectation shows the newest record first.
  auto unread_records = [&] {
    std::vector<std::string> errors;
    for (const auto& job : json::parse(call("recent_jobs"))) {
      if (job["source"] == "windows-printers") errors.push_back(job["error"]);
    }
    return errors;
  };
  // Rewrites the state file with one readable printer and one that carries only an error; no ports
  // list is written, so the readable printer's address comes out null.
  auto answer_with = [&](const std::string& error) {
    std::ofstream(state_file_) << json{{"printers",
                                        {{{"name", "Zebra"}, {"driver", "ZDesigner"}, {"port", "USB001"}},
                                         {{"name", "Far"}, {"error", error}}}}}
                                      .dump();
  };
  const std::string listed =
      R"([{"name":"Zebra","driver":"ZDesigner","port":"USB001","address":null,"isVirtual":false}])";
  const std::string prefix = "some printers or ports could not be read and are not listed whole: ";
  answer_with("The RPC server is unavailable.");
  EXPECT_EQ(call("list_system_printers"), listed);
  // A second listing with the same error must not add a second record.
  EXPECT_EQ(call("list_system_printers"), listed);
  EXPECT_EQ(unread_records(), std::vector<std::string>{prefix + "The RPC server is unavailable."});
  // Changing the error text counts as a new answer, so one more record is expected.
  answer_with("Access was denied.");
  EXPECT_EQ(call("list_system_printers"), listed);
  EXPECT_EQ(unread_records(),
            (std::vector<std::string>{prefix + "Access was denied.", prefix + "The RPC server is unavailable."}));
}

// spoolDir is UTF-8 text: saving it makes the folder it names.
TEST_F(WindowsAppTest, SavedSpoolFolderWithANonAsciiNameIsMadeWhereItIsNamed) {
  // The whole config is read back and resent, so save_config receives every field and only
  // spoolDir changes.
  json config = json::parse(call("get_config"));
  // The two escaped bytes are the UTF-8 form of the same letter that the checks below write as one
  // UTF-16 unit.
  config["spoolDir"] = dir_.path().string() + "\\Lager B\xC3\xBCro";
  json saved = json::parse(call("save_config", json{{"config", config}}.dump()));
  EXPECT_EQ(saved["spoolDir"], config["spoolDir"]);
  EXPECT_TRUE(fs::is_directory(dir_.path() / L"Lager B\u00FCro"));
  // If the text were read byte by byte in a code page, each byte would become its own letter and
  // this second name would appear; its absence shows the setting was read as UTF-8.
  EXPECT_FALSE(fs::exists(dir_.path() / L"Lager B\u00C3\u00BCro"));
}

TEST(WindowsApp, DataFolderIsTheRoamingApplicationDataFolder) {
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  // The path is copied into expected before CoTaskMemFree releases the string that
  // SHGetKnownFolderPath allocated.
  fs::path expected = fs::path(roaming) / "com.quorvel.print";
  CoTaskMemFree(roaming);
  EXPECT_EQ(app::data_directory("com.quorvel.print"), expected);
}

// One canned answer per connection, after the whole request (headers and announced body) has arrived.
class OneShotServer {
 public:
  // The listener is bound and port_ is set before the thread starts, so url() can be used as soon
  // as the constructor returns.
  explicit OneShotServer(std::string answer) : listener_(testing_support::listen_loopback()) {
    port_ = testing_support::port_of(listener_);
    // Serves exactly one accepted connection; if accept fails the thread ends without answering
    // and request_ stays empty.
    thread_ = std::thread([this, answer = std::move(answer)] {
      auto accepted = listener_.accept();
      if (!accepted) return;
      char chunk[4096];
      for (;;) {
        // Each pass first checks whether what has arrived is complete and only then reads more.
        // The head ends at the first blank line, and the body length comes from Content-Length, or
        // 0 if that header is absent.
        auto head_end = request_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          // The search is case-sensitive, so a header spelled in another case is not found and the
          // body is taken as empty.
          if (auto at = request_.find("Content-Length: "); at != std::string::npos) {
            // 16 is the length of "Content-Length: ", and stoul stops at the following CR. For
            // example, "Content-Length: 39" means the request is complete once its size reaches
            // head_end + 4 + 39.
            length = std::stoul(request_.substr(at + 16));
          }
          if (request_.size() >= head_end + 4 + length) break;
        }
        auto got = accepted->socket.read(chunk);
        // A failed read or a closed connection (0 bytes) ends the wait; the canned answer is still
        // written.
        if (!got || *got == 0) break;
        request_.append(chunk, *got);
      }
      (void)accepted->socket.write_all(answer);
      // Closing after the write lets the client see the end of a "Connection: close" answer.
      accepted->socket.close();
    });
  }
  // Returns only once the serving thread has finished, that is, after accept has returned and any
  // answer has been written.
  ~OneShotServer() { thread_.join(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& request() const { return request_; }  // after the answer was read

 private:
  base::Socket listener_;
  std::uint16_t port_ = 0;
  // Written only by the serving thread; a client that has read the answer sees the complete
  // request.
  std::string request_;
  std::thread thread_;
};

TEST(WindowsHttp, PostsFormsAndJsonAndReadsTheAnswer) {
  auto client = base::http::Client::create();
  ASSERT_TRUE(client) << client.error().full();
  {
    OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
        "Connection: close\r\n\r\n{\"ok\":true}");
    // The expected body shows the form encoding: the space becomes + and & becomes %26.
    auto response = client->post_form(server.url("/token"), {{"grant_type", "device code"}, {"client_id", "a&b"}});
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), 11u);
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"ok\":true}");
    // The body can be taken only once; a second read yields no value.
    EXPECT_FALSE(response->read_body());  // once only
    EXPECT_TRUE(server.request().starts_with("POST /token HTTP/1.1\r\n"));
    EXPECT_NE(server.request().find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_TRUE(server.request().ends_with("\r\n\r\ngrant_type=device+code&client_id=a%26b"));
  }
  {
    OneShotServer server("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto response = client->post_json(server.url("/scans?x=1"), R"({"a":1})", "tok");
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->status(), 202);
    EXPECT_EQ(*response->read_body(), "");
    EXPECT_TRUE(server.request().starts_with("POST /scans?x=1 HTTP/1.1\r\n"));
    EXPECT_NE(server.request().find("Authorization: Bearer tok\r\n"), std::string::npos);
    EXPECT_TRUE(server.request().ends_with(R"({"a":1})"));
  }
  // A token containing CR LF must not produce a response.
  EXPECT_FALSE(client->post_json("http://127.0.0.1:1/", "{}", "bad\r\nX: y"));
}

TEST(WindowsHttp, RedirectsAreAnswersAndSilenceTimesOut) {
  // 500 ms is the limit that the silent server below runs into.
  auto client = base::http::Client::create({.timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(client);
  {
    OneShotServer server(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    auto response = client->get(server.url("/feed"));
    ASSERT_TRUE(response) << response.error().full();
    // The 302 is returned as the answer itself, with its status, and is not followed to Location.
    EXPECT_EQ(response->status(), 302);
  }
  // A server that accepts and never answers.
  base::Socket silent = testing_support::listen_loopback();
  // The silent socket is never accepted on, so no bytes ever come back and the call ends with the
  // client's timeout text.
  auto response = client->get("http://127.0.0.1:" + std::to_string(testing_support::port_of(silent)) + "/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().full(), "operation timed out");
}

TEST_F(WindowsAppTest, SignInStartsOverWinHttp) {
  {
    OneShotServer identity(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 121\r\n\r\n"
        R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://id.example/device","expires_in":600,"interval":5})");
    // This issuer ends with a slash and the later one does not; in both cases the device path is
    // appended with a single slash between.
    state_->shared.config->lock()->issuer = identity.url("/realms/dev/");
    // Snake-case fields in the answer become camel case, and verificationUriComplete, which the
    // answer lacks, is null.
    EXPECT_EQ(
        call("begin_login"),
        R"({"userCode":"ABCD-EFGH","verificationUri":"https://id.example/device","verificationUriComplete":null,"expiresIn":600,"interval":5})");
    EXPECT_TRUE(identity.request().starts_with("POST /realms/dev/protocol/openid-connect/auth/device HTTP/1.1\r\n"))
        << identity.request();
  }
  // This server lives to the end of the test, so its destructor joins only after begin_login has
  // read the answer.
  OneShotServer refusing("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 11\r\n\r\nbad client.");
  state_->shared.config->lock()->issuer = refusing.url("/realms/dev");
  // The error carries both the status and the body text of the refusal.
  EXPECT_EQ(call("begin_login"), "error: device authorization failed with 400: bad client.");
}

// A run of the program's start-up (station_win.exe, beside this test) on `data`, until `stop` appears; its
// standard error goes to `log`.
class Station {
 public:
  // The program path and both argument paths are each quoted, so spaces in them survive. The log
  // is created anew for each run, can be inherited, and stays readable while the child writes to
  // it.
  Station(const fs::path& data, const fs::path& stop, const fs::path& log) {
    wchar_t self[MAX_PATH];
    // The station program is expected in the same folder as the running test executable.
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path program = fs::path(self).parent_path() / L"station_win.exe";
    std::wstring command = L"\"" + program.wstring() + L"\" \"" + data.wstring() + L"\" \"" + stop.wstring() + L"\"";
    SECURITY_ATTRIBUTES inherited{
        .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    log_ = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = log_;
    startup.hStdError = log_;
    // CreateProcessW may write into the command-line buffer, so it gets the string's writable
    // data; inheritance is TRUE so the child receives the log handle as its output and error.
    started_ =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_) != 0;
  }
  // A child that has not ended by itself (a zero-timeout wait) is terminated with status 1 before
  // its handles are closed.
  ~Station() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    CloseHandle(log_);
  }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  [[nodiscard]] bool started() const { return started_; }

  // The exit status once the program has ended by itself within `limit`.
  std::optional<DWORD> exit_within(std::chrono::milliseconds limit) {
    // Waits at most limit; if the process is still running, no status is returned, so a hung child
    // shows up as nullopt rather than a code.
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  HANDLE log_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// Drops every CR so text compares the same whatever the line endings; a missing file reads as an
// empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::erase(text, '\r');
  return text;
}

// Every entry below `folder` with its size, modification time and bytes.
std::map<fs::path, std::string> snapshot(const fs::path& folder) {
  std::map<fs::path, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Directories contribute only their write time, and files add their size and content, so a
    // change to any of these, or an added or removed entry, makes two snapshots differ.
    std::string state = std::to_string(entry.last_write_time().time_since_epoch().count());
    if (entry.is_regular_file()) state += " " + std::to_string(entry.file_size()) + " " + read_text(entry.path());
    entries[fs::relative(entry.path(), folder)] = state;
  }
  return entries;
}

std::multiset<std::string> queued_values(const fs::path& data) {
  std::multiset<std::string> values;
  // Parsing without exceptions turns a missing or malformed file into a non-array value, which
  // gives an empty set.
  const json pending = json::parse(read_text(data / "pending.json"), nullptr, false);
  if (pending.is_array()) {
    // A multiset keeps duplicates, so a scan queued twice counts twice; an event without rawValue
    // counts as "".
    for (const auto& event : pending) values.insert(event.value("rawValue", ""));
  }
  return values;
}

template <class Check>
bool eventually(Check check) {
  // Polls every 50 ms and gives up after 20 s, returning false; the check runs at least once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A second start on a folder in use leaves it to the running program: each label reaches the printer
// once and every scan is kept.
TEST(WindowsStation, SecondStartLeavesTheFolderToTheRunningProgram) {
  TempDir dir;
  testing_support::Sink printer;
  const fs::path data = dir.path() / "data";
  const fs::path spool = dir.path() / "spool";
  const fs::path stop = dir.path() / "stop";
  fs::create_directories(data);
  fs::create_directories(spool);
  // Starts from the default config and switches it to spool-folder mode, watching spool and
  // forwarding to the local sink.
  json config = json::parse(model::to_json(model::AppConfig::make_default(), model::Layout::Compact));
  config["mode"] = "spool-folder";
  config["spoolDir"] = base::path_to_utf8(spool);
  config["forwardAddr"] = printer.address();
  std::ofstream(data / "config.json", std::ios::binary) << config.dump(2);

  Station first(data, stop, dir.path() / "first.log");
  ASSERT_TRUE(first.started());
  // The processed subfolder appearing is taken as the sign that the first program is ready; its
  // log is printed if that never happens.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(spool / "processed"); })) << read_text(dir.path() / "first.log");
  // Taken before the second start, so any write by the second program changes the snapshot.
  const auto before = snapshot(data);

  Station second(data, stop, dir.path() / "second.log");
  ASSERT_TRUE(second.started());
  // The second program must end by itself with status 0 and the already-running message, and leave
  // the data folder unchanged.
  const auto ended = second.exit_within(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the second program runs on";
  EXPECT_EQ(*ended, 0U);
  EXPECT_EQ(read_text(dir.path() / "second.log"), "Quorvel Print is already running.\n");
  EXPECT_EQ(snapshot(data), before);

  std::multiset<std::string> labels;
  std::size_t total = 0;
  for (int number = 1; number <= 8; ++number) {
    const std::string label = "^XA^BCN,100^FDPKG-" + std::to_string(number) + "^FS^XZ";
    // Each label is written outside the spool and then renamed in, so the program never sees a
    // half-written file.
    std::ofstream(dir.path() / "part", std::ios::binary) << label;
    fs::rename(dir.path() / "part", spool / ("job-" + std::to_string(number) + ".zpl"));
    total += label.size();
    labels.insert("PKG-" + std::to_string(number));
  }
  ASSERT_TRUE(printer.wait_for_bytes(total, std::chrono::seconds(20)));
  // Waits for both outcomes, printed bytes and eight queued scans, before stopping the first
  // program with the stop file.
  ASSERT_TRUE(eventually([&] { return queued_values(data).size() == 8; }));
  std::ofstream(stop) << "";
  EXPECT_EQ(first.exit_within(std::chrono::seconds(15)), std::optional<DWORD>(0));

  // Each label once: a second program would have sent each again.
  const std::string received = printer.received();
  EXPECT_EQ(received.size(), total);
  for (int number = 1; number <= 8; ++number) {
    const std::string label = "^FDPKG-" + std::to_string(number) + "^FS";
    // find equals rfind only if a label occurs at most once; the exact byte count above rules out
    // a missing one. The ^FS delimiter keeps one label from matching inside another.
    EXPECT_EQ(received.find(label), received.rfind(label)) << label;
  }
  // Each PKG value is queued exactly once, so no scan was lost or doubled.
  EXPECT_EQ(queued_values(data), labels);
}

// Programs that only read the lock file (a backup, an indexer, a virus scanner), however they share it, do
// not stop a start; while a program holds the folder the file cannot be deleted and a second program still
// leaves the folder alone.
TEST(WindowsStation, ReadersOfTheLockFileDoNoHarm) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path lock_file = data / "instance.lock";
  fs::create_directories(data);
  // An empty lock file already exists, as if left behind by an earlier run.
  std::ofstream(lock_file, std::ios::binary) << "";
  for (const DWORD sharing : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE},
                              DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    // Adds the sharing flags to any failure message from this pass.
    SCOPED_TRACE(sharing);
    HANDLE reader =
        CreateFileW(lock_file.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The claim is made while another handle reads the file with the sharing mode under test.
    auto state = app::setup(app::claim_data_folder(data));
    EXPECT_TRUE(state) << (state ? "" : state.error());
    CloseHandle(reader);
    if (!state) continue;

    // While the folder is held, the lock file cannot be deleted.
    EXPECT_FALSE(DeleteFileW(lock_file.c_str()));
    EXPECT_TRUE(fs::exists(lock_file));
    HANDLE later_reader = CreateFileW(lock_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(later_reader, INVALID_HANDLE_VALUE);
    char byte = 0;
    DWORD got = 1;
    // The file stays empty and can still be read by others while it is held.
    EXPECT_TRUE(ReadFile(later_reader, &byte, 1, &got, nullptr));
    EXPECT_EQ(got, 0U);
    // A separate process started on the held folder must end by itself with status 0 and the
    // already-running message.
    Station second(data, dir.path() / "stop", dir.path() / "second.log");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_within(std::chrono::seconds(10)), std::optional<DWORD>(0)) << "the second program runs on";
    EXPECT_EQ(read_text(dir.path() / "second.log"), "Quorvel Print is already running.\n");
    CloseHandle(later_reader);
    // Drops the state this pass set up, so the next sharing mode can claim the folder again.
    state->reset();
  }
}

}  // namespace
