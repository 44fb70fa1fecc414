#include "base/http_detail.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace base::http {

// The PEM bundle generated from the Mozilla roots at build time.
extern const std::string_view embedded_ca_bundle;

namespace {

using Clock = std::chrono::steady_clock;

// Never sleep longer than this between looks at the deadline.
constexpr std::chrono::milliseconds max_poll_wait = std::chrono::milliseconds(500);

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

std::string_view trim_header_blank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

struct ClientShared {
  ClientOptions options;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

struct Transfer {
  std::shared_ptr<ClientShared> shared;
  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  CURLU* url = nullptr;
  std::string request_body;
  char error_text[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string body;
  bool body_taken = false;
  std::uint64_t body_received = 0;
  const BodySink* sink = nullptr;
  std::optional<Error> sink_failure;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      curl_multi_remove_handle(shared->multi.get(), easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(request_headers);
    curl_url_cleanup(url);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.headers.clear();  // an interim (1xx) answer's headers are not the answer's
      return length;
    }
    line = trim_header_blank(line);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self.status = static_cast<int>(code);
        self.headers_done = true;
      }
      return length;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_header_blank(line.substr(colon + 1))));
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    self.body_received += length;
    if (self.sink == nullptr) {
      self.body.append(data, length);
      return length;
    }
    if (auto taken = (*self.sink)(std::string_view(data, length)); !taken) {
      self.sink_failure = std::move(taken.error());
      return 0;  // any count but `length` makes libcurl stop the transfer
    }
    return length;
  }

  [[nodiscard]] Error failure() const {
    if (result == CURLE_WRITE_ERROR && sink_failure) return *sink_failure;
    if (result == CURLE_OPERATION_TIMEDOUT || error_text[0] == '\0') return Error(curl_easy_strerror(result));
    return Error(error_text);
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(shared->multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
  }

  // Headers: until the status and headers are in. Body: until the body has ended, in one time-out.
  // StreamedBody: the same, with a fresh time-out whenever a piece of the body arrives.
  enum class Stage { Headers, Body, StreamedBody };

  // Runs the transfer until the stage is over or the client's time-out passes.
  Result<void> drive(Stage stage) {
    Clock::time_point deadline = Clock::now() + shared->options.timeout;
    while (true) {
      int running = 0;
      std::uint64_t received_before = body_received;
      if (CURLMcode code = curl_multi_perform(shared->multi.get(), &running); code != CURLM_OK) {
        return fail(curl_multi_strerror(code));
      }
      collect_finished();
      if (stage == Stage::StreamedBody && body_received != received_before) {
        deadline = Clock::now() + shared->options.timeout;
      }
      // An answer that arrived counts as one even when its body then fails; reading it tells.
      if (stage == Stage::Headers && headers_done) return {};
      if (done) {
        if (result != CURLE_OK) return fail(failure());
        if (!headers_done) return fail("the connection closed before an answer arrived");
        return {};
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(stage == Stage::Headers ? "timed out waiting for the answer" : "timed out reading the answer body");
      }
      int wait = static_cast<int>(std::min(left, max_poll_wait).count());
      if (CURLMcode code = curl_multi_poll(shared->multi.get(), nullptr, 0, wait, nullptr); code != CURLM_OK) {
        return fail(curl_multi_strerror(code));
      }
    }
  }
};

namespace {

// The settings every request shares: TLS against the built-in roots only, plain HTTP and HTTPS only.
CURLcode configure(CURL* easy) {
  std::string_view roots = built_in_roots();
  curl_blob blob{.data = const_cast<char*>(roots.data()), .len = roots.size(), .flags = CURL_BLOB_NOCOPY};
  CURLcode code = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return code;
}

}  // namespace

std::string_view built_in_roots() { return embedded_ca_bundle; }

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }

std::optional<std::uint64_t> Response::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

Result<std::string> Response::read_body() {
  if (transfer_->body_taken) return fail("the answer body was already read");
  transfer_->body_taken = true;
  if (auto driven = transfer_->drive(Transfer::Stage::Body); !driven) return fail(driven.error());
  return std::move(transfer_->body);
}

Result<void> Response::read_body(const BodySink& sink) {
  if (transfer_->body_taken) return fail("the answer body was already read");
  transfer_->body_taken = true;
  // What arrived together with the headers was kept; it goes first.
  if (!transfer_->body.empty()) {
    std::string early = std::move(transfer_->body);
    transfer_->body.clear();
    if (auto taken = sink(early); !taken) return fail(taken.error());
  }
  transfer_->sink = &sink;
  auto driven = transfer_->drive(Transfer::Stage::StreamedBody);
  transfer_->sink = nullptr;
  return driven;
}

Client::Client(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
  if (auto initialised = global_init(); !initialised) return fail(initialised.error());
  auto shared = std::make_shared<ClientShared>(ClientShared{.options = options, .multi = {}});
  shared->multi.reset(curl_multi_init());
  if (!shared->multi) return fail("cannot set up the HTTP engine");
  // Proves once that this libcurl takes the built-in roots, so no request can go out without them.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return fail("cannot set up an HTTP transfer");
  CURLcode code = configure(probe);
  curl_easy_cleanup(probe);
  if (code != CURLE_OK) return fail(fmt::format("TLS set-up failed: {}", curl_easy_strerror(code)));
  return Client(std::move(shared));
}

Result<Response> Client::send(Request request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->shared = shared_;
  transfer->request_body = std::move(request.body);
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) return fail("cannot set up an HTTP transfer");
  CURL* easy = transfer->easy;

  const auto& bearer_token = request.bearer_token;
  if (bearer_token && !is_valid_header_value(*bearer_token)) return fail("invalid authorization header value");
  std::vector<std::string> header_lines;
  if (request.post) header_lines = {fmt::format("Content-Type: {}", request.content_type), "Expect:"};
  if (bearer_token) header_lines.push_back(fmt::format("Authorization: Bearer {}", *bearer_token));
  for (const auto& line : header_lines) {
    curl_slist* grown = curl_slist_append(transfer->request_headers, line.c_str());
    if (grown == nullptr) return fail("out of memory");
    transfer->request_headers = grown;
  }

  // Characters a URL cannot carry as they are (a space, non-ASCII text) are percent-encoded, as a
  // browser would, rather than refused.
  transfer->url = curl_url();
  if (transfer->url == nullptr) return fail("out of memory");
  std::string url_text(request.url);
  if (CURLUcode parsed = curl_url_set(transfer->url, CURLUPART_URL, url_text.c_str(), CURLU_URLENCODE);
      parsed != CURLUE_OK) {
    return fail(fmt::format("invalid URL: {}", curl_url_strerror(parsed)));
  }

  CURLcode code = configure(easy);
  auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer->error_text);
  set(CURLOPT_CURLU, transfer->url);
  if (request.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, transfer->request_body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, transfer->request_headers);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, transfer.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, transfer.get());
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));

  if (CURLMcode added = curl_multi_add_handle(shared_->multi.get(), easy); added != CURLM_OK) {
    curl_easy_cleanup(easy);
    transfer->easy = nullptr;
    return fail(curl_multi_strerror(added));
  }
  if (auto driven = transfer->drive(Transfer::Stage::Headers); !driven) return fail(driven.error());
  return Response(std::move(transfer));
}

}  // namespace base::http
