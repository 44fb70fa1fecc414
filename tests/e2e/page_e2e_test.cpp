// The page in the real window: start-up, capture, settings, sign-in, sync and the update check, driven as
// a user drives them, against a loopback printer and stand-ins of the identity server and the cloud API.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/http_stand_in.h"
#include "support/loopback.h"
#include "support/webdriver.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::DesktopHandler;
using e2e::Window;
using nlohmann::json;
using testing_support::Environment;
using testing_support::TempDir;

// The status pill's last child carries the capture state text; every test waits on it before
// driving the page.
constexpr auto pill = "document.getElementById('status-pill').lastElementChild.textContent";

// Waits until the script expression reads `expected`; returns what it last read.
std::string wait_for_text(Window& window, const std::string& expression, const std::string& expected) {
  // The expression returns the page's own text only when it equals `expected`, so a string from
  // wait_for means success; otherwise the expression is read once more and returned as JSON, so a
  // failed EXPECT_EQ shows what the page held, e.g. "\"1\"" when "2" was awaited.
  json seen = window.wait_for("(" + expression + ") === " + json(expected).dump() + " && (" + expression + ")");
  return seen.is_string() ? seen.get<std::string>() : window.driver().execute("return " + expression + ";").dump();
}

std::string by_id(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }

class PageTest : public ::testing::Test {
 protected:
  // The config is written before any Window starts the program, so the program reads the listen
  // port and forward address at start-up.
  PageTest() { e2e::write_station_config(config_path, port, printer.address()); }

  // Each job is sent over its own connection; the ASSERT inside this void helper ends only the
  // helper, not the test.
  void print(const std::string& job) {
    base::Socket client = testing_support::connect_to(port);
    ASSERT_TRUE(client.write_all(job));
  }

  // Clicks Save settings and waits until config.json holds `key` = `value`.
  json save_until(Window& window, const std::string& key, const std::string& value) {
    window.driver().click("#save");
    // Polls about ten seconds (500 × 20 ms); a file read mid-write fails to parse, is marked
    // discarded and is simply read again.
    for (int attempt = 0; attempt < 500; ++attempt) {
      json saved = json::parse(testing_support::read_file(config_path), nullptr, false);
      if (!saved.is_discarded() && saved.value(key, "") == value) return saved;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A null result is the timeout signal that callers check with is_null.
    return nullptr;
  }

  TempDir root;
  Environment env = e2e::program_environment(root.path());
  fs::path config_path = root.path() / "data/com.quorvel.print/config.json";
  testing_support::Sink printer;
  std::uint16_t port = testing_support::free_port();
};

TEST_F(PageTest, StartsCapturesALabelAndSavesSettings) {
  Window window(env);
  EXPECT_EQ(wait_for_text(window, pill, "Capturing · raw-proxy"), "Capturing · raw-proxy");
  EXPECT_EQ(window.driver().execute("return document.getElementById('status-pill').className;"), "status live");
  // Values of inputs and texts of headings and metrics come back in document order; the three
  // metrics all read "0" before any job.
  EXPECT_EQ(window.driver().execute(R"(
    return [...document.querySelectorAll("h1, h2, #mode, #listenAddr, #forwardAddr, .metric b")]
      .map((e) => e.value ?? e.textContent);
  )"),
            json({"Quorvel Print", "Capture", "raw-proxy", "127.0.0.1:" + std::to_string(port), printer.address(),
                  "Quorvel", "0", "0", "0", "Recent print jobs"}));
  EXPECT_EQ(window.text("job-hint"), "Ready for print jobs");

  // Bytes that are not text pass through too.
  const std::string job = "^XA^FO20,20^BCN,100^FDPKG-4711^FS^FO20,160^BQN,2,5^FDQA,ORD-99^FS^FD\xC3\xA9\x01^FS^XZ\r\n";
  print(job);
  ASSERT_TRUE(window.wait_for("document.querySelectorAll('#jobs .job').length === 1")) << "no job card";
  EXPECT_EQ(window.driver().execute("return [...document.querySelectorAll('#jobs .code')].map((c) => c.textContent);"),
            json({"CODE_128 · PKG-4711", "QR_CODE · QA,ORD-99"}));
  EXPECT_EQ(window.driver().execute("return document.querySelector('#jobs .job strong').textContent;"),
            "2 barcodes detected");
  // The pending count counts scans, not jobs: the one job with two barcodes makes it 2 while the
  // job count stays 1.
  EXPECT_EQ(wait_for_text(window, by_id("pending-count"), "2"), "2");
  EXPECT_EQ(window.text("code-count"), "2");
  EXPECT_EQ(window.text("job-count"), "1");
  EXPECT_EQ(window.text("job-hint"), "1 retained locally");
  EXPECT_TRUE(printer.wait_for_bytes(job.size()));
  // Byte-for-byte equality shows the proxy forwards the job unchanged, including the control byte.
  EXPECT_EQ(printer.received(), job);

  window.driver().click("details summary");
  // The spaces typed around the id must be gone in config.json, since save_until waits for exactly
  // "Packing-3".
  window.driver().type("#stationId", "  Packing-3 ");
  json saved = save_until(window, "stationId", "Packing-3");
  ASSERT_FALSE(saved.is_null()) << testing_support::read_file(config_path);
  EXPECT_EQ(saved["listenAddr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(saved["forwardAddr"], printer.address());
  // Saving the form must leave this installation id in the file unchanged.
  EXPECT_EQ(saved["installationId"], "2f1c7a52-56a4-4c8e-9b43-0d6f1f1f7a10");

  // Nothing answers for the release feed here.
  const std::string unavailable = "Automatic update check unavailable. You can retry manually.";
  EXPECT_EQ(wait_for_text(window, by_id("update-state"), unavailable), unavailable);
  EXPECT_EQ(window.driver().execute("return document.getElementById('check-update').disabled;"), false);
}

// The realm's device endpoints and the cloud API, each answering the first time as a real peer does.
TEST_F(PageTest, SignsInThroughTheBrowserAndSyncsTheQueue) {
  test::HttpStandIn identity([](const test::RecordedRequest& request) {
    if (request.path == "/realms/dev/protocol/openid-connect/auth/device") {
      return test::Answer{.body =
                              json({{"device_code", "device-code-secret"},
                                    {"user_code", "WDJB-MJHT"},
                                    {"verification_uri", "https://auth.example/device"},
                                    {"verification_uri_complete", "https://auth.example/device?user_code=WDJB-MJHT"},
                                    {"expires_in", 600},
                                    {"interval", 1}})
                                  .dump()};
    }
    if (request.path == "/realms/dev/protocol/openid-connect/token") {
      return test::Answer{.body = json({{"access_token", "access-secret"},
                                        {"expires_in", 300},
                                        {"refresh_token", "refresh-secret"},
                                        {"token_type", "Bearer"}})
                                      .dump()};
    }
    return test::Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
  });
  test::HttpStandIn cloud([](const test::RecordedRequest& request) {
    if (request.path == "/api/v1/devices/register") return test::Answer{.status = 201, .body = R"({"id":"device-7"})"};
    if (request.path == "/api/v1/sync") {
      const json body = json::parse(request.body);
      json acks = json::array();
      for (const auto& event : body["events"]) {
        acks.push_back({{"eventId", event["id"]}, {"status", "accepted"}});
      }
      return test::Answer{.body = json({{"acknowledgements", acks}}).dump()};
    }
    return test::Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
  });
  // The handler takes the links the program asks the desktop to open; next() yields the
  // verification link the sign-in opened.
  DesktopHandler handler(root.path());
  Window window(env);
  ASSERT_EQ(wait_for_text(window, pill, "Capturing · raw-proxy"), "Capturing · raw-proxy");

  window.driver().click("details summary");
  window.driver().type("#issuer", identity.base_url() + "/realms/dev");
  window.driver().type("#apiBaseUrl", cloud.base_url());
  // save_until waits only on the issuer, but the same save writes the API base URL, which the next
  // line checks.
  ASSERT_FALSE(save_until(window, "issuer", identity.base_url() + "/realms/dev").is_null());
  EXPECT_EQ(json::parse(testing_support::read_file(config_path))["apiBaseUrl"], cloud.base_url());

  window.driver().click("#login");
  EXPECT_EQ(wait_for_text(window, by_id("login-code"), "WDJB-MJHT"), "WDJB-MJHT");
  EXPECT_EQ(handler.next(), "https://auth.example/device?user_code=WDJB-MJHT");
  EXPECT_EQ(wait_for_text(window, by_id("login-state"), "Signed in to Quorvel."), "Signed in to Quorvel.");
  // The user code is shown only while sign-in waits and is cleared once the token arrives.
  EXPECT_EQ(window.text("login-code"), "");

  print("^XA^BCN,100^FDPKG-4711^FS^XZ");
  ASSERT_EQ(wait_for_text(window, by_id("pending-count"), "1"), "1");
  window.driver().click("#sync");
  EXPECT_EQ(wait_for_text(window, by_id("login-state"), "Synced 1. 0 pending."), "Synced 1. 0 pending.");
  EXPECT_EQ(wait_for_text(window, by_id("pending-count"), "0"), "0");

  std::vector<test::RecordedRequest> synced;
  for (const auto& request : cloud.requests()) {
    if (request.path == "/api/v1/sync") synced.push_back(request);
  }
  ASSERT_EQ(synced.size(), 1U);
  // The sync must carry the access token the token endpoint returned.
  EXPECT_EQ(synced[0].authorization.value_or(""), "Bearer access-secret");
  const json events = json::parse(synced[0].body)["events"];
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["payload"]["rawValue"], "PKG-4711");
}

// Pictures of the window with two jobs at its opening size and at the one-column width (and of its job
// list), kept in the build folder to be looked at; the checks here are only the column layout at each width.
TEST_F(PageTest, ScreenshotsAtFullAndNarrowWidth) {
  Window window(env);
  ASSERT_EQ(wait_for_text(window, pill, "Capturing · raw-proxy"), "Capturing · raw-proxy");
  // The first job holds two barcodes of different kinds and the second holds none, so the list
  // shows both kinds of card.
  print("^XA^BCN,100^FDPKG-4711^FS^B3N,N,100^FDBOX-12^FS^XZ");
  print("^XA^FO20,20^A0N,30,30^FDNo barcode here^FS^XZ");
  ASSERT_TRUE(window.wait_for("document.querySelectorAll('#jobs .job').length === 2"));
  window.driver().click("details summary");

  // The folder is set at build time; the pictures are kept there for a person to look at.
  const fs::path folder = QP_SCREENSHOT_DIR;
  fs::create_directories(folder);
  // In the two-column layout the capture and Quorvel cards share the same top edge; stacked, they
  // do not.
  const std::string columns = R"(
    const [capture, quorvel] = document.querySelectorAll(".card");
    return quorvel.getBoundingClientRect().top === capture.getBoundingClientRect().top ? 2 : 1;
  )";
  struct Shot {
    int width;
    int height;
    const char* file;
    int columns;
  };
  // At 980 px the cards sit side by side; at 860 px the page falls back to one column.
  for (const Shot& shot : {Shot{980, 760, "page-980x760.png", 2}, Shot{860, 760, "page-860x760.png", 1}}) {
    SCOPED_TRACE(shot.file);
    window.driver().set_window_rect(shot.width, shot.height);
    // The page may learn of its new size after the driver's answer.
    ASSERT_EQ(window.wait_for("window.innerWidth === " + std::to_string(shot.width)), true)
        << window.driver().execute("return window.innerWidth;");
    EXPECT_EQ(window.driver().execute(columns), shot.columns);
    const std::string png = window.driver().screenshot();
    // Checks the PNG file signature before the picture is written out.
    ASSERT_TRUE(png.starts_with("\x89PNG"));
    testing_support::write_file(folder / shot.file, png);
  }
  // Scrolls the job list into view so the last picture shows the job cards at the narrow width.
  window.driver().execute("document.getElementById('jobs').scrollIntoView({block: 'end'});");
  testing_support::write_file(folder / "page-860x760-jobs.png", window.driver().screenshot());
}

}  // namespace
