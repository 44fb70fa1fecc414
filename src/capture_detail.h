// Pieces shared by the capture routes' source files; not part of the module's interface.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/net.h"
#include "capture.h"

namespace capture::detail {

// A thread body that ends by an exception ends quietly; a thread that cannot be created is fatal.
template <class Body>
std::thread spawn(Body body) {
  try {
    return std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// Sleeps up to `duration`, waking early once the flag is set.
void pause(const StopFlag& stop_flag, std::chrono::milliseconds duration);

// The TCP upstream for `forwardAddr` (taken untrimmed), or the job's error text.
std::expected<base::Socket, std::string> open_upstream(std::string_view forward_addr,
                                                       std::chrono::milliseconds timeout);

// A job recorded directly, without scans: a route's own failure.
void push_failure_job(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                      std::string_view label, std::string error);

}  // namespace capture::detail
