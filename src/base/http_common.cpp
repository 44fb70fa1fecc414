// The parts of the HTTP client that do not depend on the platform's transport.
#include "base/http_detail.h"

namespace base::http {
namespace {

// The characters a form value keeps as they are: ASCII letters, digits and * - . _; every other
// byte is changed.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Works byte by byte, so multi-byte UTF-8 gets one escape per byte: "a b&é" becomes
// "a+b%26%C3%A9", and '~' becomes "%7E".
void append_form_component(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

}  // namespace

// The explicit length of 3 puts NUL among the searched characters; a plain literal would stop at
// it.
bool is_valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An '&' is added whenever output already exists; each pair adds at least '=', so an empty name
// still gets its separator, and an empty list gives an empty string.
std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

Result<Response> Client::post_form(std::string_view url, const FormFields& fields) {
  return send({.url = url,
               .post = true,
               .body = form_encode(fields),
               .content_type = "application/x-www-form-urlencoded",
               .bearer_token = std::nullopt});
}

Result<Response> Client::post_json(std::string_view url, std::string body,
                                   std::optional<std::string_view> bearer_token) {
  return send({.url = url,
               .post = true,
               .body = std::move(body),
               .content_type = "application/json",
               .bearer_token = bearer_token});
}

Result<Response> Client::get(std::string_view url) {
  return send({.url = url, .post = false, .body = {}, .content_type = {}, .bearer_token = std::nullopt});
}

}  // namespace base::http
