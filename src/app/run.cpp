// Start-up: the definition is built on a thread of its own, then the window shell takes over the process.
#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "shell/shell.h"

namespace app {
namespace {

constexpr int failure_status = 101;
constexpr std::size_t definition_stack_size = 8 * 1024 * 1024;
constexpr const char* already_running = "Quorvel Print is already running.\n";

[[noreturn]] void fail_start(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(failure_status);
}

void* build_definition(void* slot) {
  try {
    static_cast<std::optional<definition::Definition>*>(slot)->emplace(
        definition::build(definition::embedded_assets()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "definition thread failed: %s\n", error.what());
    fail_start("the built-in application definition failed during its creation");
  }
  return nullptr;
}

// Built once per process on a thread with an 8 MiB stack; the process ends when that is impossible.
definition::Definition definition_on_its_own_thread() {
  std::optional<definition::Definition> built;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, definition_stack_size);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, build_definition, &built);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(status));
    std::fflush(stderr);
    std::_Exit(failure_status);
  }
  pthread_join(thread, nullptr);
  if (!built) fail_start("the built-in application definition failed during its creation");
  return std::move(*built);
}

shell::Options options_from(int argc, char** argv) {
  shell::Options options;
#ifdef QP_AUTOMATION
  // End-to-end builds only: release builds take no argument at all.
  constexpr std::string_view feed_prefix = "--update-feed=";
  constexpr std::string_view end_pause_prefix = "--end-pause=";
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--automation") {
      options.automation = true;
      // Driven by WebKitWebDriver: end with it, so a test killed on a time-out leaves no window behind.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    }
    if (argument.starts_with(feed_prefix)) options.update_feed_override = argument.substr(feed_prefix.size());
    if (argument.starts_with(end_pause_prefix)) {
      options.end_pause = std::chrono::milliseconds(std::atoi(argv[i] + end_pause_prefix.size()));
    }
  }
#else
  (void)argc;
  (void)argv;
#endif
  return options;
}

// A start waits for a program whose end has begun as long as it is still ending, and this long once the
// folder's holder is one that runs on (another start took it first).
constexpr std::chrono::milliseconds ending_program_wait = capture::stop_bound + std::chrono::seconds(2);

// The folder this start runs on; nullopt when it is left to the program that runs on it. That program's
// window is brought forward where the bus allows. A program whose end has begun (it no longer answers on
// the bus) lets the folder go when its end is done: this start waits for it and runs.
std::optional<DataFolder> claim_folder(const definition::Definition& definition) {
  std::optional<std::filesystem::path> path = data_directory(definition.product.identifier);
  DataFolder claimed = claim_data_folder(path);
  if (!claimed.held_elsewhere) return claimed;
  if (!base::FolderLock::holder_is_ending(*claimed.path)) {
    const bool handed_over = shell::activate_running_program(definition);
    // Reached just as its end began: it is waited for as any other ending program.
    if (!base::FolderLock::holder_is_ending(*claimed.path)) {
      if (!handed_over) std::fputs(already_running, stderr);
      return std::nullopt;
    }
  }
  DataFolder waited = claim_data_folder(std::move(path), ending_program_wait);
  if (!waited.held_elsewhere) return waited;
  std::fputs(already_running, stderr);
  return std::nullopt;
}

}  // namespace

void run(int argc, char** argv) {
  // Owned until the process ends; the shell and every command read it.
  static const definition::Definition definition = definition_on_its_own_thread();
  // Taken before anything reads or writes the data folder, and before the window's web view (which keeps
  // its own files there) exists.
  static std::optional<DataFolder> folder = claim_folder(definition);
  // A second start: the running program keeps the folder, this one touches nothing of it.
  if (!folder) return;
  // The application state is never destroyed: it holds the folder's lock until the process ends.
  static AppState* state = nullptr;

  shell::Hooks hooks{
      .setup = [&]() -> std::expected<void, std::string> {
        auto created = setup(std::move(*folder));
        if (!created) return std::unexpected(created.error());
        state = created->release();
        return {};
      },
      .command = [](std::string_view command, std::string_view args,
                    const shell::AppHandlePtr& app) -> std::optional<shell::Reply> {
        if (state == nullptr) return shell::Reply(std::unexpected("The application is still starting."));
        return dispatch(*state, command, args, app);
      },
      // A later start waits for this program from now on.
      .ending =
          [] {
            if (state != nullptr && state->data_lock) state->data_lock->end_begins();
          },
      // Nothing in flight is cut off: a label that is printing is recorded once and leaves its folder, so
      // the next start does not print it again.
      .shutdown =
          [] {
            if (state != nullptr) stop_capture(*state);
          },
  };
  auto status = shell::run(definition, std::move(hooks), options_from(argc, argv), argc, argv);
  if (!status) {
    std::fprintf(stderr, "error while running Quorvel Print: %s\n", status.error().c_str());
    std::fflush(stderr);
    std::_Exit(failure_status);
  }
  // The loop has ended and capture has stopped: the process ends with its status, without running the
  // destructors of state that other threads (the page's answers, update checks) may still use.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace app
