// Our window shell: one window from the definition, the page served from the embedded assets at
// quorvel://app/, the bridge that carries commands and the shell's own services, and events to the page.
// The only code that includes GTK or WebKit lives below this folder.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "definition/definition.h"

namespace shell {

using Reply = std::expected<std::string, std::string>;  // JSON value text, or error text
using AppHandlePtr = std::shared_ptr<base::AppHandle>;

struct Hooks {
  // Runs on the main thread once the main window exists, before any command. Error: the step's text.
  std::function<std::expected<void, std::string>()> setup;
  // Answers one of the program's commands; nullopt when the name is not a command.
  std::function<std::optional<Reply>(std::string_view command, std::string_view args_json, const AppHandlePtr& app)>
      command;
  // Runs once on the main thread as the program's end begins, before it leaves the session bus, so that a
  // start that no longer finds it there finds a program that is ending. Quick.
  std::function<void()> ending;
  // Runs once on the main thread as the program ends, however it ends (the window closed, a signal to end,
  // the desktop session's end, the X display gone, process control's exit or restart), before the process
  // goes. Must finish within its own bound.
  std::function<void()> shutdown;
};

struct Options {
  bool automation = false;           // end-to-end builds only: let WebKitWebDriver drive the window
  std::string update_feed_override;  // end-to-end builds only
  // End-to-end builds only: a pause between the end's first steps, so a test can start a program there.
  std::chrono::milliseconds end_pause{0};
};

// Runs the event loop until the application ends; returns its exit status. A failed set-up is reported
// ("Failed to setup app: ...") and ends the process with status 101 from within. The error is the
// shell's description of a failure to run at all.
std::expected<int, std::string> run(const definition::Definition& definition, Hooks hooks, Options options, int argc,
                                    char** argv);

// Asks the program that runs already under the definition's identifier to bring its window to the front,
// over the desktop's session bus. False when none can be reached: no bus, or no such program on it.
bool activate_running_program(const definition::Definition& definition);

}  // namespace shell
