#include "shell/call.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace shell {

std::expected<Call, std::string> read_call(std::string_view message) {
  using nlohmann::json;
  // The parser and the writer below recurse: depth is counted first, so no message can exhaust the stack.
  // The message's own object is one level more than its arguments, which the command's reader limits.
  if (!base::json::text_nests_fewer_than(message, base::json::depth_limit + 1)) {
    return std::unexpected("The call's arguments nest too deeply.");
  }
  json parsed = json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    return std::unexpected("The call names no command.");
  }
  return Call{.command = parsed["cmd"].get<std::string>(),
              .args = parsed.contains("args") ? parsed["args"].dump() : "{}"};
}

}  // namespace shell
