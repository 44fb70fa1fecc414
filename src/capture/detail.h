// Pieces shared by the capture routes' source files; not part of the module's interface.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/net.h"
#include "capture/capture.h"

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

// The stack of one RAW connection thread. A burst of a thousand label jobs starts a thousand threads, and
// mapping, touching and giving back the system's default of 8 MiB for each costs more than the jobs.
inline constexpr std::size_t connection_stack_bytes = 512 * 1024;

// Starts a detached thread with a stack of `stack_bytes`; a thread that cannot be created is fatal, one
// that ends by an exception ends quietly.
void spawn_detached(std::function<void()> body, std::size_t stack_bytes);

// Sleeps up to `duration`, waking early once the flag is set.
void pause(const StopFlag& stop_flag, std::chrono::milliseconds duration);

// The TCP upstream for `forwardAddr` (taken untrimmed), or the job's error text.
std::expected<base::Socket, std::string> open_upstream(std::string_view forward_addr,
                                                       std::chrono::milliseconds timeout);

// How writing one job's bytes to the printer ended.
struct Sent {
  enum class Kind {
    All,          // every byte went upstream
    Failed,       // the write failed: `error` holds why
    SenderReset,  // the sender's connection failed while the printer was not taking bytes
    Stopped,      // capture stopped while the printer was not taking bytes and no sender waited on it
  };
  Kind kind = Kind::All;
  std::optional<base::Error> error;
};

// The job's error when a stop ended the wait for the printer.
inline constexpr std::string_view forward_stopped_error =
    "forward write failed: capture stopped before the printer took the whole job";

// Writes all of `data` upstream. While the printer takes nothing, a `sender` that is still connected keeps
// waiting with it (the back-pressure a proxy owes its client); `sender` is set to null once it has ended
// its stream, and from then on, as when there is none, the stop flag ends the wait.
Sent send_upstream(base::Socket& upstream, std::string_view data, const StopFlag& stop_flag,
                   const base::Socket*& sender);

// A job recorded directly, without scans: a route's own failure.
void push_failure_job(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                      std::string_view label, std::string error);

}  // namespace capture::detail
