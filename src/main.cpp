#include <csignal>

#include "app/app.h"

int main(int argc, char** argv) {
  // A write to a closed socket or pipe must fail with an error its writer handles, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  app::run(argc, argv);
  return 0;
}
