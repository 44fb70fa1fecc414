// The Windows program's commands: the printer commands reach PowerShell, the data folder is the roaming
// application data folder, and the cloud link speaks HTTP over WinHTTP.
#include <stdlib.h>
#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/http.h"
#include "support/loopback.h"
#include "support/recording_app_handle.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

class WindowsAppTest : public testing::Test {
 protected:
  void SetUp() override {
    state_file_ = dir_.path() / "printers.json";
    ASSERT_EQ(_wputenv_s(L"QP_POWERSHELL_STATE", state_file_.c_str()), 0);
    std::ofstream(state_file_) << json{{"printers", {{{"name", "Zebra"}, {"driver", "ZDesigner"}, {"port", "IP_1"}}}},
                                       {"ports", {{{"name", "IP_1"}, {"host", "192.0.2.10"}, {"number", 0}}}}}
                                      .dump();
  }

  std::string call(std::string_view command, std::string_view args = "{}") {
    auto reply = app::dispatch(*state_, command, args, app_);
    if (!reply) return "no such command";
    return reply->has_value() ? **reply : "error: " + reply->error();
  }

  TempDir dir_;
  fs::path state_file_;
  std::unique_ptr<app::AppState> state_ =
      std::make_unique<app::AppState>(*state::SharedState::load(dir_.path() / "data"));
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
  EXPECT_EQ(call("install_virtual_printer", R"({"targetPrinter":"Quorvel Print"})"),
            "error: Quorvel Print cannot forward to itself");
  EXPECT_EQ(
      call("remove_virtual_printer"),
      R"({"installed":false,"name":"Quorvel Print","detail":"Not installed yet. Choose the physical destination printer, then create it."})");
}

// spoolDir is UTF-8 text: saving it makes the folder it names.
TEST_F(WindowsAppTest, SavedSpoolFolderWithANonAsciiNameIsMadeWhereItIsNamed) {
  json config = json::parse(call("get_config"));
  config["spoolDir"] = dir_.path().string() + "\\Lager B\xC3\xBCro";
  json saved = json::parse(call("save_config", json{{"config", config}}.dump()));
  EXPECT_EQ(saved["spoolDir"], config["spoolDir"]);
  EXPECT_TRUE(fs::is_directory(dir_.path() / L"Lager B\u00FCro"));
  EXPECT_FALSE(fs::exists(dir_.path() / L"Lager B\u00C3\u00BCro"));
}

TEST(WindowsApp, DataFolderIsTheRoamingApplicationDataFolder) {
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  fs::path expected = fs::path(roaming) / "com.quorvel.print";
  CoTaskMemFree(roaming);
  EXPECT_EQ(app::data_directory("com.quorvel.print"), expected);
}

// One canned answer per connection, after the whole request (headers and announced body) has arrived.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : listener_(testing_support::listen_loopback()) {
    port_ = testing_support::port_of(listener_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      auto accepted = listener_.accept();
      if (!accepted) return;
      char chunk[4096];
      for (;;) {
        auto head_end = request_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          if (auto at = request_.find("Content-Length: "); at != std::string::npos) {
            length = std::stoul(request_.substr(at + 16));
          }
          if (request_.size() >= head_end + 4 + length) break;
        }
        auto got = accepted->socket.read(chunk);
        if (!got || *got == 0) break;
        request_.append(chunk, *got);
      }
      (void)accepted->socket.write_all(answer);
      accepted->socket.close();
    });
  }
  ~OneShotServer() { thread_.join(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& request() const { return request_; }  // after the answer was read

 private:
  base::Socket listener_;
  std::uint16_t port_ = 0;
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
    auto response = client->post_form(server.url("/token"), {{"grant_type", "device code"}, {"client_id", "a&b"}});
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), 11u);
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"ok\":true}");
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
  EXPECT_FALSE(client->post_json("http://127.0.0.1:1/", "{}", "bad\r\nX: y"));
}

TEST(WindowsHttp, RedirectsAreAnswersAndSilenceTimesOut) {
  auto client = base::http::Client::create({.timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(client);
  {
    OneShotServer server(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    auto response = client->get(server.url("/feed"));
    ASSERT_TRUE(response) << response.error().full();
    EXPECT_EQ(response->status(), 302);
  }
  // A server that accepts and never answers.
  base::Socket silent = testing_support::listen_loopback();
  auto response = client->get("http://127.0.0.1:" + std::to_string(testing_support::port_of(silent)) + "/");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().full(), "operation timed out");
}

TEST_F(WindowsAppTest, SignInStartsOverWinHttp) {
  {
    OneShotServer identity(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 121\r\n\r\n"
        R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://id.example/device","expires_in":600,"interval":5})");
    state_->shared.config->lock()->issuer = identity.url("/realms/dev/");
    EXPECT_EQ(
        call("begin_login"),
        R"({"userCode":"ABCD-EFGH","verificationUri":"https://id.example/device","verificationUriComplete":null,"expiresIn":600,"interval":5})");
    EXPECT_TRUE(identity.request().starts_with("POST /realms/dev/protocol/openid-connect/auth/device HTTP/1.1\r\n"))
        << identity.request();
  }
  OneShotServer refusing("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 11\r\n\r\nbad client.");
  state_->shared.config->lock()->issuer = refusing.url("/realms/dev");
  EXPECT_EQ(call("begin_login"), "error: device authorization failed with 400: bad client.");
}

}  // namespace
