// The Windows program's start-up on the data folder given, for the two-start test: it claims the folder,
// sets up and captures as the program does, until the stop file given appears. A folder in use ends it at
// once, as the program's start ends.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app.h"
#include "support/recording_app_handle.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path data = argv[1];
  const std::filesystem::path stop = argv[2];
  app::DataFolder folder = app::claim_data_folder(data);
  if (folder.held_elsewhere) {
    std::fputs("Quorvel Print is already running.\n", stderr);
    return 0;
  }
  auto state = app::setup(std::move(folder));
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: %s\n", state.error().c_str());
    return 101;
  }
  auto handle = std::make_shared<testing_support::RecordingAppHandle>();
  auto started = app::dispatch(**state, "start_capture", "{}", handle);
  if (!started || !*started) {
    std::fputs("start_capture failed\n", stderr);
    return 1;
  }
  std::error_code ignored;
  while (!std::filesystem::exists(stop, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app::stop_capture(**state);
  return 0;
}
