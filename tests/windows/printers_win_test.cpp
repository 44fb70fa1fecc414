// The Windows printer module against the PowerShell stand-in, which keeps printers and ports in a state
// file of each test and records every call. The temporary folder lies under a user folder with a blank, as
// it does for many real users.
#include <stdlib.h>
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "printers/windows.h"
#include "stand_in.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using printers::SystemPrinter;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowsPrintersTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / (std::string("qp-printers-") + info->name());
    temp_ = root_ / "Front Desk" / "Temp";
    fs::remove_all(root_);
    fs::create_directories(temp_);
    saved_tmp_ = fs::temp_directory_path();
    ASSERT_EQ(_wputenv_s(L"QP_POWERSHELL_STATE", state_path().c_str()), 0);
    set_temp(temp_);
    set_state(json::object());
  }
  void TearDown() override {
    set_temp(saved_tmp_);
    fs::remove_all(root_);
  }

  static void set_temp(const fs::path& folder) {
    _wputenv_s(L"TMP", folder.c_str());
    _wputenv_s(L"TEMP", folder.c_str());
  }

  fs::path state_path() const { return root_ / "state.json"; }
  void set_state(const json& state) { std::ofstream(state_path(), std::ios::binary) << state.dump(); }
  json state() const { return json::parse(read_text(state_path())); }

  // The calls the stand-in received, oldest first.
  std::vector<json> calls() const {
    std::vector<json> lines;
    std::ifstream in(root_ / "state.json.calls", std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path temp_;
  fs::path saved_tmp_;
};

json printer(std::string name, std::string driver, std::string port) {
  return json{{"name", std::move(name)}, {"driver", std::move(driver)}, {"port", std::move(port)}};
}

json listing(std::string out, int exit = 0, std::string err = "") {
  return json{{"listing", {{"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit", exit}}}};
}

// The launcher command for the script path and extra elements, each already quoted for the command line.
std::string launcher_command(const std::string& quoted_path, const std::vector<std::string>& extra) {
  std::string command =
      "$p = Start-Process -FilePath '" + base::path_to_utf8(testing_support::system_powershell()) +
      "' -Verb RunAs -Wait -PassThru -ArgumentList @('-NoProfile','-ExecutionPolicy','Bypass','-File','" + quoted_path +
      "'";
  for (const auto& element : extra) command += ",'" + element + "'";
  return command + "); if (-not $p) { exit 1223 }; exit $p.ExitCode";
}

// Program names compared as Windows compares them: ASCII letter case ignored.
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string program_of(const json& call) { return lower_ascii(call["program"]); }

std::string system_powershell_text() { return lower_ascii(base::path_to_utf8(testing_support::system_powershell())); }

std::string user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string sid = base::path_to_utf8(text);
  LocalFree(text);
  return sid;
}

// The creation flags of every process the program starts while it lives: the test program's own import of
// CreateProcessW, which the program's process layer calls, points at a recorder for the scope.
class CreationFlagsSeen {
 public:
  CreationFlagsSeen() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    EXPECT_TRUE(point_import_at(reinterpret_cast<ULONG_PTR>(&record))) << "no import of CreateProcessW";
  }
  ~CreationFlagsSeen() { point_import_at(reinterpret_cast<ULONG_PTR>(real_)); }
  CreationFlagsSeen(const CreationFlagsSeen&) = delete;
  CreationFlagsSeen& operator=(const CreationFlagsSeen&) = delete;

  std::vector<DWORD> flags() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  using Create = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                               LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);

  static BOOL WINAPI record(LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                            LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder,
                            LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(flags);
    }
    return real_(application, line, process, thread, inherit, flags, environment, folder, startup, info);
  }

  static bool point_import_at(ULONG_PTR target) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    bool found = false;
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); module->Name != 0;
         ++module) {
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
          base + (module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk));
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* named = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::string_view(reinterpret_cast<const char*>(named->Name)) != "CreateProcessW") continue;
        DWORD protection = 0;
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
        if (real_ == nullptr) real_ = reinterpret_cast<Create>(slots->u1.Function);
        slots->u1.Function = target;
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
        found = true;
      }
    }
    return found;
  }

  static inline std::mutex mutex_;
  static inline std::vector<DWORD> seen_;
  static inline Create real_ = nullptr;
};

TEST_F(WindowsPrintersTest, ListingReadsPortsAddressesAndSortsByLowerCasedName) {
  set_state(json{{"printers",
                  {printer("b", "Generic", "IP_9101"), printer("A", "ZDesigner", "IP_0"),
                   printer("a", "ZDesigner", "USB001"), printer("Quorvel Print", "ZDesigner", "QuorvelPrint-9100"),
                   printer("Quorvel-Print", "Other", "NUL:"), printer("quorvel print 2", "Other", "gone")}},
                 {"ports",
                  {{{"name", "IP_0"}, {"host", "192.0.2.10"}, {"number", 0}},
                   {{"name", "IP_9101"}, {"host", "192.0.2.10"}, {"number", 9101}},
                   {{"name", "USB001"}, {"host", ""}, {"number", 0}},
                   {{"name", "QuorvelPrint-9100"}, {"host", "127.0.0.1"}, {"number", 9100}}}}});
  auto listed = printers::list_windows_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<SystemPrinter> expected{
      {"A", "ZDesigner", "IP_0", "192.0.2.10:9100", false},
      {"a", "ZDesigner", "USB001", std::nullopt, false},
      {"b", "Generic", "IP_9101", "192.0.2.10:9101", false},
      {"Quorvel Print", "ZDesigner", "QuorvelPrint-9100", "127.0.0.1:9100", true},
      {"quorvel print 2", "Other", "gone", std::nullopt, false},
      {"Quorvel-Print", "Other", "NUL:", std::nullopt, false},
  };
  EXPECT_EQ(*listed, expected);

  // Exactly four arguments, the listing script last, to the system's own PowerShell.
  auto received = calls();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(program_of(received[0]), system_powershell_text());
  EXPECT_EQ(received[0]["argv"],
            json({"-NoProfile", "-NonInteractive", "-Command", std::string(printers::windows_listing_script())}));
}

TEST_F(WindowsPrintersTest, ListingOutputIsDecodedAsOneValue) {
  struct Case {
    std::string out;
    int exit;
    std::string err;
    std::vector<std::string> names;  // when it succeeds
    std::string error;               // the whole error text when it fails
  };
  const std::string one = R"({"name":"Z","driver":"d","port":"p","address":null,"isVirtual":false})";
  std::vector<Case> cases{
      {"null", 0, "", {}, ""},
      {"\r\n[]\r\n", 0, "", {}, ""},
      {one, 0, "", {"Z"}, ""},
      {"[" + one + R"(,{"name":"Y","driver":"d","port":"p","isVirtual":true,"shared":{"x":[1]}}])",
       0,
       "",
       {"Y", "Z"},
       ""},
      {"", 0, "", {}, "decode Windows printer list: EOF while parsing a value at line 1 column 0"},
      {" \r\n\t", 0, "", {}, "decode Windows printer list: EOF while parsing a value at line 1 column 0"},
      {one + one, 0, "", {}, "decode Windows printer list: trailing characters at line 1 column 70"},
      {R"([{"Name":"Z","driver":"d","port":"p","isVirtual":false}])", 0, "", {}, "missing field `name`"},
      {R"([{"driver":"d","isVirtual":false}])", 0, "", {}, "missing field `name`"},
      {R"([{"name":"Z","isVirtual":false}])", 0, "", {}, "missing field `driver`"},
      {R"([)" + one + R"(,{"name":"Z","driver":"d","port":"p","isVirtual":"yes"}])",
       0,
       "",
       {},
       R"(invalid type: string "yes", expected a boolean)"},
      {R"([{"name":5,"driver":"d","port":"p","isVirtual":true}])",
       0,
       "",
       {},
       "invalid type: integer `5`, expected a string"},
      {R"("Z")", 0, "", {}, R"(invalid type: string "Z", expected struct SystemPrinter)"},
      {one, 1, "", {}, "Windows printer query failed: "},
      {one, 1, "  Get-Printer : access denied \r\n", {}, "Windows printer query failed: Get-Printer : access denied"},
  };
  for (const auto& c : cases) {
    set_state(listing(c.out, c.exit, c.err));
    auto listed = printers::list_windows_printers();
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << c.out << ": " << listed.error().full();
      std::vector<std::string> names;
      for (const auto& p : *listed) names.push_back(p.name);
      EXPECT_EQ(names, c.names) << c.out;
    } else {
      ASSERT_FALSE(listed) << c.out;
      EXPECT_EQ(listed.error().full(), c.error) << c.out;
    }
  }
}

TEST_F(WindowsPrintersTest, ReaderTakesAddressAsStringNullOrMissing) {
  auto read =
      printers::system_printer_from_json(R"({"isVirtual":true,"port":"p","address":"h:1","driver":"d","name":"n"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (SystemPrinter{"n", "d", "p", "h:1", true}));
  read = printers::system_printer_from_json(R"({"name":"n","driver":"d","port":"p","isVirtual":false})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->address, std::nullopt);
  read = printers::system_printer_from_json(R"({"name":"n","driver":"d","port":"p","address":7,"isVirtual":false})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "invalid type: integer `7`, expected a string");
}

TEST_F(WindowsPrintersTest, StatusKnowsBothNamesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string name;
    bool installed;
  };
  for (const Case& c : std::vector<Case>{{"QUORVEL PRINT", true},
                                         {"quorvel-print", true},
                                         {"Quorvel Print 2", false},
                                         {"Quorvel_Print", false},
                                         {"Quorvel Prınt", false}}) {
    set_state(json{{"printers", {printer(c.name, "d", "p"), printer("Zebra", "d", "p")}}});
    auto status = printers::virtual_printer_status();
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(status->installed, c.installed) << c.name;
    EXPECT_EQ(status->name, "Quorvel Print");
    EXPECT_EQ(status->detail, c.installed ? printers::detail_ready_windows : printers::detail_not_installed);
  }
  set_state(listing("", 1, "no"));
  EXPECT_EQ(printers::virtual_printer_status().error().full(), "Windows printer query failed: no");
}

// A stopped Print Spooler fails the queries: the listing and the status are errors carrying its text, not
// an empty list that reads as "not installed yet".
TEST_F(WindowsPrintersTest, StoppedSpoolerIsAListingErrorWithItsText) {
  set_state(json{{"spooler", "stopped"}});
  const std::string expected =
      "Windows printer query failed: The spooler service is not reachable.  Ensure the spooler service is running.";
  auto listed = printers::list_windows_printers();
  ASSERT_FALSE(listed) << listed->size() << " printers listed";
  EXPECT_EQ(listed.error().full(), expected);
  auto status = printers::virtual_printer_status();
  ASSERT_FALSE(status) << status->detail;
  EXPECT_EQ(status.error().full(), expected);
}

// A printer whose server is away or a port the user may not read is one error among the answers: the
// others are listed and what could not be read is said beside them. Only a query that leaves no list fails.
TEST_F(WindowsPrintersTest, PrintersAndPortsThatCannotBeReadLeaveTheOthersListed) {
  const std::string away = "The RPC server is unavailable.";
  const std::string denied = "Access was denied to the specified resource.";
  const json port_ip1{{"name", "IP_1"}, {"host", "192.0.2.10"}, {"number", 9100}};
  struct Case {
    std::string what;
    json printers;
    json ports;
    std::vector<SystemPrinter> listed;
    std::vector<std::string> unread;
    std::string error;  // the whole error text when the listing fails
  };
  std::vector<Case> cases{
      {"a printer whose server is away",
       {printer("Dock", "ZDesigner", "IP_1"),
        {{"name", "\\\\away\\Far"}, {"error", away}},
        printer("Zebra", "Generic", "USB001")},
       {port_ip1},
       {{"Dock", "ZDesigner", "IP_1", "192.0.2.10:9100", false}, {"Zebra", "Generic", "USB001", std::nullopt, false}},
       {away},
       ""},
      {"a port the user may not read",
       {printer("Dock", "ZDesigner", "IP_1"), printer("Zebra", "Generic", "IP_2")},
       {port_ip1, {{"name", "IP_2"}, {"error", denied}}},
       {{"Dock", "ZDesigner", "IP_1", "192.0.2.10:9100", false}, {"Zebra", "Generic", "IP_2", std::nullopt, false}},
       {denied},
       ""},
      {"no port readable at all",
       {printer("Dock", "ZDesigner", "IP_1")},
       {{{"name", "IP_1"}, {"error", denied}}},
       {{"Dock", "ZDesigner", "IP_1", std::nullopt, false}},
       {denied},
       ""},
      {"no printer readable at all",
       {{{"name", "Far"}, {"error", away}}, {{"name", "Farther"}, {"error", denied}}},
       {port_ip1},
       {},
       {},
       "Windows printer query failed: " + away},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "state.json.calls");
    set_state(json{{"printers", c.printers}, {"ports", c.ports}});
    auto listing = printers::read_windows_printers();
    if (!c.error.empty()) {
      ASSERT_FALSE(listing) << c.what;
      EXPECT_EQ(listing.error().full(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(listing) << c.what << ": " << listing.error().full();
    EXPECT_EQ(listing->printers, c.listed) << c.what;
    EXPECT_EQ(listing->unread, c.unread) << c.what;
    auto listed = printers::list_windows_printers();
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().full();
    EXPECT_EQ(*listed, c.listed) << c.what;
    EXPECT_EQ(calls().back()["exit"], 0) << c.what;
  }
}

// A PowerShell that does not answer (a print server away, a spooler stuck in stopping) holds the listing
// no longer than its bound: it is ended, with what it started, and the listing says so.
TEST_F(WindowsPrintersTest, PowerShellThatDoesNotAnswerIsEndedWithinItsBound) {
  set_state(json{{"printers", {printer("Zebra", "ZDesigner", "IP_1")}}, {"delay_ms", 45000}, {"helper", true}});
  auto began = std::chrono::steady_clock::now();
  auto listed = printers::list_windows_printers();
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(listed) << listed->size() << " printers listed after " << took << " s";
  EXPECT_EQ(listed.error().full(),
            "Windows printer query failed: PowerShell did not answer within 15 seconds and was ended");
  EXPECT_LT(took, 20.0);
  EXPECT_GE(took, 14.0);

  // The stand-in and its helper are gone, long before they would have ended by themselves.
  std::ifstream started(root_ / "state.json.started", std::ios::binary);
  std::string line;
  ASSERT_TRUE(std::getline(started, line));
  json ids = json::parse(line);
  ASSERT_TRUE(ids.contains("helper")) << line;
  for (const char* which : {"pid", "helper"}) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, ids[which].get<DWORD>());
    if (process == nullptr) continue;  // gone already
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << which << " still runs";
    CloseHandle(process);
  }
}

// The elevated set-up's launcher has a bound too, long enough for a person at the elevation prompt; here a
// short one stands in for it.
TEST_F(WindowsPrintersTest, LauncherThatDoesNotAnswerIsEndedAndLeavesNoScript) {
  set_state(json{{"printers", {printer("Zebra", "ZDesigner", "IP_1")}}, {"delay_ms", 45000}});
  auto began = std::chrono::steady_clock::now();
  auto code = printers::run_windows_admin_script(printers::remove_script_prefix, printers::windows_remove_script(), {},
                                                 std::chrono::seconds(3));
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(code) << "exit " << *code << " after " << took << " s";
  EXPECT_EQ(code.error().full(), "PowerShell did not answer within 3 seconds and was ended");
  EXPECT_LT(took, 15.0);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(printers::windows_admin_time_limit, std::chrono::minutes(10));
}

// The listing's PowerShell starts with no console window; the elevated set-up's launcher keeps its own.
// Under wine no console has a window, whatever the flags, so what the stand-in sees cannot tell them apart:
// the flags are read where the program hands them to the system.
TEST_F(WindowsPrintersTest, OnlyTheElevatedSetUpsLauncherStartsWithAConsoleWindow) {
  set_state(json{{"printers", {printer("Zebra", "ZDesigner", "IP_1")}}});
  std::vector<DWORD> flags;
  {
    CreationFlagsSeen seen;
    auto status = printers::install_virtual_printer("Zebra");  // the launcher, then the status's listing
    ASSERT_TRUE(status) << status.error().full();
    flags = seen.flags();
  }
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0] & CREATE_NO_WINDOW, 0u) << "the launcher";
  EXPECT_EQ(flags[1] & CREATE_NO_WINDOW, static_cast<DWORD>(CREATE_NO_WINDOW)) << "the listing";
  auto received = calls();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]["console"]["window"], false);
}

TEST_F(WindowsPrintersTest, QuotingDoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(printers::quote_powershell_string("O'Brien"), "O''Brien");
  EXPECT_EQ(printers::quote_powershell_string("\xE2\x80\x98"
                                              "a"
                                              "\xE2\x80\x99"
                                              "b"
                                              "\xE2\x80\x9A"
                                              "c"
                                              "\xE2\x80\x9B"),
            "\xE2\x80\x98\xE2\x80\x98"
            "a"
            "\xE2\x80\x99\xE2\x80\x99"
            "b"
            "\xE2\x80\x9A\xE2\x80\x9A"
            "c"
            "\xE2\x80\x9B\xE2\x80\x9B");
  EXPECT_EQ(printers::quote_powershell_string(R"(a "b" $c `d \e)"), R"(a "b" $c `d \e)");
  EXPECT_EQ(printers::quote_powershell_string(""), "");
}

TEST_F(WindowsPrintersTest, SetupRefusalsStartNothingAndWriteNothing) {
  for (const auto& [target, error] : std::vector<std::pair<std::string, std::string>>{
           {"  quorvel print \t", "Quorvel Print cannot forward to itself"},
           {"QUORVEL-PRINT", "Quorvel Print cannot forward to itself"},
           {" \t\xE3\x80\x80 ", "choose the physical printer to forward to first"},
           {"", "choose the physical printer to forward to first"}}) {
    auto result = printers::install_virtual_printer(target);
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().full(), error);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WindowsPrintersTest, SetupHandsAQuotedTargetOverAndCreatesTheQueueAndPort) {
  const std::string target = "O'Brien\xE2\x80\x99s Zebra";  // an apostrophe and a typographic quote
  set_state(json{{"printers", {printer(target, "ZDesigner ZD421", "IP_1")}}});
  auto status = printers::install_virtual_printer("  " + target + " ");
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->detail, printers::detail_ready_windows);

  auto received = calls();
  ASSERT_EQ(received.size(), 2u);  // the launcher, then the listing of the status
  const json& launcher = received[0];
  ASSERT_EQ(launcher["argv"].size(), 3u);
  EXPECT_EQ(launcher["argv"][0], "-NoProfile");
  EXPECT_EQ(launcher["argv"][1], "-Command");
  // Each element with a blank is quoted for the command line, inside its PowerShell quotes.
  const std::string script_path = launcher["elevated"][4];
  EXPECT_EQ(launcher["argv"][2], launcher_command("\"" + script_path + "\"",
                                                  {"\"-TargetPrinter:O''Brien\xE2\x80\x99\xE2\x80\x99s Zebra\""}));
  std::string file_name = fs::path(launcher["elevated"][4].get<std::string>()).filename().string();
  EXPECT_TRUE(std::regex_match(file_name, std::regex("quorvel-printer-setup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                     "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.ps1")))
      << file_name;
  EXPECT_EQ(fs::path(launcher["elevated"][4].get<std::string>()).parent_path(), temp_);
  EXPECT_EQ(launcher["TargetPrinter"], target);                     // received unchanged
  EXPECT_EQ(launcher["script"], printers::windows_setup_script());  // no byte-order mark before it
  EXPECT_EQ(launcher["exit"], 0);

  json after = state();
  EXPECT_EQ(after["printers"][1], printer("Quorvel Print", "ZDesigner ZD421", "QuorvelPrint-9100"));
  EXPECT_EQ(after["ports"][0]["name"], "QuorvelPrint-9100");
  EXPECT_EQ(after["ports"][0]["host"], "127.0.0.1");
  EXPECT_EQ(after["ports"][0]["number"], 9100);
  EXPECT_TRUE(temp_files().empty());
}

// Start-Process joins the argument list with blanks, and the elevated PowerShell splits it again: every
// name must survive that whole.
TEST_F(WindowsPrintersTest, TargetNamesWithBlanksQuotesAndBackslashesArriveWhole) {
  for (const std::string target : {"Dock Label 4", R"(\\print-server\Zebra ZD421)", R"(Lab "2" \ tab	end\)",
                                   R"(Trailing\)", "Name'With\"Quote"}) {
    set_state(json{{"printers", {printer(target, "ZDesigner", "IP_1")}}});
    auto status = printers::install_virtual_printer(target);
    ASSERT_TRUE(status) << target << ": " << status.error().full();
    EXPECT_TRUE(status->installed) << target;
    const json launcher = calls().at(0);
    EXPECT_EQ(launcher["exit"], 0) << target;
    ASSERT_EQ(launcher["elevated"].size(), 6u) << target;
    EXPECT_EQ(launcher["TargetPrinter"], target);
    EXPECT_EQ(fs::path(base::path_from_utf8(launcher["elevated"][4].get<std::string>())).parent_path(), temp_);
    fs::remove(root_ / "state.json.calls");
  }
}

TEST_F(WindowsPrintersTest, SetupRepairsAnExistingQueueAndKeepsItsPort) {
  json existing_port{{"name", "QuorvelPrint-9100"}, {"host", "127.0.0.1"}, {"number", 9100}};
  set_state(
      json{{"printers", {printer("Quorvel Print", "Old driver", "LPT1:"), printer("Zebra", "ZDesigner", "USB001")}},
           {"ports", {existing_port}}});
  auto status = printers::install_virtual_printer("Zebra");
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_TRUE(status->installed);
  json after = state();
  EXPECT_EQ(after["printers"][0], printer("Quorvel Print", "ZDesigner", "QuorvelPrint-9100"));
  EXPECT_EQ(after["ports"], json({existing_port}));  // not recreated
}

TEST_F(WindowsPrintersTest, FailedOrRefusedScriptsReportTheirTextsAndLeaveNoFile) {
  // A target that does not exist fails the script's first lookup.
  set_state(json{{"printers", {printer("Zebra", "d", "p")}}});
  auto setup = printers::install_virtual_printer("Nope");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().full(),
            "printer setup was cancelled or failed; Windows administrator approval may be required");
  EXPECT_EQ(calls().back()["exit"], 1);
  EXPECT_EQ(state()["printers"].size(), 1u);

  // The elevation prompt declined: neither script runs.
  set_state(json{{"printers", {printer("Zebra", "d", "p"), printer("Quorvel Print", "d", "QuorvelPrint-9100")}},
                 {"elevation", "refuse"}});
  setup = printers::install_virtual_printer("Zebra");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().outermost(),
            "printer setup was cancelled or failed; Windows administrator approval may be required");
  EXPECT_EQ(calls().back()["exit"], 1223);  // $p stays null: "exit $p.ExitCode" alone would exit 0
  auto removal = printers::remove_virtual_printer();
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().full(), "removing Quorvel Print was cancelled or failed");
  EXPECT_EQ(calls().back()["exit"], 1223);
  EXPECT_EQ(state()["printers"].size(), 2u);

  EXPECT_EQ(calls().size(), 3u);  // no status listing after a failure
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WindowsPrintersTest, RemovalDeletesOnlyTheDisplayNamedQueueAndItsPort) {
  set_state(json{{"printers", {printer("quorvel print", "d", "QuorvelPrint-9100"), printer("Quorvel-Print", "d", "p")}},
                 {"ports", {{{"name", "QuorvelPrint-9100"}, {"host", "127.0.0.1"}, {"number", 9100}}}}});
  auto status = printers::remove_virtual_printer();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_TRUE(status->installed);  // "Quorvel-Print" still denotes it
  EXPECT_EQ(state()["printers"], json({printer("Quorvel-Print", "d", "p")}));
  EXPECT_TRUE(state()["ports"].empty());
  auto received = calls();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["elevated"].size(), 5u);  // no extra arguments
  EXPECT_EQ(received[0]["script"], printers::windows_remove_script());

  // The queue was the last printer: an empty list, not an error about the empty listing.
  set_state(json{{"printers", {printer("Quorvel Print", "d", "QuorvelPrint-9100")}}});
  status = printers::remove_virtual_printer();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_FALSE(status->installed);
  auto listed = printers::list_windows_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_TRUE(listed->empty());

  // Nothing left to remove: the script does nothing and succeeds.
  set_state(json{{"printers", {printer("Zebra", "d", "p")}}});
  status = printers::remove_virtual_printer();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_FALSE(status->installed);
  EXPECT_EQ(status->detail, printers::detail_not_installed);
  EXPECT_TRUE(temp_files().empty());
}

// While the elevated script runs, no other program of the user can change or delete it, and it carries
// access rules of its own rather than the temporary folder's.
TEST_F(WindowsPrintersTest, ScriptFileIsHeldAndKeptFromOtherUsers) {
  temp_ = root_ / "plain";  // no blank: this case is about the file alone
  fs::create_directories(temp_);
  set_temp(temp_);
  set_state(json{{"printers", {printer("Zebra", "ZDesigner", "IP_1")}}});
  ASSERT_TRUE(printers::install_virtual_printer("Zebra"));
  auto received = calls();
  ASSERT_EQ(received.size(), 2u);
  const json probe = received[0]["probe"];
  EXPECT_EQ(probe["writable"], false);
  EXPECT_EQ(probe["deletable"], false);
  EXPECT_EQ(received[0]["script"], printers::windows_setup_script());  // PowerShell could still read it
  // Wine keeps a file's rules as its Unix mode, so it shows only that nobody else may read it: the
  // folder's rules would give Everyone (WD) read access.
  const std::string dacl = probe["dacl"];
  EXPECT_NE(dacl.find("(A;;FA;;;" + user_sid() + ")"), std::string::npos) << dacl;
  EXPECT_EQ(dacl.find(";WD)"), std::string::npos) << dacl;
  EXPECT_EQ(dacl.find(";AU)"), std::string::npos) << dacl;
  EXPECT_EQ(dacl.find(";BU)"), std::string::npos) << dacl;
  EXPECT_TRUE(temp_files().empty());

  // The rules asked for, and that the platform reads them as written.
  auto rules = printers::admin_script_access_rules();
  ASSERT_TRUE(rules) << rules.error().full();
  EXPECT_EQ(*rules, "D:P(A;;FA;;;" + user_sid() + ")(A;;FA;;;SY)(A;;FA;;;BA)");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(base::path_from_utf8(*rules).c_str(),
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  LPWSTR again = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &again, nullptr));
  EXPECT_EQ(base::path_to_utf8(again), *rules);
  LocalFree(again);
  LocalFree(descriptor);
}

// A powershell.exe in the current folder, or a PowerShell of any kind in a folder earlier on the search
// path, is never the one that runs, elevated or not.
TEST_F(WindowsPrintersTest, PowerShellIsTheSystemsOwnWhateverLiesNearby) {
  const fs::path system = testing_support::system_powershell();
  fs::copy_file(system, root_ / "powershell.exe");
  const fs::path decoys = root_ / "decoys";
  fs::create_directories(decoys);
  for (const char* name : {"powershell.com", "powershell.bat", "powershell.exe"}) fs::copy_file(system, decoys / name);
  const std::wstring saved_path = _wgetenv(L"PATH");
  ASSERT_EQ(_wputenv_s(L"PATH", (decoys.wstring() + L";" + saved_path).c_str()), 0);
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  set_state(json{{"printers", {printer("Zebra", "ZDesigner", "IP_1")}}});
  auto listed = printers::list_windows_printers();
  auto status = printers::install_virtual_printer("Zebra");
  fs::current_path(saved);
  _wputenv_s(L"PATH", saved_path.c_str());
  auto received = calls();
  ASSERT_FALSE(received.empty());
  for (const auto& call : received) EXPECT_EQ(program_of(call), system_powershell_text());
  ASSERT_TRUE(received[1].contains("elevated_program"));
  EXPECT_EQ(lower_ascii(received[1]["elevated_program"]), system_powershell_text());
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(received.size(), 3u);
}

// Names that PowerShell would read as something else: a parameter's name (any dash), a wildcard pattern,
// text in the console's code page. Set-up, repair and removal each reach exactly the named printer, and
// the listing gives the name whole.
TEST_F(WindowsPrintersTest, NamesPowerShellReadsOtherwiseReachExactlyThatPrinter) {
  // Printers that the names would reach as patterns or as parameters.
  const json others = {printer("Dock", "Other", "IP_2"), printer("Zebra L", "Other", "IP_3"),
                       printer("Label 2", "Other", "IP_4")};
  for (const std::string name : {"-Dock",
                                 "\xE2\x80\x94"
                                 "Dock",
                                 "\xE2\x80\x93"
                                 "Dock",
                                 "Zebra [Lager]", "Label*", "B\xC3\xBCro (\xC3\x84rger) #1"}) {
    json installed = others;
    installed.push_back(printer(name, "Driver of " + name, "IP_1"));
    set_state(json{{"printers", installed}});
    auto listed = printers::list_windows_printers();
    ASSERT_TRUE(listed) << name << ": " << listed.error().full();
    EXPECT_TRUE(std::ranges::any_of(*listed, [&](const SystemPrinter& p) { return p.name == name; })) << name;

    for (const char* step : {"set-up", "repair"}) {
      auto status = printers::install_virtual_printer(name);
      ASSERT_TRUE(status) << name << " " << step << ": " << status.error().full();
      EXPECT_TRUE(status->installed);
      json now = state();
      EXPECT_EQ(now["printers"].back(), printer("Quorvel Print", "Driver of " + name, "QuorvelPrint-9100"))
          << name << " " << step;
      now["printers"].back()["driver"] = "Other";  // what the repair must put right
      set_state(now);
    }
    auto removed = printers::remove_virtual_printer();
    ASSERT_TRUE(removed) << name << ": " << removed.error().full();
    EXPECT_FALSE(removed->installed);
    EXPECT_EQ(state()["printers"], installed) << name;
    EXPECT_TRUE(temp_files().empty());
  }
}

// A launcher that cannot start (here: a command line longer than Windows starts a program with) leaves no
// script behind.
TEST_F(WindowsPrintersTest, LaunchThatFailsLeavesNoScriptFile) {
  auto setup = printers::install_virtual_printer(std::string(40000, 'z'));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().outermost(), "launch elevated Windows printer setup");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(WindowsPrintersTest, ScriptThatCannotBeWrittenStartsNothing) {
  set_temp(root_ / "missing");
  auto setup = printers::install_virtual_printer("Zebra");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().outermost(), "write Windows printer setup script");
  EXPECT_GE(setup.error().chain().size(), 2u);
  auto removal = printers::remove_virtual_printer();
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().chain().size(), 1u);  // the system's error alone
  EXPECT_TRUE(calls().empty());
}

}  // namespace
