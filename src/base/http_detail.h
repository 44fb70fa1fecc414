// What the HTTP client's platform forms share beside the public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace base::http {

struct Client::Request {
  std::string_view url;
  bool post = false;
  std::string body;
  std::string_view content_type;
  std::optional<std::string_view> bearer_token;
};

// A header value must not be able to end the header early.
bool is_valid_header_value(std::string_view value);

}  // namespace base::http
