// Capture: receives print jobs (a RAW TCP listener and two watched folders), passes their bytes on
// unchanged to the printer, and records each job with one queued scan event per barcode it prints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/app_handle.h"
#include "base/error.h"
#include "base/net.h"
#include "base/places.h"
#include "core/model.h"
#include "core/state.h"

namespace capture {

using namespace std::chrono_literals;

// The capture copy of one job is held in memory up to this size; the job itself is still forwarded whole.
inline constexpr std::uint64_t max_capture_copy_bytes = 256ull * 1024 * 1024;
inline constexpr std::size_t raw_chunk_bytes = 16 * 1024;

inline constexpr std::string_view source_raw_proxy = "raw-proxy";
inline constexpr std::string_view source_spool_folder = "spool-folder";
inline constexpr std::string_view source_cups_original = "cups-original";
inline constexpr std::string_view lp_job_title = "Quorvel Print";
// "lp" may go this long without taking any of a job's bytes, and take this long to finish once it has them
// all. A scheduler that stopped answering would otherwise hold the route, and a stop of capture, for ever.
inline constexpr std::chrono::milliseconds lp_submission_limit = 120s;
// Once capture stops, the jobs it took have this long from the stop to finish by themselves: a running
// "lp" (one started during the stop gets what is left), the writes to a printer still taking a job. A
// healthy submission through a busy scheduler takes a second or two; ending it early may still print the
// label.
inline constexpr std::chrono::milliseconds lp_stop_wait = 5s;
// Between asking an "lp" that is being ended to end and killing it.
inline constexpr std::chrono::milliseconds lp_end_grace = 2s;
// The longest a stop waits for the jobs in flight: an lp's stop wait and end grace, and a moment to record
// the job of one that had to be ended.
inline constexpr std::chrono::milliseconds stop_bound = lp_stop_wait + lp_end_grace + 1s;
inline constexpr std::chrono::milliseconds lp_usual_submission = 2s;
// During a stop, jobs that reached the program are still printed when a served place takes them within
// this long: a job taken later could not be printed within the stop's wait, and is read whole and recorded
// as not printed instead.
inline constexpr std::chrono::milliseconds stop_intake = lp_stop_wait - lp_usual_submission;

// Waits and limits; tests shorten them.
struct Timings {
  std::chrono::milliseconds raw_read_timeout = 750ms;
  std::chrono::milliseconds forward_connect_timeout = 3000ms;
  std::chrono::milliseconds accept_poll = 80ms;
  std::chrono::milliseconds accept_retry = 500ms;
  std::chrono::milliseconds accept_exhausted_pause = 100ms;
  std::chrono::milliseconds spool_settle_age = 500ms;
  std::chrono::milliseconds spool_pass_pause = 350ms;
  std::chrono::milliseconds spool_list_retry = 1000ms;
  std::uint64_t max_copy_bytes = max_capture_copy_bytes;
  std::chrono::milliseconds lp_time_limit = lp_submission_limit;
};

// What the platform changes in capture. The build picks `native()`; tests select either on Linux.
struct CaptureProfile {
  // Watch `places.cups_capture_spool` and forward to `forwardPrinter` through "lp" (Linux only).
  bool cups = true;
  // Accepted connections start out with the listener's non-blocking mode and must be switched back.
  bool accepted_inherit_nonblocking = false;
  base::SystemPlaces places;
  Timings timings;

  static CaptureProfile linux_profile();
  static CaptureProfile windows_profile();
  static CaptureProfile native();
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// When a stop of capture began, once known.
using StopTime = std::optional<std::chrono::steady_clock::time_point>;
using AppHandlePtr = std::shared_ptr<base::AppHandle>;

namespace detail {
class Connections;
}
using ConnectionsPtr = std::shared_ptr<detail::Connections>;

class CaptureRuntime {
 public:
  CaptureRuntime(std::vector<std::thread> handles, StopFlag stop_flag, ConnectionsPtr connections = {})
      : handles(std::move(handles)), stop_flag(std::move(stop_flag)), connections(std::move(connections)) {}
  CaptureRuntime(CaptureRuntime&&) noexcept = default;
  // The runtime assigned over is stopped first: a joinable thread must never be dropped.
  CaptureRuntime& operator=(CaptureRuntime&& other) noexcept;
  // A runtime dropped without stop() is stopped here, so no route thread outlives it unjoined.
  ~CaptureRuntime();

  // Sets the flag, waits for every route thread in start order, then for the RAW jobs in flight, all within
  // `stop_bound`. The RAW listener takes its whole backlog before it closes; connections that have sent no
  // byte a moment after they were taken are closed; every job that reached the program is recorded, and no
  // "lp" it started still runs, when it returns.
  void stop() &&;

  std::vector<std::thread> handles;  // RAW listener, spool folder, CUPS capture spool (those started)
  StopFlag stop_flag;
  ConnectionsPtr connections;  // the RAW connections being served
};

// The pair every forwarding step yields.
struct Forwarding {
  bool forwarded = false;
  std::optional<std::string> error;
};

base::Result<CaptureRuntime> start(model::AppConfig settings, state::SharedState shared, AppHandlePtr app,
                                   CaptureProfile profile = CaptureProfile::native());

// Serves at most `detail::connection_limit()` connections at once. Those waiting for their first byte or
// for a served place are held without a thread, up to `detail::held_limit()` in all; beyond that the others
// wait in the listen backlog. None is closed to make room for another.
void raw_proxy_loop(base::Socket listener, model::AppConfig settings, state::SharedState shared, AppHandlePtr app,
                    StopFlag stop_flag, CaptureProfile profile, ConnectionsPtr connections = {});

// After a stop, a job taken past `stop_intake` is read and recorded as not printed; for one taken earlier a
// printer that takes nothing once the sender has finished is cut off, and each step keeps to the stop's
// time for finishing jobs (`lp_stop_wait` from the stop, known from `connections` or else from
// when the step first sees the flag): the job is recorded, whatever was cut, before the stop's bound.
void handle_raw_connection(base::Socket connection, model::AppConfig settings, state::SharedState shared,
                           AppHandlePtr app, std::string label, CaptureProfile profile, StopFlag stop_flag = {},
                           ConnectionsPtr connections = {});

#ifndef _WIN32
// Prints the bytes unchanged on a CUPS queue through "lp". An "lp" still running `lp_stop_wait` after the
// stop (from `stop_began`, or else from when the flag is seen), or past `time_limit`, is ended and the job
// is not forwarded; after that time no "lp" is started.
Forwarding forward_to_system_printer(std::string_view queue, std::string_view bytes, const StopFlag& stop_flag = {},
                                     std::chrono::milliseconds time_limit = lp_submission_limit,
                                     StopTime stop_began = std::nullopt);
// The same for a job too large to hold: "lp" reads the file itself.
Forwarding forward_file_to_system_printer(std::string_view queue, const std::filesystem::path& file,
                                          const StopFlag& stop_flag = {},
                                          std::chrono::milliseconds time_limit = lp_submission_limit,
                                          StopTime stop_began = std::nullopt);
#endif

// Records one job: its scans first, then the job. `total_bytes` is the job's size when `bytes` holds only
// the capped capture copy.
void process_payload(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                     std::string_view label, std::string_view bytes, bool forwarded, std::optional<std::string> error,
                     std::optional<std::uint64_t> total_bytes = std::nullopt);

// After a stop, a file being forwarded keeps to the stop's time for finishing jobs, as a RAW job does, from
// when the stop began (known from `connections`, or else from when the route first sees the flag).
void spool_folder_loop(model::AppConfig settings, state::SharedState shared, AppHandlePtr app, StopFlag stop_flag,
                       std::filesystem::path folder, std::string source, bool already_forwarded, CaptureProfile profile,
                       ConnectionsPtr connections = {});

// Component by component, so "/a//b/" and "/a/b" are the same folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The job error of a copy that stopped growing at `limit` bytes, saying whether the job went on whole.
std::string capped_copy_note(std::uint64_t limit, bool forwarded);

}  // namespace capture
