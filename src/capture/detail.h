// Pieces shared by the capture routes' source files; not part of the module's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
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

// The RAW connections taken from the listener: counted, so that the listener takes no more than a bounded
// number at once and a stop can wait for those in flight. A connection waits for its first byte, then for
// room among those served; only served ones forward and print, so only they hold the printer's resources.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  // One connection's standing; the connection's thread holds it.
  struct Place {
    // Looked at by the listener only while the connection waits for its first byte.
    std::shared_ptr<base::Socket> connection;
    Clock::time_point accepted;
    bool waiting = true;  // no byte has arrived yet
    bool closed = false;  // closed to make room for a new connection
  };
  using PlacePtr = std::shared_ptr<Place>;

  // Waits until there is room for one more connection not yet served, at most until `until`; true when a
  // new one may be taken. Without room, those that have waited at least `idle_age` for their first byte and
  // still have none are closed, oldest first: an idle connection never keeps a label in the listen backlog.
  bool wait_to_accept(std::size_t unserved_limit, std::chrono::milliseconds idle_age, Clock::time_point until);
  PlacePtr enter(std::shared_ptr<base::Socket> connection);
  // The connection's first byte arrived: false when it was closed to make room just before.
  bool first_byte(const PlacePtr& place);
  [[nodiscard]] bool closed(const PlacePtr& place);
  // Waits until fewer than `limit` are served, then counts this one as served: true. False once capture has
  // stopped and `stop_intake` has passed: a job served later could not be printed within the stop's wait,
  // so it is not taken at all.
  bool wait_to_serve(const PlacePtr& place, std::size_t limit, const StopFlag& stop_flag);
  // Closes the connection, if it is still held, and gives up its place.
  void leave(const PlacePtr& place);
  // Waits until fewer than `limit` are taken in all, at most until `until`; true when there is room.
  bool wait_for_room(std::size_t limit, Clock::time_point until);
  // Waits until none is taken, at most until `until`; true when none is.
  bool wait_idle(Clock::time_point until);
  // When the stop of capture began: the first to ask after the stop flag was set names the time.
  Clock::time_point stop_began();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t unserved_ = 0;  // waiting for their first byte or for room, including those being closed
  std::size_t served_ = 0;
  std::deque<PlacePtr> waiting_;  // those still waiting for their first byte, oldest first
  std::optional<Clock::time_point> stop_began_;
};

// How many RAW connections are served at once. Each costs several open files (its socket, the printer's,
// lp's pipes and the main context lp runs in), and running out of them ends the program inside GLib, so
// the connections get at most half of the open-file limit. More than `max_connections` at once gains
// nothing: each lp is started by a fork, and forks of a process with many busy threads slow every one of
// them down.
inline constexpr std::size_t descriptors_per_connection = 8;
inline constexpr std::size_t max_connections = 16;
std::size_t connection_limit();

// How many connections wait, for their first byte or for room among those served, beside them. Each costs
// a thread and one open file.
inline constexpr std::size_t max_unserved_connections = 64;
std::size_t unserved_limit();
// A connection that has not sent a byte for this long is closed when a new connection needs its place.
// Label programs send at once; the age keeps a burst whose bytes are still on their way from being cut.
inline constexpr std::chrono::milliseconds idle_connection_age = 1s;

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
    Stopped,      // capture stopped, no sender waited on the printer, and it was cut off: `error` says why
  };
  Kind kind = Kind::All;
  std::optional<base::Error> error;
};

// The job's error when a stop ended the wait for the printer.
inline constexpr std::string_view forward_stopped_error =
    "forward write failed: capture stopped before the printer took the whole job";

// Once capture has stopped, a printer that takes no byte for this long is cut off. One that is still taking
// the job is written to until the stop's time for finishing jobs runs out.
inline constexpr std::chrono::milliseconds printer_stall_limit = 2s;

// Writes all of `data` upstream. While the printer takes nothing, a `sender` that is still connected keeps
// waiting with it (the back-pressure a proxy owes its client); `sender` is set to null once it has ended
// its stream. From then on, as when there is none, a stop ends the wait once the printer has taken nothing
// for `printer_stall_limit`, or at `stop_began` (when the flag was first seen, if not given) plus
// `lp_stop_wait`.
Sent send_upstream(base::Socket& upstream, std::string_view data, const StopFlag& stop_flag,
                   const base::Socket*& sender,
                   std::optional<std::chrono::steady_clock::time_point> stop_began = std::nullopt);

// A job recorded directly, without scans: a route's own failure.
void push_failure_job(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                      std::string_view label, std::string error);

}  // namespace capture::detail
