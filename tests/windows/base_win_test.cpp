// The Windows forms of the base pieces: processes, paths, file replacement, lower-casing, error texts.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/files_win.h"
#include "base/lower.h"
#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "core/state.h"
#include "stand_in.h"
#include "support/loopback.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The system's own text for a code, whole, as UTF-8, without the closing period and line end.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) text.pop_back();
  return base::path_to_utf8(text);
}

// Error texts are the system's own, in the user's language, whatever the ANSI code page. CTest runs this
// case once more under a French locale, where the runtime's own text is in code page 1252.
TEST(WindowsErrorText, SystemErrorsReadInTheUsersLanguage) {
  auto address = base::parse_socket_address("127.0.0.1:" + std::to_string(testing_support::free_port()));
  ASSERT_TRUE(address);
  auto refused = base::connect_with_timeout(*address, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  const std::string denied =
      base::Error::from_code(std::error_code(ERROR_ACCESS_DENIED, std::system_category())).full();
  EXPECT_EQ(refused.error().full(), system_text(WSAECONNREFUSED));
  EXPECT_EQ(denied, system_text(ERROR_ACCESS_DENIED));
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_FRENCH) {
    EXPECT_EQ(refused.error().full(),
              "Connexion refus\xC3\xA9"
              "e");
    EXPECT_EQ(denied,
              "Acc\xC3\xA8"
              "s refus\xC3\xA9");
  }
}

// The PowerShell stand-in records the arguments of any call it does not know.
TEST(WindowsProcess, EachArgumentArrivesWhole) {
  TempDir dir;
  write_file(dir.path() / "state.json", "{}");
  const std::vector<std::string> args{"plain",
                                      "two words",
                                      "",
                                      R"(say "hi")",
                                      R"(trailing\)",
                                      R"(C:\a dir\)",
                                      R"(\\server\share)",
                                      "tab\there",
                                      "caf\xC3\xA9 \xE2\x80\x99"};
  base::ProcessRequest request;
  request.argv = {base::path_to_utf8(testing_support::system_powershell())};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = {{"QP_POWERSHELL_STATE", (dir.path() / "state.json").string()}};
  auto result = base::run_process(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_status, 2);
  auto call = nlohmann::json::parse(read_file(dir.path() / "state.json.calls"));
  EXPECT_EQ(call["argv"], nlohmann::json(args));
}

TEST(WindowsProcess, OutputsExitCodesAndMissingPrograms) {
  base::ProcessRequest request;
  request.argv = {base::path_to_utf8(testing_support::system_powershell()), "-x"};
  request.stdout_mode = base::Stream::Pipe;
  request.stderr_mode = base::Stream::Pipe;
  request.env = {{"QP_POWERSHELL_STATE", ""}};  // an empty variable counts as unset there
  auto result = base::run_process(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->exit_status, 2);
  EXPECT_EQ(result->err, "QP_POWERSHELL_STATE is not set\n");
  EXPECT_EQ(result->out, "");

  for (std::string missing_program : {"quorvel-no-such-program", "C:\\no-such-folder\\powershell.exe"}) {
    request.argv = {missing_program};
    auto missing = base::run_process(request);
    ASSERT_FALSE(missing) << missing_program;
    EXPECT_EQ(missing.error().kind, base::ProcessFailure::NotFound) << missing_program;
  }
}

// A bounded run that ends by itself is an ordinary run, its piped input written; one whose stop flag is set
// is ended at once, whatever the child meant to do.
TEST(WindowsProcess, BoundedRunsEndNormallyOrWhenStopped) {
  TempDir dir;
  write_file(dir.path() / "state.json", R"({"delay_ms": 45000})");
  base::ProcessRequest request;
  request.argv = {base::path_to_utf8(testing_support::system_powershell()), "-x"};
  request.stdin_mode = base::Stream::Pipe;
  request.input = "input the child never reads";
  request.stderr_mode = base::Stream::Pipe;
  request.env = {{"QP_POWERSHELL_STATE", ""}};
  base::ProcessBounds bounds;
  bounds.time_limit = std::chrono::seconds(60);
  auto result = base::run_process(request, bounds);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->exit_status, 2);
  EXPECT_EQ(result->err, "QP_POWERSHELL_STATE is not set\n");

  std::atomic<bool> stop{true};
  bounds.stop = &stop;
  request.env = {{"QP_POWERSHELL_STATE", (dir.path() / "state.json").string()}};
  auto began = std::chrono::steady_clock::now();
  auto stopped = base::run_process(request, bounds);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, base::ProcessFailure::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

// Settings and labels are UTF-8; paths are UTF-16. Nothing is read in the ANSI code page, and a name
// that has no UTF-8 form converts without throwing.
TEST(WindowsPaths, TextAndPathsMeetThroughUtf16) {
  EXPECT_EQ(base::path_from_utf8("C:\\Users\\B\xC3\xBCro\\sp\xC3\xBCl \xE6\x97\xA5").native(),
            L"C:\\Users\\B\u00FCro\\sp\u00FCl \u65E5");
  EXPECT_EQ(base::path_from_utf8("a\xFF").native(), L"a\uFFFD");
  EXPECT_EQ(base::path_to_utf8(fs::path(L"L\u00F6sung \u65E5.zpl")), "L\xC3\xB6sung \xE6\x97\xA5.zpl");
  EXPECT_EQ(base::path_to_utf8_exact(fs::path(L"L\u00F6sung.zpl")), "L\xC3\xB6sung.zpl");

  const fs::path lone(std::wstring(L"bad") + wchar_t(0xD800) + L".zpl");
  EXPECT_THROW((void)lone.string(), fs::filesystem_error);  // what the library itself does with it
  EXPECT_EQ(base::path_to_utf8(lone), "bad\xEF\xBF\xBD.zpl");
  EXPECT_EQ(base::path_to_utf8_exact(lone), std::nullopt);
  EXPECT_EQ(base::path_to_utf8(lone.extension()), ".zpl");
}

// Loaded from a folder whose name has a letter outside ASCII, the default spool folder lies inside it.
TEST(WindowsState, DataFolderWithANonAsciiNameKeepsItsSpoolFolderInside) {
  TempDir dir;
  const fs::path data = dir.path() / L"B\u00FCro" / L"data";
  auto shared = state::SharedState::load(data);
  ASSERT_TRUE(shared) << shared.error().full();
  EXPECT_EQ(shared->config->lock()->spool_dir, dir.path().string() + "\\B\xC3\xBCro\\data\\spool");
  EXPECT_TRUE(fs::is_directory(data / L"spool"));
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().native());
  EXPECT_EQ(names, std::vector<std::wstring>{L"B\u00FCro"});
}

TEST(WindowsFiles, FailedReplacementLeavesTheOldFileWhole) {
  TempDir dir;
  auto shared = state::SharedState::load(dir.path() / "data");
  ASSERT_TRUE(shared) << shared.error().full();
  const fs::path config = dir.path() / "data" / "config.json";
  const std::string before = read_file(config);
  fs::create_directories(dir.path() / "data" / "config.tmp");  // the replacement cannot be written
  shared->config->lock()->station_id = "changed";
  EXPECT_FALSE(shared->persist_config());
  EXPECT_EQ(read_file(config), before);

  // A stale replacement from an earlier failure is simply overwritten.
  fs::remove(dir.path() / "data" / "config.tmp");
  write_file(dir.path() / "data" / "config.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(shared->persist_config());
  EXPECT_NE(read_file(config).find("\"stationId\": \"changed\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "config.tmp"));
}

TEST(WindowsFiles, ReplacementOfAMissingTargetCreatesIt) {
  TempDir dir;
  ASSERT_TRUE(base::replace_file_durably(dir.path() / "a.tmp", dir.path() / "a.json", "{}"));
  EXPECT_EQ(read_file(dir.path() / "a.json"), "{}");
  EXPECT_FALSE(fs::exists(dir.path() / "a.tmp"));
  auto failed = base::replace_file_durably(dir.path() / "missing" / "a.tmp", dir.path() / "missing" / "a.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().code());
}

TEST(WindowsLower, SortKeysFollowUnicodeLowerCasing) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"Zebra ZD421", "zebra zd421"},
           {"\xC3\x84RGER", "\xC3\xA4rger"},                                          // Ä
           {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: not final
           {"\xC4\xB0", "i\xCC\x87"},                                                 // İ
           {"\xE2\x85\xA0", "\xE2\x85\xB0"},                                          // Roman numeral one
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret, beyond 16 bits
       }) {
    EXPECT_EQ(base::to_lower_unicode(c.in), c.out) << c.in;
  }
}

}  // namespace
