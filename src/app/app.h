// The application: start-up, the set-up step that loads the shared state, and the command dispatcher
// with the thirteen commands the page calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/folder_lock.h"
#include "capture/capture.h"
#include "core/state.h"
#include "definition/definition.h"

namespace app {

struct AppState {
  state::SharedState shared;
  // The capture slot: capture runs exactly when it holds a runtime. Lock order: this, then the values.
  std::mutex runtime_mutex;
  std::optional<capture::CaptureRuntime> runtime;
  // What start_capture and install_virtual_printer use of the platform; tests point its places at
  // folders of their own.
  capture::CaptureProfile capture_profile = capture::CaptureProfile::native();
  // Held until the process ends: no second program loads, writes or captures on this data folder.
  std::optional<base::FolderLock> data_lock;
  // Writes config.json and pending.json again while their writes fail, and says so in the job list.
  // Started by the first command, which brings the handle its records go through; ends before the state.
  std::mutex keeper_mutex;
  std::unique_ptr<state::FileKeeper> file_keeper;
};

// The data folder as start-up found it, before anything has read or written it.
struct DataFolder {
  std::optional<std::filesystem::path> path;  // nullopt: the platform's folder is unknown
  std::optional<base::FolderLock> lock;       // this program's, from start-up until it ends
  bool held_elsewhere = false;                // another program runs on it: this one must leave it alone
  std::optional<base::Error> lock_error;      // the folder is there but could not be locked
};

// A command's answer: its JSON value as text, or its error text.
using Reply = std::expected<std::string, std::string>;

// Answers one command call. `args` is the JSON text of the arguments object. nullopt: no such command,
// and the shell answers "Command {} not found".
std::optional<Reply> dispatch(AppState& state, std::string_view command, std::string_view args,
                              const capture::AppHandlePtr& app);

// The platform's per-user data directory joined with `identifier`; nullopt when it cannot be found.
std::optional<std::filesystem::path> data_directory(std::string_view identifier);

// Makes the folder `path` names and locks it: the first step of start-up, before any window exists. With a
// `wait`, a folder held by a program that is ending is waited for that long; nothing in it is touched until
// it is this program's.
DataFolder claim_data_folder(std::optional<std::filesystem::path> path,
                             std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

// The set-up step on the claimed folder: loads the shared state, and the state keeps the folder's lock.
// A file it cannot write (a full disk) does not stop it: the keeper says so and writes it once it can. The
// error (a folder that cannot be made or locked) is the text the shell reports.
std::expected<std::unique_ptr<AppState>, std::string> setup(DataFolder folder);

// Stops a running capture as the stop_capture command does: running submissions get their wait and every
// job taken is recorded. Then config.json and pending.json are written once more if their last write
// failed, so settings and scans kept in memory reach the disk if they can. The program's end calls it,
// whatever ends it.
void stop_capture(AppState& state);

// Builds the definition on its own thread and runs the window shell; ends the process on failure.
// (app_run.cpp, with the shell.)
void run(int argc, char** argv);

}  // namespace app
