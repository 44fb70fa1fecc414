// The HTTP client over WinHTTP. Same interface, time-outs and rules as elsewhere (no redirects, no
// cookies, the system's proxy settings), with one difference: servers are checked against the system's
// root store, since WinHTTP verifies before it sends anything and offers no way to swap the store.
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include "base/http_detail.h"
#include "base/wide_win.h"

namespace base::http {
namespace {

// Owns one WinHTTP handle and closes it once: a move leaves the source empty, and the self-move
// guard keeps a handle from being closed while it is still held.
struct InternetHandle {
  HINTERNET handle = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(InternetHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      if (handle != nullptr) WinHttpCloseHandle(handle);
      handle = std::exchange(other.handle, nullptr);
    }
    return *this;
  }
  ~InternetHandle() {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
};

// Time-outs get one fixed message with no code; other codes take their text from winhttp.dll's
// message table, falling back to the bare number, and keep the code as a system error_code.
Error winhttp_error(DWORD code) {
  // Some WinHTTP builds hand on the socket layer's time-out code instead of their own.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return Error("operation timed out");
  std::string message = win::system_message(code, GetModuleHandleW(L"winhttp.dll"));
  if (message.empty()) message = fmt::format("WinHTTP error {}", code);
  return Error(message, std::error_code(static_cast<int>(code), std::system_category()));
}

Error last_winhttp_error() { return winhttp_error(GetLastError()); }

}  // namespace

// What every transfer of a client shares: the options and the WinHTTP session that connections are
// opened from.
struct ClientShared {
  ClientOptions options;
  InternetHandle session;
};

// Holds a share of the client's state, so the session stays open while a Response lives, even
// after its Client is gone; members are destroyed in reverse order, closing the request, then the
// connection, then releasing the share.
struct Transfer {
  std::shared_ptr<ClientShared> shared;
  InternetHandle connection;
  InternetHandle request;
  int status = 0;
  Headers headers;
  std::optional<std::uint64_t> length;
  bool body_taken = false;

  // Pulls the body until WinHTTP reports zero bytes available or reads zero bytes, handing each
  // chunk to the sink; each wait is bounded by the receive time-out. A failing query, read or sink
  // ends the loop with that error.
  Result<void> read(const BodySink& sink) {
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request.handle, &available)) return fail(last_winhttp_error());
      if (available == 0) return {};
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!WinHttpReadData(request.handle, chunk.data(), available, &got)) return fail(last_winhttp_error());
      if (got == 0) return {};
      chunk.resize(got);
      if (auto taken = sink(chunk); !taken) return fail(taken.error());
    }
  }
};

std::string_view built_in_roots() { return {}; }

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }
std::optional<std::uint64_t> Response::content_length() const { return transfer_->length; }

Result<std::string> Response::read_body() {
  if (transfer_->body_taken) return fail("the answer body was already read");
  // Set before reading, so even a read that fails cannot be tried again.
  transfer_->body_taken = true;
  std::string body;
  auto read = transfer_->read([&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!read) return fail(read.error());
  return body;
}

Result<void> Response::read_body(const BodySink& sink) {
  if (transfer_->body_taken) return fail("the answer body was already read");
  transfer_->body_taken = true;
  return transfer_->read(sink);
}

Client::Client(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
  auto shared = std::make_shared<ClientShared>();
  shared->options = options;
  // The system's proxy settings (and its automatic configuration), where the platform offers them.
  shared->session = InternetHandle(WinHttpOpen(L"Quorvel Print", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  // When the session cannot be opened with automatic proxy detection, it is opened again with
  // WinHTTP's default proxy settings.
  if (shared->session.handle == nullptr) {
    shared->session = InternetHandle(WinHttpOpen(L"Quorvel Print", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (shared->session.handle == nullptr) return fail(last_winhttp_error().context("cannot set up the HTTP engine"));
  // The same limit in milliseconds goes to name resolution, connecting, sending and receiving.
  int limit = static_cast<int>(options.timeout.count());
  if (!WinHttpSetTimeouts(shared->session.handle, limit, limit, limit, limit)) {
    return fail(last_winhttp_error());
  }
  return Client(std::move(shared));
}

// Builds one request from the parsed URL, sends the whole body in one call and waits for status
// and headers; each failing step returns its error, and the handles opened so far close with the
// unfinished Transfer.
Result<Response> Client::send(Request request) {
  const auto& bearer_token = request.bearer_token;
  // Checked before any handle is opened, so a token holding CR, LF or NUL is refused before it
  // reaches a header.
  if (bearer_token && !is_valid_header_value(*bearer_token)) return fail("invalid authorization header value");

  std::wstring url = win::to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Non-zero lengths make WinHttpCrackUrl point into the URL string and report each part's length,
  // so the parts are copied with those lengths rather than read as terminated strings.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return fail(last_winhttp_error().context("invalid URL"));
  }
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The target is the path followed by the query; a URL with neither asks for "/".
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  auto transfer = std::make_unique<Transfer>();
  transfer->shared = shared_;
  // The port is the one WinHttpCrackUrl found, which is the scheme's default when the URL names
  // none.
  transfer->connection = InternetHandle(WinHttpConnect(shared_->session.handle, host.c_str(), parts.nPort, 0));
  if (transfer->connection.handle == nullptr) return fail(last_winhttp_error());
  transfer->request = InternetHandle(
      WinHttpOpenRequest(transfer->connection.handle, request.post ? L"POST" : L"GET", target.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  HINTERNET handle = transfer->request.handle;
  if (handle == nullptr) return fail(last_winhttp_error());
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  // The wait for the answer's status and headers has its own limit, apart from the reads.
  DWORD limit = static_cast<DWORD>(shared_->options.timeout.count());
  if (!WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &limit, sizeof limit) ||
      !WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies)) {
    return fail(last_winhttp_error());
  }

  std::wstring header_lines;
  // Content-Type is added only to POST requests.
  if (request.post) header_lines += win::to_wide(fmt::format("Content-Type: {}\r\n", request.content_type));
  if (bearer_token) header_lines += win::to_wide(fmt::format("Authorization: Bearer {}\r\n", *bearer_token));
  // The body size is given both as this call's data length and as the total length, so nothing is
  // written after this call.
  if (!WinHttpSendRequest(handle, header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str(),
                          static_cast<DWORD>(header_lines.size()),
                          request.body.empty() ? WINHTTP_NO_REQUEST_DATA : request.body.data(),
                          static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0) ||
      !WinHttpReceiveResponse(handle, nullptr)) {
    return fail(last_winhttp_error());
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(last_winhttp_error());
  }
  transfer->status = static_cast<int>(status);

  // This first query has no buffer and only learns the size of the header block in bytes; the
  // extra character leaves room for the terminating NUL.
  DWORD raw_size = 0;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
  // If this query fails, the headers stay empty and the length unknown, and the request still
  // succeeds.
  if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &raw_size,
                          WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(raw_size / sizeof(wchar_t));
    std::string text = win::from_wide(raw);
    std::size_t start = text.find("\r\n");  // after the status line
    // Each step moves past a CRLF and takes the text up to the next one; lines without ':' are
    // skipped. With "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", start goes 15, 17, 34, 36: one
    // header, "Content-Length" with value "5", then an empty line, and the loop stops because 38
    // is not below the size 38.
    while (start != std::string::npos && start + 2 < text.size()) {
      start += 2;
      std::size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        std::string name = line.substr(0, colon);
        // The name is matched ignoring case; a value stoull cannot parse leaves the length
        // unknown, and a repeated header overwrites the earlier length.
        if (name.size() == 14 && _stricmp(name.c_str(), "content-length") == 0) {
          try {
            transfer->length = std::stoull(value);
          } catch (...) {
          }
        }
        transfer->headers.emplace_back(std::move(name), std::move(value));
      }
      start = end;
    }
  }
  return Response(std::move(transfer));
}

}  // namespace base::http
