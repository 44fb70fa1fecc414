#include <cstdio>
#include <cstdlib>

#include "app.h"

namespace app {

// Until the window shell lands: the set-up step alone, with its failure reported as start-up reports it.
void run(int /*argc*/, char** /*argv*/) {
  auto definition = definition::build({});
  auto state = setup(definition);
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", state.error().c_str());
    std::exit(101);
  }
}

}  // namespace app
