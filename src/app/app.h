// The application: start-up, the set-up step that loads the shared state, and the command dispatcher
// with the thirteen commands the page calls.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "definition/definition.h"
#include "core/state.h"

namespace app {

struct AppState {
  state::SharedState shared;
  // The capture slot: capture runs exactly when it holds a runtime. Lock order: this, then the values.
  std::mutex runtime_mutex;
  std::optional<capture::CaptureRuntime> runtime;
  // What start_capture and install_virtual_printer use of the platform; tests point its places at
  // folders of their own.
  capture::CaptureProfile capture_profile = capture::CaptureProfile::native();
};

// A command's answer: its JSON value as text, or its error text.
using Reply = std::expected<std::string, std::string>;

// Answers one command call. `args` is the JSON text of the arguments object. nullopt: no such command,
// and the shell answers "Command {} not found".
std::optional<Reply> dispatch(AppState& state, std::string_view command, std::string_view args,
                              const capture::AppHandlePtr& app);

// The platform's per-user data directory joined with `identifier`; nullopt when it cannot be found.
std::optional<std::filesystem::path> data_directory(std::string_view identifier);

// The set-up step: loads the shared state. The error is the text the shell reports.
std::expected<std::unique_ptr<AppState>, std::string> setup(const definition::Definition& definition);

// Builds the definition on its own thread and runs the window shell; ends the process on failure.
// (app_run.cpp, with the shell.)
void run(int argc, char** argv);

}  // namespace app
