#include "shell/call.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"

namespace shell {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The members of the object `text` as their keys and their values' text, found by one pass that keeps count
// of nesting and strings: nothing here recurses, however deep a value nests. nullopt: not one JSON object.
std::optional<std::map<std::string, std::string_view>> members(std::string_view text) {
  text = trimmed(text);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::map<std::string, std::string_view> found;
  base::json::StructureScanner scan;
  std::size_t depth = 0;
  std::size_t member_start = 1;
  std::size_t colon = std::string_view::npos;  // of the member being read
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!scan.structural(c)) continue;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == ':' && depth == 1 && colon == std::string_view::npos) {
      colon = i;
    } else if ((c == ',' && depth == 1) || ((c == '}' || c == ']') && --depth == 0)) {
      if (depth == 0 && i != text.size() - 1) return std::nullopt;  // something after the object
      if (colon != std::string_view::npos) {
        // A key is a string: no nesting, so the parser reads it without depth to speak of.
        auto key = nlohmann::json::parse(trimmed(text.substr(member_start, colon - member_start)), nullptr, false);
        if (!key.is_string()) return std::nullopt;
        found[key.get<std::string>()] = trimmed(text.substr(colon + 1, i - colon - 1));
      } else if (!trimmed(text.substr(member_start, i - member_start)).empty()) {
        return std::nullopt;
      }
      member_start = i + 1;
      colon = std::string_view::npos;
    }
  }
  if (depth != 0 || scan.in_string()) return std::nullopt;
  return found;
}

}  // namespace

std::expected<Call, std::string> read_call(std::string_view message) {
  const std::string no_command = "The call names no command.";
  auto found = members(message);
  if (!found) return std::unexpected(no_command);
  auto command = found->find("cmd");
  if (command == found->end() || !command->second.starts_with('"')) return std::unexpected(no_command);
  auto name = nlohmann::json::parse(command->second, nullptr, false);
  if (!name.is_string()) return std::unexpected(no_command);
  // The arguments go on as the page's text: each reader of them limits their depth before anything recurses.
  auto args = found->find("args");
  return Call{.command = name.get<std::string>(), .args = std::string(args == found->end() ? "{}" : args->second)};
}

}  // namespace shell
