// The updater against a local stand-in feed, with updates signed here by minisign, and the .deb install
// with stand-in dpkg and pkexec.
#include "updater/updater.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/process.h"
#include "printers_support.h"
#include "support/http_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printers_testing::mode_of;
using printers_testing::read_file;
using printers_testing::StandIns;
using printers_testing::TempDir;
using printers_testing::write_file;
using test::Answer;
using test::HttpStandIn;

constexpr std::string_view placeholder_key = "__QUORVEL_UPDATER_PUBKEY__";
constexpr std::string_view target = "linux-x86_64";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64");
  }
  out.resize(length);
  return out;
}

void run(std::vector<std::string> argv) {
  base::ProcessRequest request;
  request.argv = std::move(argv);
  request.stdout_mode = base::Stream::Pipe;
  request.stderr_mode = base::Stream::Pipe;
  auto result = base::run_process(request);
  ASSERT_TRUE(result && result->success()) << (result ? result->err : result.error().message);
}

// A minisign key pair made without a password, and signatures made with it.
class SigningKey {
 public:
  SigningKey() { run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()}); }

  // The key setting: Base64 of the public key file.
  [[nodiscard]] std::string pubkey() const { return base64(read_file(dir_ / "key.pub")); }

  // Base64 of the .minisig file for `data`: prehashed, or the legacy form.
  [[nodiscard]] std::string sign(std::string_view data, bool legacy = false) const {
    write_file(dir_ / "signed", std::string(data));
    std::vector<std::string> argv{"minisign", "-S",
                                  "-s",       (dir_ / "key.sec").string(),
                                  "-m",       (dir_ / "signed").string(),
                                  "-x",       (dir_ / "signed.minisig").string(),
                                  "-t",       "release 0.2.0"};
    if (legacy) argv.emplace_back("-l");
    run(argv);
    return base64(read_file(dir_ / "signed.minisig"));
  }

 private:
  TempDir folder_;
  fs::path dir_ = folder_.path();
};

std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::string feed_json(std::string_view version, const std::string& url, const std::string& signature,
                      std::string_view platform = target) {
  nlohmann::json feed = {{"version", version},
                         {"notes", "Faster capture."},
                         {"pub_date", "2026-12-01T10:00:00Z"},
                         {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return feed.dump();
}

// What the page would see: "Started:<length|none>", "Progress:<bytes>", "Finished", in order.
struct Recorder {
  std::vector<std::string> events;
  std::vector<fs::path> installed;
  std::vector<std::string> installed_bytes;
  std::vector<unsigned> installed_modes;

  updater::Progress progress() {
    return {
        .started =
            [this](std::optional<std::uint64_t> length) {
              events.push_back(length ? fmt::format("Started:{}", *length) : "Started:none");
            },
        .chunk = [this](std::uint64_t bytes) { events.push_back(fmt::format("Progress:{}", bytes)); },
        .finished = [this] { events.emplace_back("Finished"); },
    };
  }

  updater::Installer installer() {
    return [this](const fs::path& package) -> base::Result<void> {
      installed.push_back(package);
      installed_bytes.push_back(read_file(package));
      installed_modes.push_back(mode_of(package));
      return {};
    };
  }

  [[nodiscard]] std::uint64_t progress_total() const {
    std::uint64_t total = 0;
    for (const auto& event : events) {
      if (event.starts_with("Progress:")) total += std::stoull(event.substr(9));
    }
    return total;
  }
};

// Started first, Finished last, only Progress between them.
void expect_event_order(const std::vector<std::string>& events, const std::string& started) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), started);
  EXPECT_EQ(events.back(), "Finished");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_TRUE(events[i].starts_with("Progress:")) << events[i];
}

bool is_empty_folder(const fs::path& folder) { return fs::is_empty(folder); }

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  std::mutex routes_mutex_;
  std::map<std::string, Answer> routes_;
  // Serves what `routes_` holds: the feed at /latest.json, the package at /quorvel-print_0.2.0_amd64.deb.
  HttpStandIn feed_server_{[this](const test::RecordedRequest& request) {
    std::lock_guard lock(routes_mutex_);
    auto found = routes_.find(request.path);
    if (found == routes_.end()) return Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
    return found->second;
  }};
  TempDir downloads_;
  SigningKey key_;

  [[nodiscard]] std::string url(std::string_view path) const { return feed_server_.base_url() + std::string(path); }
  [[nodiscard]] std::string package_url() const { return url("/quorvel-print_0.2.0_amd64.deb"); }

  [[nodiscard]] updater::Settings settings(std::string pubkey) const {
    return {.endpoints = {url("/latest.json")},
            .pubkey = std::move(pubkey),
            .target = std::string(target),
            .current_version = "0.1.7",
            .temp_dir = downloads_.path()};
  }

  void route(const std::string& path, std::optional<Answer> answer) {
    std::lock_guard lock(routes_mutex_);
    if (answer)
      routes_[path] = std::move(*answer);
    else
      routes_.erase(path);
  }
  void serve_feed(std::string_view version, const std::string& signature) {
    route("/latest.json", Answer{.body = feed_json(version, package_url(), signature)});
  }
  void serve_package(std::string bytes) {
    route("/quorvel-print_0.2.0_amd64.deb",
          Answer{.body = std::move(bytes), .content_type = "application/octet-stream"});
  }

  // Checks the feed and expects an offer.
  updater::Update offered(const updater::Settings& settings) {
    auto offer = updater::check(settings);
    EXPECT_TRUE(offer) << (offer ? "" : offer.error().full());
    if (!offer || !*offer) {
      ADD_FAILURE() << "no update was offered";
      return {};
    }
    return **offer;
  }
};

TEST_F(UpdaterTest, SignedUpdateIsOfferedVerifiedAndInstalledFromAnOwnerOnlyFileThatIsRemovedAfterwards) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    std::string package = package_bytes(300 * 1024);
    serve_package(package);
    serve_feed("0.2.0", key_.sign(package, legacy));

    auto update = offered(settings(key_.pubkey()));
    EXPECT_EQ(update.version, "0.2.0");
    EXPECT_EQ(update.current_version, "0.1.7");
    EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(update.body, "Faster capture.");
    EXPECT_EQ(update.url, package_url());

    Recorder recorder;
    auto installed =
        updater::download_and_install(settings(key_.pubkey()), update, recorder.progress(), recorder.installer());
    ASSERT_TRUE(installed) << installed.error().full();
    ASSERT_EQ(recorder.installed.size(), 1u);
    EXPECT_EQ(recorder.installed[0].parent_path(), downloads_.path());
    EXPECT_EQ(recorder.installed[0].extension(), ".deb");
    EXPECT_TRUE(recorder.installed_bytes[0] == package);
    EXPECT_EQ(recorder.installed_modes[0], 0600u);
    expect_event_order(recorder.events, fmt::format("Started:{}", package.size()));
    EXPECT_EQ(recorder.progress_total(), package.size());
    EXPECT_TRUE(is_empty_folder(downloads_.path()));
  }
}

TEST_F(UpdaterTest, ProgressWithoutAContentLength) {
  std::string package = package_bytes(40 * 1024);
  route("/quorvel-print_0.2.0_amd64.deb", Answer{.body = package, .chunk_bytes = 10 * 1024});
  serve_feed("0.2.0", key_.sign(package));

  Recorder recorder;
  auto installed = updater::download_and_install(settings(key_.pubkey()), offered(settings(key_.pubkey())),
                                                 recorder.progress(), recorder.installer());
  ASSERT_TRUE(installed) << installed.error().full();
  expect_event_order(recorder.events, "Started:none");
  EXPECT_EQ(recorder.progress_total(), package.size());
  EXPECT_EQ(recorder.installed.size(), 1u);
}

// Every refusal comes after the whole download (Finished was sent) and before the installer runs.
TEST_F(UpdaterTest, BadSignaturesAreRefusedAfterTheDownloadAndBeforeInstalling) {
  std::string package = package_bytes(64 * 1024);
  std::string tampered = package;
  tampered[1000] ^= 0x01;
  SigningKey other_key;

  // A signature whose trusted comment was changed after signing.
  std::string minisig = unbase64(key_.sign(package));
  std::string altered_comment = minisig;
  altered_comment.replace(altered_comment.find("release 0.2.0"), 13, "release 9.9.9");

  struct Case {
    std::string name;
    std::string pubkey;
    std::string signature;
    std::string served;
    std::string error;
  };
  std::vector<Case> cases{
      {"placeholder key", std::string(placeholder_key), key_.sign(package), package,
       "the update signature key is not valid Base64"},
      {"signed by another key", key_.pubkey(), other_key.sign(package), package,
       "the update was signed with a different key"},
      {"signature of other bytes", key_.pubkey(), key_.sign(tampered), package,
       "the update's signature does not match the downloaded file"},
      {"tampered file", key_.pubkey(), key_.sign(package), tampered,
       "the update's signature does not match the downloaded file"},
      {"tampered file, legacy signature", key_.pubkey(), key_.sign(package, true), tampered,
       "the update's signature does not match the downloaded file"},
      {"altered trusted comment", key_.pubkey(), base64(altered_comment), package,
       "the update signature's trusted comment is not signed by the key"},
      {"signature not Base64", key_.pubkey(), "not*base64", package, "the update signature is not valid Base64"},
      {"signature not minisign", key_.pubkey(), base64("untrusted comment: x\nshort\n"), package,
       "the update signature is not a minisign signature"},
      {"key not minisign", base64("untrusted comment: x\nRWQ=\n"), key_.sign(package), package,
       "the update signature key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(c.served);
    updater::Update update{.version = "0.2.0",
                           .current_version = "0.1.7",
                           .date = {},
                           .body = {},
                           .url = package_url(),
                           .signature = c.signature};
    Recorder recorder;
    auto installed =
        updater::download_and_install(settings(c.pubkey), update, recorder.progress(), recorder.installer());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), c.error);
    EXPECT_TRUE(recorder.installed.empty());
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.back(), "Finished");
    EXPECT_TRUE(is_empty_folder(downloads_.path()));
  }
}

TEST_F(UpdaterTest, KeySettingMayBeTheBareKeyLine) {
  std::string package = "package";
  std::string pub_file = unbase64(key_.pubkey());
  std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  EXPECT_TRUE(updater::verify_signature(key_line, key_.sign(package), package));
  EXPECT_TRUE(updater::verify_signature(key_.pubkey(), key_.sign(package, true), package));
  EXPECT_FALSE(updater::verify_signature(key_line, key_.sign(package), "packagf"));
}

TEST_F(UpdaterTest, FailedDownloadsAndInstallsLeaveNoFile) {
  std::string package = package_bytes(1024);
  serve_package(package);
  auto failing_installer = [](const fs::path&) -> base::Result<void> { return base::fail("dpkg failed"); };
  struct Case {
    std::string url;
    bool fail_install;
    std::string error;
    bool started;
  };
  const std::vector<Case> cases{
      {url("/missing.deb"), false, "update download returned HTTP 404", false},
      {"file:///etc/hostname", false,
       "could not download the update: Protocol \"file\" not supported or disabled in libcurl", false},
      {package_url(), true, "dpkg failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder recorder;
    updater::Update update{.version = "0.2.0",
                           .current_version = "0.1.7",
                           .date = {},
                           .body = {},
                           .url = c.url,
                           .signature = key_.sign(package)};
    auto installed = updater::download_and_install(settings(key_.pubkey()), update, recorder.progress(),
                                                   c.fail_install ? failing_installer : recorder.installer());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), c.error);
    EXPECT_EQ(!recorder.events.empty(), c.started);
    EXPECT_TRUE(recorder.installed.empty());
    EXPECT_TRUE(is_empty_folder(downloads_.path()));
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  struct Case {
    std::string current;
    std::string feed;
    bool offered;
  };
  const std::vector<Case> cases{
      {"0.1.7", "0.1.8", true},
      {"0.1.7", "0.1.7", false},
      {"0.1.7", "0.1.6", false},
      {"0.1.9", "0.1.10", true},
      {"0.1.10", "0.1.9", false},
      {"0.1.7", "1.0.0", true},
      {"0.1.7", "0.1.8-beta.1", true},
      {"0.1.7", "0.1.7-rc.1", false},  // a pre-release comes before its release
      {"0.1.7-rc.1", "0.1.7", true},
      {"0.1.7-rc.1", "0.1.7-rc.2", true},
      {"0.1.7-rc.2", "0.1.7-rc.10", true},  // numeric identifiers compare as numbers
      {"0.1.7-rc.1", "0.1.7-rc.1.1", true},
      {"0.1.7-1", "0.1.7-alpha", true},  // numbers rank below words
      {"0.1.7-beta", "0.1.7-alpha", false},
      {"0.1.7", "0.1.7+build.5", false},  // build metadata plays no part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.feed);
    serve_feed(c.feed, "c2lnbmF0dXJl");
    auto configured = settings(key_.pubkey());
    configured.current_version = c.current;
    auto offer = updater::check(configured);
    ASSERT_TRUE(offer) << offer.error().full();
    ASSERT_EQ(offer->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*offer)->version, c.feed);
    }
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  struct Case {
    std::string name;
    std::optional<Answer> feed;  // none: nothing at /latest.json
    std::string error;
  };
  const std::vector<Case> cases{
      {"feed missing", std::nullopt, "update feed returned HTTP 404"},
      {"server error", Answer{.status = 500, .body = "{}"}, "update feed returned HTTP 500"},
      {"not JSON", Answer{.body = "<html>"}, "the update feed is not readable: expected value at line 1 column 1"},
      {"no version", Answer{.body = R"({"platforms": {}})"},
       "the update feed is not readable: missing field `version` at line 1 column 17"},
      {"version not semantic", Answer{.body = feed_json("0.2", "https://example.invalid/u.deb", "c2ln")},
       "the update feed's version `0.2` is not a semantic version"},
      {"no entry for our platform",
       Answer{.body = feed_json("0.2.0", "https://example.invalid/u.exe", "c2ln", "windows-x86_64")},
       "the update feed has no entry for linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route("/latest.json", c.feed);
    auto offer = updater::check(settings(key_.pubkey()));
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().full(), c.error);
  }
}

TEST_F(UpdaterTest, CheckUsesTheFirstEndpointThatAnswers) {
  serve_feed("0.2.0", "c2ln");
  auto configured = settings(key_.pubkey());
  configured.endpoints = {url("/gone.json"), "http://127.0.0.1:1/latest.json", url("/latest.json")};
  EXPECT_EQ(offered(configured).version, "0.2.0");

  configured.endpoints = {url("/latest.json"), url("/gone.json")};
  EXPECT_EQ(offered(configured).version, "0.2.0");
  EXPECT_EQ(feed_server_.request_count(), 3u) << "a working first endpoint ends the search";

  configured.endpoints = {url("/gone.json")};
  auto failed = updater::check(configured);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "update feed returned HTTP 404");
}

// A body read from the network is streamed: each wait for a piece has the time-out, not the whole body.
TEST(HttpGetTest, StreamedBodyTimesOutPerRead) {
  HttpStandIn server([](const test::RecordedRequest&) {
    return Answer{.body = std::string(5, 'x'), .chunk_bytes = 1, .chunk_pause = 300ms};
  });
  auto client = base::http::Client::create({.timeout = 1000ms});
  ASSERT_TRUE(client);
  auto response = client->get(server.base_url() + "/slow");
  ASSERT_TRUE(response) << response.error().full();
  std::string body;
  auto read = response->read_body([&](std::string_view chunk) -> base::Result<void> {
    body += chunk;
    return {};
  });
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(body, "xxxxx");

  HttpStandIn stalled([](const test::RecordedRequest&) { return Answer{.body = "abcdef", .stall_after_bytes = 2}; });
  auto quick = base::http::Client::create({.timeout = 200ms});
  ASSERT_TRUE(quick);
  auto stalled_response = quick->get(stalled.base_url() + "/stall");
  ASSERT_TRUE(stalled_response);
  std::string partial;
  auto stalled_read = stalled_response->read_body([&](std::string_view chunk) -> base::Result<void> {
    partial += chunk;
    return {};
  });
  ASSERT_FALSE(stalled_read);
  EXPECT_EQ(stalled_read.error().full(), "timed out reading the answer body");
  EXPECT_EQ(partial, "ab");
}

TEST(HttpGetTest, SinkFailureEndsTheTransferWithItsError) {
  HttpStandIn server([](const test::RecordedRequest&) { return Answer{.body = std::string(100000, 'x')}; });
  auto client = base::http::Client::create();
  ASSERT_TRUE(client);
  auto response = client->get(server.base_url() + "/big");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->content_length(), 100000u);
  auto read = response->read_body([](std::string_view) -> base::Result<void> { return base::fail("disk full"); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().full(), "disk full");
}

TEST(HttpGetTest, RedirectsAreNotFollowed) {
  HttpStandIn server([](const test::RecordedRequest& request) {
    if (request.path == "/moved") return Answer{.status = 302, .body = {}, .location = "/latest.json"};
    return Answer{.body = "{}"};
  });
  auto client = base::http::Client::create();
  ASSERT_TRUE(client);
  auto response = client->get(server.base_url() + "/moved");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(InstallDebTest, DpkgDirectlyThenOnceThroughPkexec) {
  struct Case {
    int dpkg_status;
    int pkexec_status;
    std::string calls;  // "{0}" is the package path
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {0, 0, "dpkg -i {0}\n", ""},
      {1, 0, "dpkg -i {0}\npkexec dpkg -i {0}\n", ""},
      {1, 126, "dpkg -i {0}\npkexec dpkg -i {0}\n",
       "install Quorvel Print update failed; administrator approval may be required"},
  };
  TempDir folder;
  fs::path package = folder / "quorvel-update-1.deb";
  write_file(package, "package");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dpkg {} / pkexec {}", c.dpkg_status, c.pkexec_status));
    StandIns tools;
    tools.add_exiting("dpkg", c.dpkg_status);
    tools.add_exiting("pkexec", c.pkexec_status);
    auto installed = updater::install_deb(package);
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << installed.error().full();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().full(), c.error);
    }
    EXPECT_EQ(tools.calls(), fmt::format(fmt::runtime(c.calls), package.string()));
  }
}

}  // namespace
