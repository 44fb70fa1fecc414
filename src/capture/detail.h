// Pieces shared by the capture routes' source files; not part of the module's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/net.h"
#include "capture/capture.h"

namespace capture::detail {

// A thread body that ends by an exception ends quietly; a thread that cannot be created is an error.
template <class Body>
base::Result<std::thread> spawn(Body body) {
  try {
    return std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error& failure) {
    return base::fail(base::Error::from_code(failure.code()).context("start a thread"));
  }
}

// The stack of one RAW connection thread. A burst of label jobs starts a thread for each connection served,
// and mapping, touching and giving back the system's default of 8 MiB for each costs more than the jobs.
inline constexpr std::size_t connection_stack_bytes = 512 * 1024;

// Starts a detached thread with a stack of `stack_bytes`; one that ends by an exception ends quietly.
base::Result<void> spawn_detached(std::function<void()> body, std::size_t stack_bytes);

// The RAW connections being served: counted, so that the listener takes no more than a bounded number at
// once and a stop can wait for those in flight.
class Connections {
 public:
  // Waits until fewer than `limit` are served, at most until `until`; true when a new one may be taken.
  bool wait_for_room(std::size_t limit, std::chrono::steady_clock::time_point until);
  void enter();
  void leave();
  // Waits until none is served, at most until `until`; true when none is.
  bool wait_idle(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// How many RAW connections are served at once. Each costs several open files (its socket, the printer's,
// lp's pipes and the main context lp runs in), and running out of them ends the program inside GLib, so
// the connections get at most half of the open-file limit. More than `max_connections` at once gains
// nothing: each lp is started by a fork, and forks of a process with many busy threads slow every one of
// them down.
inline constexpr std::size_t descriptors_per_connection = 8;
inline constexpr std::size_t max_connections = 16;
std::size_t connection_limit();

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
