// Temporary stand-in until the application's commands land: set-up and a few commands.
#include "app.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace app {

// XDG_DATA_HOME counts only when it is absolute; otherwise HOME/.local/share is used, and an unset
// or empty HOME gives nullopt. E.g. HOME=/home/u and identifier x give /home/u/.local/share/x.
std::optional<std::filesystem::path> data_directory(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    base = std::filesystem::path(home) / ".local/share";
  }
  return base / identifier;
}

// A failed load is reported by its outermost phrase only.
std::expected<std::unique_ptr<AppState>, std::string> setup(const definition::Definition& definition) {
  auto directory = data_directory(definition.product.identifier);
  if (!directory) return std::unexpected("unknown path");
  auto shared = state::SharedState::load(*directory);
  if (!shared) return std::unexpected(shared.error().outermost());
  return std::unique_ptr<AppState>(new AppState{std::move(*shared), {}, {}});
}

std::optional<Reply> dispatch(AppState& state, std::string_view command, std::string_view args,
                              const capture::AppHandlePtr& app) {
  // Parsed without exceptions: text that is not JSON becomes a discarded value instead of
  // throwing.
  auto arguments = nlohmann::json::parse(args, nullptr, false);
  if (command == "get_config") return model::to_json(*state.shared.config->lock(), model::Layout::Compact);
  if (command == "save_config") {
    if (!arguments.contains("config")) {
      return Reply(std::unexpected(fmt::format("invalid args `config` for command `save_config`: command save_config missing required key config")));
    }
    auto config = model::app_config_from_value(arguments["config"]);
    if (!config) return Reply(std::unexpected(config.error().outermost()));
    *state.shared.config->lock() = *config;
    (void)state.shared.persist_config();
    return model::to_json(*config, model::Layout::Compact);
  }
  if (command == "start_capture") {
    // The mutex is held through the start, so two calls cannot both create a runtime; a second
    // call finds the runtime and answers null, as the first did.
    std::lock_guard slot(state.runtime_mutex);
    if (state.runtime) return "null";
    auto config = *state.shared.config->lock();
    auto started = capture::start(config, state.shared.clone(), app);
    if (!started) return Reply(std::unexpected(started.error().outermost()));
    state.runtime.emplace(std::move(*started));
    return "null";
  }
  if (command == "get_status") return R"({"running":false,"mode":"proxy","pending":0,"jobs":0})";
  // An unknown command gives nullopt, not an error reply.
  return std::nullopt;
}

}  // namespace app
