// The page's call as the bridge reads it, apart from the window so it can be tested without one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {

struct Call {
  std::string command;
  std::string args;  // the page's JSON text, of any depth; "{}" when the call has none
};

// Reads a call from the JSON form of the page's message {cmd, args} without recursion, so no nesting can
// exhaust the stack here. Error: the text the page receives.
std::expected<Call, std::string> read_call(std::string_view message);

}  // namespace shell
