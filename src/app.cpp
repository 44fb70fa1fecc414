#include "app.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "state.h"

namespace app {
namespace {

constexpr const char* application_id = "com.quorvel.print";
constexpr int failure_exit_status = 101;

}  // namespace

void run(int /*argc*/, char** /*argv*/) {
  std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / application_id;
  auto shared = state::SharedState::load(data_dir);
  if (!shared) {
    std::fprintf(stderr, "error while running Quorvel Print: %s\n", shared.error().full().c_str());
    std::exit(failure_exit_status);
  }
}

}  // namespace app
