// A small blocking HTTP client over libcurl for the cloud link and the updater: POST and GET, one answer
// at a time, TLS checked against the public roots built into the program (never the system store), the
// usual proxy environment variables honoured, no retries, no redirects, no cookies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

inline constexpr std::chrono::milliseconds default_timeout = std::chrono::seconds(15);

struct ClientOptions {
  // Limit for the status and headers of an answer (connecting and sending included), and again for
  // reading its body.
  std::chrono::milliseconds timeout = default_timeout;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Takes each piece of a streamed body as it arrives; an error ends the transfer with that error.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// application/x-www-form-urlencoded, fields in the given order.
std::string form_encode(const FormFields& fields);

// Removes every trailing '/' and nothing else.
std::string_view strip_trailing_slashes(std::string_view base_url);

// The root certificates the program trusts (PEM), embedded at build time.
std::string_view built_in_roots();

struct Transfer;
struct ClientShared;

// An answer whose status and headers have arrived; the body is read on demand, once.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] int status() const;
  [[nodiscard]] const Headers& headers() const;
  // The length the answer announced, when it did.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  // The whole body, within the client's time-out. A second read of the body fails.
  Result<std::string> read_body();
  // The body piece by piece, for bodies too large to hold; each wait for the next piece has the client's
  // time-out. A second read of the body fails.
  Result<void> read_body(const BodySink& sink);

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  static Result<Client> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Each returns once the answer's status and headers are in, or fails when none arrives.
  Result<Response> post_form(std::string_view url, const FormFields& fields);
  Result<Response> post_json(std::string_view url, std::string body, std::optional<std::string_view> bearer_token);
  Result<Response> get(std::string_view url);

 private:
  struct Request;
  explicit Client(std::shared_ptr<ClientShared> shared);
  Result<Response> send(Request request);

  std::shared_ptr<ClientShared> shared_;
};

}  // namespace base::http
