// The application: resolves the data directory and loads the shared state.
#pragma once

namespace app {

// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace app
