// The cloud link against in-process stand-ins of the identity server (a Keycloak realm) and the cloud API.
#include "cloud/quorvel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "support/http_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::HttpStandIn;
using test::RecordedRequest;

constexpr std::string_view realm_path = "/realms/dev";
constexpr std::string_view device_path = "/realms/dev/protocol/openid-connect/auth/device";
constexpr std::string_view token_path = "/realms/dev/protocol/openid-connect/token";
constexpr std::string_view device_code = "device-code-secret";

// Secrets the stand-ins hand out; none may show up in an error text.
const std::vector<std::string> secrets{std::string(device_code), "access-secret", "refresh-secret"};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+')
      out += ' ';
    else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else
      out += text[i];
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    std::size_t equals = pair.find('=');
    fields[url_decode(pair.substr(0, equals))] =
        url_decode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
  }
  return fields;
}

Answer json_answer(int status, const nlohmann::json& body) { return Answer{.status = status, .body = body.dump()}; }
Answer oauth_error(std::string_view code) { return json_answer(400, {{"error", code}, {"error_description", "x"}}); }

// The realm's device-authorization and token endpoints, as a Keycloak realm answers them.
struct Keycloak {
  std::mutex mutex;
  std::string decision = "authorization_pending";  // "approve", or the error code to answer
  bool rotate_refresh_token = true;
  int refreshes = 0;

  Answer operator()(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    auto form = form_fields(request.body);
    if (request.path == device_path) {
      return json_answer(200, {{"device_code", device_code},
                               {"user_code", "WDJB-MJHT"},
                               {"verification_uri", "https://auth.example/device"},
                               {"verification_uri_complete", "https://auth.example/device?user_code=WDJB-MJHT"},
                               {"expires_in", 600},
                               {"interval", 7}});
    }
    if (request.path != token_path) return Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
    if (form["grant_type"] == "refresh_token") {
      if (form["refresh_token"] != "refresh-secret") return oauth_error("invalid_grant");
      ++refreshes;
      nlohmann::json body{{"access_token", "access-secret-refreshed"}, {"expires_in", 300}, {"token_type", "Bearer"}};
      if (rotate_refresh_token) body["refresh_token"] = "refresh-secret-rotated";
      return json_answer(200, body);
    }
    if (form["device_code"] != device_code) return oauth_error("invalid_grant");
    if (decision != "approve") return oauth_error(decision);
    return json_answer(200, {{"access_token", "access-secret"},
                             {"expires_in", 300},
                             {"refresh_token", "refresh-secret"},
                             {"token_type", "Bearer"}});
  }
};

// The cloud API's registration and sync endpoints; by default every event is accepted.
struct Cloud {
  std::mutex mutex;
  std::function<nlohmann::json(const nlohmann::json& events)> acknowledge = [](const nlohmann::json& events) {
    nlohmann::json acks = nlohmann::json::array();
    for (const auto& event : events) acks.push_back({{"eventId", event["id"]}, {"status", "accepted"}});
    return acks;
  };
  std::function<void()> during_sync;

  Answer operator()(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path == "/api/v1/devices/register") return json_answer(201, {{"id", "device-7"}});
    if (request.path == "/api/v1/sync") {
      if (during_sync) during_sync();
      auto body = nlohmann::json::parse(request.body);
      return json_answer(200, {{"acknowledgements", acknowledge(body["events"])}});
    }
    return Answer{.status = 404, .body = "not found", .content_type = "text/plain"};
  }
};

// A port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class QuorvelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the proxy test routes through a proxy, and that one must not be bypassed.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto loaded = state::SharedState::load(dir_);
    ASSERT_TRUE(loaded) << loaded.error().full();
    state_ = std::make_unique<state::SharedState>(std::move(*loaded));
    set_issuer(keycloak_server.base_url() + std::string(realm_path));
    state_->config->lock()->api_base_url = cloud_server.base_url();
  }

  void TearDown() override { fs::remove_all(dir_); }

  // Every request is answered only after the three shared values are free: a lock held across a
  // request stalls its own answer until the client gives up.
  HttpStandIn::Handler checking_locks(std::function<Answer(const RecordedRequest&)> handler) {
    return [this, handler](const RecordedRequest& request) {
      { auto config = state_->config->lock(); }
      { auto auth = state_->auth->lock(); }
      { auto pending = state_->pending->lock(); }
      return handler(request);
    };
  }

  void set_issuer(std::string issuer) { state_->config->lock()->issuer = std::move(issuer); }

  void sign_in(std::optional<std::int64_t> expires_at, std::optional<std::string> refresh = "refresh-secret") {
    auto auth = state_->auth->lock();
    auth->access_token = "access-secret";
    auth->refresh_token = std::move(refresh);
    auth->expires_at = expires_at;
  }

  model::AuthState auth() { return *state_->auth->lock(); }

  model::ScanEvent& add_event(std::string id, std::string raw = "ABC-1") {
    auto pending = state_->pending->lock();
    pending->push_back(model::ScanEvent{
        .id = std::move(id),
        .raw_value = std::move(raw),
        .format = "code128",
        .duplicate = false,
        .captured_at = "2026-03-01T08:15:30.250+00:00",
        .source = "print",
        .source_metadata = {{"jobId", "job-1"}, {"label", "Box label"}},
    });
    return pending->back();
  }

  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& event : *state_->pending->lock()) ids.push_back(event.id);
    return ids;
  }

  void expect_no_secrets(const base::Error& error) {
    for (const auto& secret : secrets) EXPECT_EQ(error.full().find(secret), std::string::npos) << error.full();
  }

  fs::path dir_;
  std::unique_ptr<state::SharedState> state_;
  quorvel::Options options_{.timeout = 3s};
  Keycloak keycloak;
  Cloud cloud;
  HttpStandIn keycloak_server{checking_locks([this](const RecordedRequest& r) { return keycloak(r); })};
  HttpStandIn cloud_server{checking_locks([this](const RecordedRequest& r) { return cloud(r); })};
};

// ---- Device sign-in ----

TEST_F(QuorvelTest, SignInFromDeviceCodeToTokens) {
  set_issuer(keycloak_server.base_url() + "/realms/dev///");
  sign_in(now_seconds() + 600);  // an earlier sign-in is dropped at once

  auto start = quorvel::begin_login(*state_, options_);
  ASSERT_TRUE(start) << start.error().full();
  EXPECT_EQ(start->user_code, "WDJB-MJHT");
  EXPECT_EQ(start->verification_uri, "https://auth.example/device");
  EXPECT_EQ(start->verification_uri_complete, "https://auth.example/device?user_code=WDJB-MJHT");
  EXPECT_EQ(start->expires_in, 600u);
  EXPECT_EQ(start->interval, 7u);
  EXPECT_EQ(auth().device_code, device_code);
  EXPECT_FALSE(auth().access_token || auth().refresh_token || auth().expires_at);

  keycloak.decision = "authorization_pending";
  EXPECT_EQ(quorvel::poll_login(*state_, options_).value().status, "pending");
  keycloak.decision = "approve";
  std::int64_t before = now_seconds();
  EXPECT_EQ(quorvel::poll_login(*state_, options_).value().status, "authorized");
  model::AuthState signed_in = auth();
  EXPECT_EQ(signed_in.access_token, "access-secret");
  EXPECT_EQ(signed_in.refresh_token, "refresh-secret");
  EXPECT_GE(*signed_in.expires_at, before + 300);
  EXPECT_LE(*signed_in.expires_at, now_seconds() + 300);
  EXPECT_FALSE(signed_in.device_code);
  EXPECT_EQ(signed_in.interval, 7u);

  auto again = quorvel::poll_login(*state_, options_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), std::vector<std::string>{"no device login is active"});

  auto requests = keycloak_server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, device_path);
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "client_id=quorvel-print");
  EXPECT_EQ(requests[0].authorization, std::nullopt);
  EXPECT_EQ(requests[2].path, token_path);
  EXPECT_EQ(requests[2].body,
            "client_id=quorvel-print&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            "&device_code=device-code-secret");
  EXPECT_EQ(requests[2].authorization, std::nullopt);
}

TEST_F(QuorvelTest, PollBeforeAnySignInSendsNothing) {
  auto poll = quorvel::poll_login(*state_, options_);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().outermost(), "no device login is active");
  EXPECT_EQ(keycloak_server.request_count(), 0u);
}

TEST_F(QuorvelTest, FormFieldsAreEncodedInOrder) {
  state_->config->lock()->client_id = "a b&c=d/é*~";
  ASSERT_TRUE(quorvel::begin_login(*state_, options_));
  EXPECT_EQ(keycloak_server.requests().at(0).body, "client_id=a+b%26c%3Dd%2F%C3%A9*%7E");
}

TEST_F(QuorvelTest, PollErrorAnswersMapToResultsOrFailures) {
  struct Case {
    Answer answer;
    std::string status;  // the result, or empty when the poll fails
    std::string failure;
  };
  const std::vector<Case> cases{
      {oauth_error("authorization_pending"), "pending", ""},
      {json_answer(400, {{"error", "slow_down"}, {"interval", 10}, {"error_description", "slow"}}), "pending", ""},
      {oauth_error("expired_token"), "expired", ""},
      {oauth_error("access_denied"), "denied", ""},
      {json_answer(403, {{"error", "access_denied"}}), "denied", ""},
      {oauth_error("invalid_grant"), "", "device login failed: invalid_grant"},
      {oauth_error("AUTHORIZATION_PENDING"), "", "device login failed: AUTHORIZATION_PENDING"},
      {Answer{.status = 502, .body = "<html><body>Bad Gateway</body></html>", .content_type = "text/html"}, "",
       "device login failed: http_502"},
      {json_answer(400, {{"error_description", "no code"}}), "", "device login failed: http_400"},
      {json_answer(400, {{"error", 7}}), "", "device login failed: http_400"},
      {Answer{.status = 400, .body = R"({"error":"slow_down","error":"slow_down"})"}, "",
       "device login failed: http_400"},
      {Answer{.status = 401, .body = ""}, "", "device login failed: http_401"},
  };
  ASSERT_TRUE(quorvel::begin_login(*state_, options_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    keycloak_server.push_answer(c.answer);
    auto poll = quorvel::poll_login(*state_, options_);
    if (c.status.empty()) {
      ASSERT_FALSE(poll);
      EXPECT_EQ(poll.error().chain(), std::vector<std::string>{c.failure});
    } else {
      ASSERT_TRUE(poll) << poll.error().full();
      EXPECT_EQ(poll->status, c.status);
    }
    EXPECT_EQ(auth().device_code, device_code);  // polling may go on
    EXPECT_FALSE(auth().access_token);
  }
}

TEST_F(QuorvelTest, DeviceAuthorizationAnswersAreReadStrictly) {
  const std::string good_head = R"({"device_code":"d","user_code":"U","verification_uri":"https://v")";
  struct Case {
    std::string body;
    std::string cause;  // empty when the answer is good
  };
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<Case> cases{
      {good_head + R"(,"expires_in":600})", ""},
      {good_head + R"(,"expires_in":600,"verification_uri_complete":null,"extra":{"a":[1]}})", ""},
      {R"({"device_code":"d","verification_uri":"v","expires_in":600})", "missing field `user_code`"},
      {R"({"verification_uri":"v"})", "missing field `device_code`"},
      {good_head + R"(,"expires_in":-1})", "invalid type: integer `-1`, expected u64"},
      {good_head + R"(,"expires_in":600,"interval":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {good_head + R"(,"expires_in":"600"})", "invalid type: string \"600\", expected u64"},
      {good_head + R"(,"user_code":"V","expires_in":600})", "duplicate field `user_code`"},
      {good_head + R"(,"expires_in":600} {})", "trailing characters"},
      {R"(["device_code"])", "invalid type: sequence, expected struct DeviceCodeResponse"},
      {good_head + R"(,"expires_in":600,"x":)" + deep + "}", "recursion limit exceeded"},
      {"<html>oops</html>", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sign_in(now_seconds() + 600);
    keycloak_server.push_answer(Answer{.status = 200, .body = c.body});
    auto start = quorvel::begin_login(*state_, options_);
    if (c.cause.empty()) {
      ASSERT_TRUE(start) << start.error().full();
      EXPECT_EQ(start->interval, 5u);
      EXPECT_EQ(start->verification_uri_complete, std::nullopt);
      continue;
    }
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().outermost(), "decode device authorization response");
    ASSERT_EQ(start.error().chain().size(), 2u);
    EXPECT_TRUE(start.error().chain()[1].starts_with(c.cause)) << start.error().full();
    EXPECT_EQ(auth().access_token, "access-secret");  // a failed start keeps the earlier sign-in
  }
}

TEST_F(QuorvelTest, FailedStatusQuotesTheBodyWhole) {
  const std::string body = "{\"error\":\"unauthorized_client\"}\n  ";
  keycloak_server.push_answer(Answer{.status = 401, .body = body});
  keycloak_server.push_answer(Answer{.status = 503, .body = ""});
  keycloak_server.push_answer(Answer{.status = 500, .body = "bad \xff byte", .content_type = "text/plain"});
  EXPECT_EQ(quorvel::begin_login(*state_, options_).error().chain(),
            std::vector<std::string>{"device authorization failed with 401: " + body});
  EXPECT_EQ(quorvel::begin_login(*state_, options_).error().outermost(), "device authorization failed with 503");
  EXPECT_EQ(quorvel::begin_login(*state_, options_).error().outermost(),
            "device authorization failed with 500: bad \xEF\xBF\xBD byte");
}

TEST_F(QuorvelTest, TokenAnswersOfAPoll) {
  ASSERT_TRUE(quorvel::begin_login(*state_, options_));

  keycloak_server.push_answer(Answer{.status = 200, .body = "not json"});
  auto bad = quorvel::poll_login(*state_, options_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outermost(), "decode token response");
  EXPECT_EQ(auth().device_code, device_code);
  for (const char* body :
       {R"({"access_token":"a","expires_in":1.5})", R"({"access_token":"a","expires_in":9223372036854775808})",
        R"({"expires_in":5})", R"({"access_token":"a","expires_in":5,"expires_in":5})"}) {
    keycloak_server.push_answer(Answer{.status = 200, .body = body});
    EXPECT_EQ(quorvel::poll_login(*state_, options_).error().outermost(), "decode token response") << body;
  }
  EXPECT_NE(keycloak_server.requests().back().body.find("device_code=device-code-secret"), std::string::npos);

  // A negative lifetime is taken as given, and no refresh token leaves none.
  keycloak_server.push_answer(Answer{.status = 200, .body = R"({"access_token":"access-secret","expires_in":-60})"});
  EXPECT_EQ(quorvel::poll_login(*state_, options_).value().status, "authorized");
  EXPECT_LE(*auth().expires_at, now_seconds() - 60);
  EXPECT_EQ(auth().refresh_token, std::nullopt);

  // A lifetime past the end of the clock's range is held there instead of wrapping into the past.
  ASSERT_TRUE(quorvel::begin_login(*state_, options_));
  keycloak_server.push_answer(
      Answer{.status = 200, .body = R"({"access_token":"a","expires_in":9223372036854775807})"});
  EXPECT_EQ(quorvel::poll_login(*state_, options_).value().status, "authorized");
  EXPECT_EQ(auth().expires_at, std::numeric_limits<std::int64_t>::max());
}

TEST_F(QuorvelTest, IssuerIsUsedAsGivenBarTrailingSlashes) {
  set_issuer(keycloak_server.base_url() + "/realms/dev");
  ASSERT_TRUE(quorvel::begin_login(*state_, options_));
  EXPECT_EQ(keycloak_server.requests().back().path, device_path);

  set_issuer(keycloak_server.base_url() + "/realms/dev ");  // white space is not trimmed
  // ... so the request goes to a realm the server does not know.
  EXPECT_EQ(quorvel::begin_login(*state_, options_).error().outermost(),
            "device authorization failed with 404: not found");
  EXPECT_EQ(keycloak_server.requests().back().path, "/realms/dev /protocol/openid-connect/auth/device");

  set_issuer("not a url");
  auto unparsable = quorvel::begin_login(*state_, options_);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().outermost(), "request Keycloak device code");
  EXPECT_EQ(keycloak_server.request_count(), 2u);
}

TEST_F(QuorvelTest, NoAnswerFailsAtTheSendingStep) {
  set_issuer("http://127.0.0.1:" + std::to_string(closed_port()) + "/realms/dev");
  auto start = quorvel::begin_login(*state_, options_);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().outermost(), "request Keycloak device code");
  EXPECT_GE(start.error().chain().size(), 2u);

  state_->auth->lock()->device_code = std::string(device_code);
  auto poll = quorvel::poll_login(*state_, options_);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().outermost(), "poll Keycloak device login");
  expect_no_secrets(poll.error());
  EXPECT_EQ(auth().device_code, device_code);
}

// ---- The client's time-outs and trust ----

TEST_F(QuorvelTest, AnswerThatNeverComesTimesOut) {
  quorvel::Options quick{.timeout = 300ms};
  keycloak_server.push_answer(Answer{.status = 200, .body = "", .stall_before_headers = true});
  auto start_time = std::chrono::steady_clock::now();
  auto start = quorvel::begin_login(*state_, quick);
  ASSERT_FALSE(start);
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
  EXPECT_EQ(start.error().full(), "request Keycloak device code: timed out waiting for the answer");
}

TEST_F(QuorvelTest, BodyThatStallsTimesOut) {
  quorvel::Options quick{.timeout = 300ms};
  const std::string body = R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":600})";
  keycloak_server.push_answer(Answer{.status = 200, .body = body, .stall_after_bytes = 10});
  auto start = quorvel::begin_login(*state_, quick);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().full(), "decode device authorization response: timed out reading the answer body");

  // A body cut off by the server is an answer that cannot be read, not a missing answer.
  keycloak_server.push_answer(Answer{.status = 200, .body = body, .close_after_bytes = 10});
  auto cut = quorvel::begin_login(*state_, quick);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().outermost(), "decode device authorization response");

  // An error answer whose body cannot be read counts as one with no body.
  keycloak_server.push_answer(Answer{.status = 500, .body = "server trouble", .stall_after_bytes = 3});
  EXPECT_EQ(quorvel::begin_login(*state_, quick).error().outermost(), "device authorization failed with 500");
}

TEST_F(QuorvelTest, HeadersAndBodyEachGetTheirOwnTimeLimit) {
  quorvel::Options limit{.timeout = 1500ms};
  const std::string body = R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":600})";
  keycloak_server.push_answer(Answer{.status = 200, .body = body, .delay = 900ms});
  auto start = quorvel::begin_login(*state_, limit);
  EXPECT_TRUE(start) << start.error().full();
}

fs::path make_self_signed_certificate(const fs::path& dir) {
  base::ProcessRequest request;
  request.argv = {"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "1",
                  "-subj",
                  "/CN=127.0.0.1",
                  "-addext",
                  "subjectAltName=IP:127.0.0.1",
                  "-keyout",
                  (dir / "key.pem").string(),
                  "-out",
                  (dir / "cert.pem").string()};
  request.stderr_mode = base::Stream::Pipe;
  auto made = base::run_process(request);
  EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error().message);
  return dir / "cert.pem";
}

TEST_F(QuorvelTest, ServerOutsideTheBuiltInRootsIsRefused) {
  fs::path cert = make_self_signed_certificate(dir_);
  HttpStandIn tls_server([this](const RecordedRequest& r) { return keycloak(r); }, cert.string(),
                         (dir_ / "key.pem").string());
  set_issuer(tls_server.base_url() + "/realms/dev");
  // Neither OpenSSL's own default locations nor the system store may widen the set.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // Loading every built-in root is slow under the sanitizers on a busy machine; the refusal is what counts.
  auto start = quorvel::begin_login(*state_, {.timeout = 30s});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().outermost(), "request Keycloak device code");
  EXPECT_NE(start.error().full().find("certificate"), std::string::npos) << start.error().full();
  EXPECT_EQ(tls_server.request_count(), 0u);
  EXPECT_TRUE(base::http::built_in_roots().starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST_F(QuorvelTest, ProxyFromTheEnvironmentIsUsed) {
  HttpStandIn proxy([this](const RecordedRequest& r) {
    RecordedRequest direct = r;
    direct.path = r.path.substr(r.path.find("/realms/"));
    return keycloak(direct);
  });
  set_issuer("http://auth.quorvel.invalid/realms/dev");
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  auto start = quorvel::begin_login(*state_, options_);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(start) << start.error().full();
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, "http://auth.quorvel.invalid/realms/dev/protocol/openid-connect/auth/device");
}

TEST_F(QuorvelTest, RedirectIsAnAnswerNotFollowed) {
  // Following it would hand the refresh token to whatever address the answer names.
  HttpStandIn elsewhere([this](const RecordedRequest& r) { return keycloak(r); });
  keycloak_server.push_answer(
      Answer{.status = 307, .body = "", .location = elsewhere.base_url() + std::string(token_path)});
  sign_in(0);
  add_event("e-1");
  auto result = quorvel::sync_pending(*state_, options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "token refresh failed with 307");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// ---- Scan sync ----

TEST_F(QuorvelTest, NothingPendingSendsNothing) {
  auto result = quorvel::sync_pending(*state_, options_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->synced, 0u);
  EXPECT_EQ(result->pending, 0u);
  EXPECT_EQ(keycloak_server.request_count() + cloud_server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "pending.json"));
}

TEST_F(QuorvelTest, FirstSyncRegistersThenSends) {
  sign_in(now_seconds() + 3600);
  state_->config->lock()->station_id = " station 4 ";
  state_->config->lock()->installation_id = "inst-1";
  state_->config->lock()->api_base_url = cloud_server.base_url() + "/";
  add_event("e-1").source_metadata = {{"jobId", "j"}, {"label", "L"}, {"nested", {{"z", 1}, {"a", "é\n"}}}};
  add_event("e-2", "XYZ").duplicate = true;

  auto result = quorvel::sync_pending(*state_, options_);
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->synced, 2u);
  EXPECT_EQ(result->pending, 0u);
  EXPECT_EQ(keycloak_server.request_count(), 0u);

  auto requests = cloud_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/devices/register");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].authorization, "Bearer access-secret");
  EXPECT_EQ(requests[0].body,
            R"({"appVersion":"0.1.7","installationId":"inst-1","label":"Quorvel Print","schemaVersion":1,)"
            R"("stationId":" station 4 "})");
  EXPECT_EQ(requests[1].path, "/api/v1/sync");
  EXPECT_EQ(requests[1].authorization, "Bearer access-secret");
  EXPECT_EQ(
      requests[1].body,
      R"({"deviceId":"device-7","events":[)"
      R"({"aggregateId":"e-1","createdAt":"2026-03-01T08:15:30.250+00:00","eventType":"scan.captured","id":"e-1",)"
      R"("payload":{"capturedAt":"2026-03-01T08:15:30.250+00:00","duplicate":false,"format":"code128","id":"e-1",)"
      R"("rawValue":"ABC-1","schemaVersion":1,"source":"print","sourceMetadata":)"
      R"({"jobId":"j","label":"L","nested":{"a":"é\n","z":1}}},"schemaVersion":1},)"
      R"({"aggregateId":"e-2","createdAt":"2026-03-01T08:15:30.250+00:00","eventType":"scan.captured","id":"e-2",)"
      R"("payload":{"capturedAt":"2026-03-01T08:15:30.250+00:00","duplicate":true,"format":"code128","id":"e-2",)"
      R"("rawValue":"XYZ","schemaVersion":1,"source":"print","sourceMetadata":{"jobId":"job-1","label":"Box label"}},)"
      R"("schemaVersion":1}],"schemaVersion":1})");

  EXPECT_EQ(state_->config->lock()->device_id, "device-7");
  EXPECT_NE(read_file(dir_ / "config.json").find(R"("deviceId": "device-7")"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "pending.json"), "[]");

  // The stored id is used from now on.
  add_event("e-3");
  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  EXPECT_EQ(cloud_server.request_count(), 3u);
  for (const auto& secret : secrets) EXPECT_EQ(read_file(dir_ / "config.json").find(secret), std::string::npos);
}

TEST_F(QuorvelTest, RegistrationBodyAndStoredDeviceIds) {
  sign_in(now_seconds() + 3600);
  add_event("e-1");
  state_->config->lock()->station_id = " \t ";
  state_->config->lock()->device_id = "   ";
  cloud_server.push_answer(json_answer(200, {{"id", ""}}));
  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  auto requests = cloud_server.requests();
  EXPECT_EQ(requests[0].body.find("stationId"), std::string::npos);
  EXPECT_TRUE(requests[1].body.starts_with(R"({"deviceId":"",)"));

  // An empty id is blank, so the next sync registers again; an id with spaces is sent as stored.
  add_event("e-2");
  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  EXPECT_EQ(cloud_server.requests()[2].path, "/api/v1/devices/register");
  state_->config->lock()->device_id = " dev 9 ";
  add_event("e-3");
  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  EXPECT_TRUE(cloud_server.requests().back().body.starts_with(R"({"deviceId":" dev 9 ",)"));
  EXPECT_EQ(cloud_server.request_count(), 5u);
}

TEST_F(QuorvelTest, LongQueueGoesOutAHundredAtATime) {
  sign_in(now_seconds() + 3600);
  state_->config->lock()->device_id = "device-1";
  for (int i = 0; i < 250; ++i) add_event("e-" + std::to_string(i));

  auto first = quorvel::sync_pending(*state_, options_);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->synced, 100u);
  EXPECT_EQ(first->pending, 150u);
  auto sent = nlohmann::json::parse(cloud_server.requests().back().body)["events"];
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent[0]["id"], "e-0");
  EXPECT_EQ(sent[99]["id"], "e-99");

  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  sent = nlohmann::json::parse(cloud_server.requests().back().body)["events"];
  EXPECT_EQ(sent[0]["id"], "e-100");
  EXPECT_EQ(pending_ids().front(), "e-200");
}

TEST_F(QuorvelTest, OnlyUsableAcknowledgementsRemoveEvents) {
  sign_in(now_seconds() + 3600);
  state_->config->lock()->device_id = "device-1";
  for (int i = 0; i < 101; ++i) add_event("e-" + std::to_string(i));
  add_event("shared");
  add_event("shared");  // two events with one id: both go, one count
  cloud.acknowledge = [](const nlohmann::json&) {
    return nlohmann::json::array({
        {{"eventId", "e-1"}, {"status", "accepted"}},
        {{"eventId", "e-1"}, {"status", "duplicate"}},
        {{"eventId", "e-2"}, {"status", "rejected"}},
        {{"eventId", "e-3"}, {"status", "Accepted"}},
        {{"eventId", 4}, {"status", "accepted"}},
        {{"status", "accepted"}},
        {{"eventId", "e-5"}},
        "e-6",
        nullptr,
        {{"eventId", "e-100"}, {"status", "duplicate"}},  // beyond the batch, still pending
        {{"eventId", "gone"}, {"status", "accepted"}},    // counts, removes nothing
        {{"eventId", "shared"}, {"status", "accepted"}},
    });
  };
  cloud.during_sync = [this] { state_->queue_scan("LATE", "code128", "print", "job-9", "late"); };

  auto result = quorvel::sync_pending(*state_, options_);
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(result->synced, 4u);  // e-1, e-100, gone, shared
  EXPECT_EQ(result->pending, 100u);
  auto ids = pending_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "e-1"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "e-100"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "shared"), 0);
  EXPECT_EQ(ids[0], "e-0");
  EXPECT_EQ(ids[1], "e-2");
  EXPECT_EQ(state_->pending->lock()->back().raw_value, "LATE");  // queued during the sync, kept
  EXPECT_EQ(read_file(dir_ / "pending.json"), model::to_json(*state_->pending->lock(), model::Layout::Pretty));
}

TEST_F(QuorvelTest, AnswersWithoutAcknowledgementsRemoveNothing) {
  sign_in(now_seconds() + 3600);
  state_->config->lock()->device_id = "device-1";
  add_event("e-1");
  for (const char* body : {R"({})", R"({"acknowledgements":{"eventId":"e-1","status":"accepted"}})", "[]", "null",
                           R"({"acknowledgements":null})"}) {
    fs::remove(dir_ / "pending.json");
    cloud_server.push_answer(Answer{.status = 200, .body = body});
    auto result = quorvel::sync_pending(*state_, options_);
    ASSERT_TRUE(result) << body;
    EXPECT_EQ(result->synced, 0u);
    EXPECT_EQ(result->pending, 1u);
    EXPECT_TRUE(fs::exists(dir_ / "pending.json")) << body;
  }
}

TEST_F(QuorvelTest, StoredTokenIsUsedOnlyBeyondTheMargin) {
  state_->config->lock()->device_id = "device-1";
  add_event("e-1");
  // A 31 s token is used as it is; an attempt that straddles a clock second proves nothing.
  bool proven = false;
  for (int attempt = 0; attempt < 5 && !proven; ++attempt) {
    add_event("e-1");
    std::size_t refreshes = keycloak_server.request_count();
    std::int64_t before = now_seconds();
    sign_in(before + 31);
    ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
    if (now_seconds() != before) continue;
    EXPECT_EQ(keycloak_server.request_count(), refreshes);
    EXPECT_EQ(cloud_server.requests().back().authorization, "Bearer access-secret");
    proven = true;
  }
  EXPECT_TRUE(proven);

  for (std::optional<std::int64_t> expiry : {std::optional(now_seconds() + 30), std::optional<std::int64_t>()}) {
    keycloak.rotate_refresh_token = false;
    sign_in(expiry);
    add_event("e-2");
    std::size_t before = keycloak_server.request_count();
    auto result = quorvel::sync_pending(*state_, options_);
    ASSERT_TRUE(result) << result.error().full();
    ASSERT_EQ(keycloak_server.request_count(), before + 1);
    auto refresh = keycloak_server.requests().back();
    EXPECT_EQ(refresh.path, token_path);
    EXPECT_EQ(refresh.body, "client_id=quorvel-print&grant_type=refresh_token&refresh_token=refresh-secret");
    EXPECT_EQ(refresh.authorization, std::nullopt);
    EXPECT_EQ(cloud_server.requests().back().authorization, "Bearer access-secret-refreshed");
    EXPECT_EQ(auth().access_token, "access-secret-refreshed");
    EXPECT_EQ(auth().refresh_token, "refresh-secret");  // none came, the stored one stays
    EXPECT_GE(*auth().expires_at, now_seconds() + 299);
  }

  keycloak.rotate_refresh_token = true;
  sign_in(0);
  add_event("e-3");
  ASSERT_TRUE(quorvel::sync_pending(*state_, options_));
  EXPECT_EQ(auth().refresh_token, "refresh-secret-rotated");
}

TEST_F(QuorvelTest, TokenThatWouldBreakTheHeaderIsNotSent) {
  sign_in(now_seconds() + 3600);
  state_->auth->lock()->access_token = "access-secret\r\nX-Injected: 1";
  state_->config->lock()->device_id = "device-1";
  add_event("e-1");
  auto result = quorvel::sync_pending(*state_, options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "sync print scans");
  expect_no_secrets(result.error());
  EXPECT_EQ(cloud_server.request_count(), 0u);
}

TEST_F(QuorvelTest, NotSignedInSendsNothing) {
  add_event("e-1");
  for (std::optional<std::int64_t> expiry : {std::optional<std::int64_t>(), std::optional(now_seconds() + 10)}) {
    sign_in(expiry, std::nullopt);
    auto result = quorvel::sync_pending(*state_, options_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{"not signed in to Quorvel"});
  }
  EXPECT_EQ(keycloak_server.request_count() + cloud_server.request_count(), 0u);
}

TEST_F(QuorvelTest, EveryFailedStepKeepsWhatItMust) {
  enum class Peer { Keycloak, Cloud, KeycloakGone, CloudGone };
  struct Case {
    std::string name;
    bool needs_refresh;
    bool needs_registration;
    bool refreshed_after;
    Peer peer;
    std::vector<Answer> answers;  // scripted on that peer
    std::string outermost;
  };
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // clang-format off
  const std::vector<Case> cases{
      {"refresh: no answer", true, false, false, Peer::KeycloakGone, {}, "refresh Quorvel token"},
      {"refresh: failed status", true, false, false, Peer::Keycloak, {json_answer(400, {{"error", "invalid_grant"}})},
       R"(token refresh failed with 400: {"error":"invalid_grant"})"},
      {"refresh: bad body", true, false, false, Peer::Keycloak, {Answer{.body = R"({"access_token":"x"})"}},
       "decode refresh response"},
      {"registration: no answer", false, true, false, Peer::CloudGone, {}, "register Quorvel Print device"},
      {"registration: failed status", false, true, false, Peer::Cloud, {Answer{.status = 500, .body = ""}},
       "Quorvel device registration failed with 500"},
      {"registration: not JSON", false, true, false, Peer::Cloud, {Answer{.body = "{\"id\":"}},
       "decode device registration"},
      {"registration: too deep", false, true, false, Peer::Cloud, {Answer{.body = deep}}, "decode device registration"},
      {"registration: numeric id", false, true, false, Peer::Cloud, {json_answer(200, {{"id", 42}})},
       "Quorvel device registration returned no id"},
      {"registration: not an object", false, true, false, Peer::Cloud,
       {json_answer(200, nlohmann::json::array({"id", "x"}))}, "Quorvel device registration returned no id"},
      {"sync: no answer", false, false, false, Peer::CloudGone, {}, "sync print scans"},
      {"sync: failed status", false, false, false, Peer::Cloud, {Answer{.status = 503, .body = "down"}},
       "Quorvel sync failed with 503: down"},
      {"sync: not JSON", false, false, false, Peer::Cloud, {Answer{.body = "<html>"}}, "decode Quorvel sync response"},
      {"sync: too deep", false, false, false, Peer::Cloud, {Answer{.body = "{\"a\":" + deep + "}"}},
       "decode Quorvel sync response"},
      {"sync: trailing data", false, false, false, Peer::Cloud, {Answer{.body = "{} {}"}},
       "decode Quorvel sync response"},
      {"refresh then sync fails", true, false, true, Peer::Cloud, {Answer{.status = 502, .body = ""}},
       "Quorvel sync failed with 502"},
  };
  // clang-format on
  std::string cloud_url = cloud_server.base_url();
  std::string issuer = keycloak_server.base_url() + std::string(realm_path);
  std::string gone = "http://127.0.0.1:" + std::to_string(closed_port());
  add_event("e-1");
  ASSERT_TRUE(state_->persist_pending());
  const std::string pending_file = read_file(dir_ / "pending.json");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(c.needs_refresh ? now_seconds() : now_seconds() + 3600);
    {
      auto config = state_->config->lock();
      config->device_id = c.needs_registration ? std::nullopt : std::optional<std::string>("device-1");
      config->issuer = c.peer == Peer::KeycloakGone ? gone + std::string(realm_path) : issuer;
      config->api_base_url = c.peer == Peer::CloudGone ? gone : cloud_url;
    }
    for (const auto& answer : c.answers)
      (c.peer == Peer::Keycloak ? keycloak_server : cloud_server).push_answer(answer);

    auto result = quorvel::sync_pending(*state_, options_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), c.outermost);
    expect_no_secrets(result.error());
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"e-1"});
    EXPECT_EQ(read_file(dir_ / "pending.json"), pending_file);
    EXPECT_EQ(auth().access_token, c.refreshed_after ? "access-secret-refreshed" : "access-secret");
    if (c.needs_registration) {
      EXPECT_EQ(state_->config->lock()->device_id, std::nullopt);
    }
  }
}

TEST_F(QuorvelTest, FailedFileWritesAreReportedAsTheyAre) {
  sign_in(now_seconds() + 3600);
  add_event("e-1");
  // A directory where the replacement file goes makes the rewrite fail.
  auto block = [this](std::string_view stem) {
    fs::create_directory(dir_ / (std::string(stem) + ".tmp"));
    fs::create_directory(dir_ / (std::string(stem) + ".json.tmp"));
  };
  auto unblock = [this](std::string_view stem) {
    fs::remove(dir_ / (std::string(stem) + ".tmp"));
    fs::remove(dir_ / (std::string(stem) + ".json.tmp"));
  };

  block("config");
  auto expected_config = state_->persist_config();
  ASSERT_FALSE(expected_config);
  auto registered = quorvel::sync_pending(*state_, options_);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().chain(), expected_config.error().chain());
  EXPECT_EQ(state_->config->lock()->device_id, "device-7");  // kept in memory
  EXPECT_EQ(read_file(dir_ / "config.json").find("device-7"), std::string::npos);
  unblock("config");

  ASSERT_TRUE(state_->persist_pending());
  block("pending");
  auto expected_pending = state_->persist_pending();
  ASSERT_FALSE(expected_pending);
  auto synced = quorvel::sync_pending(*state_, options_);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().chain(), expected_pending.error().chain());
  EXPECT_TRUE(pending_ids().empty());  // gone from memory, still in the file
  EXPECT_NE(read_file(dir_ / "pending.json").find("e-1"), std::string::npos);
  unblock("pending");
}

}  // namespace
