// Pieces shared by the capture routes' source files; not part of the module's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The stack of one RAW connection thread. A burst of label jobs starts many of them, and mapping, touching
// and giving back the system's default of 8 MiB for each costs more than the jobs.
inline constexpr std::size_t connection_stack_bytes = 512 * 1024;

// Starts a detached thread with a stack of `stack_bytes`; one that ends by an exception ends quietly.
base::Result<void> spawn_detached(std::function<void()> body, std::size_t stack_bytes);

// The RAW connections whose first bytes have arrived, and the threads that read, forward and record them.
// The listener's thread holds every connection still waiting for its first byte itself, at no thread's
// cost, and queues it here once its bytes arrive. A bounded number of threads serve the queue (the only
// ones that print); once a stop can no longer print a job, more threads only read and record what is left.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;
  struct Job {
    base::Socket connection;
    std::string label;  // the sender's address
  };
  enum class Thread {
    Serving,    // reads, forwards and records, one job after another
    Recording,  // after the stop's intake: reads and records jobs that can no longer print
  };

  void queue(Job job);
  // The next queued job for a new thread of `kind`, counted as that thread's, while fewer than `limit`
  // such threads run; none otherwise.
  std::optional<Job> start_thread(Thread kind, std::size_t limit);
  // The next queued job for a thread that finished one; none once the queue is empty, and the thread is
  // then no longer counted.
  std::optional<Job> next(Thread kind);
  // A thread that ended without asking for its next job, or could not be started.
  void leave(Thread kind);
  // Queued, or being read by a thread.
  std::size_t held();
  bool queue_empty();
  // Waits until no job is queued or in a thread, at most until `until`; true when none is.
  bool wait_idle(Clock::time_point until);
  // When the stop of capture began: the first to ask after the stop flag was set names the time.
  Clock::time_point stop_began();

 private:
  std::size_t& count(Thread kind) { return kind == Thread::Serving ? serving_ : recording_; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queued_;
  std::size_t serving_ = 0;
  std::size_t recording_ = 0;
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

// How many RAW connections are held at once, served, queued or waiting for their first byte. A waiting one
// costs one open file and no thread; the limit leaves the served ones their full share and an eighth of
// the open-file limit to the rest of the program, and no more than `max_held_connections`, which is room
// for far more label senders than a station has. With that many held, the listener stops accepting and
// new connections wait in the listen backlog; none that was accepted is closed to make room.
inline constexpr std::size_t max_held_connections = 512;
std::size_t held_limit();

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

// A job's barcodes; none when the parser failed, and the job's error then says so unless it has one.
std::optional<std::vector<model::DecodedBarcode>> job_barcodes(std::string_view bytes);
inline constexpr std::string_view barcode_parser_failed =
    "barcode parser failed; print bytes were still captured and forwarded";

// Records one job whose barcodes are read: its scans first, under the job's id, then the job, captured now.
void record_job(const state::SharedState& shared, base::AppHandle& app, model::JobSummary job);

// A job recorded directly, without scans: a route's own failure.
void push_failure_job(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                      std::string_view label, std::string error);

}  // namespace capture::detail
