/*
 * Starts and stops the capture routes: a RAW listener, a spool folder watcher and, where the
 * profile allows, a CUPS capture spool watcher, each on its own thread and all sharing one stop
 * flag and one Connections tracker. Connections counts each accepted socket as unserved until it
 * takes one of a limited number of serving slots, sheds idle ones when intake is full, and lets a
 * stop wait for all of them to leave. Helpers here send bytes upstream over a socket or, off
 * Windows, to lp through a bounded child process, and record each job with any barcodes found.
 * CaptureRuntime::stop sets the flag, records when stopping began, joins the route threads, then
 * waits up to a bound for connections to end.
 */
#include "capture/capture.h"

#include <fmt/format.h>
#ifndef _WIN32
#include <pthread.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/clock.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "capture/detail.h"
#include "core/zpl.h"

namespace capture {
namespace fs = std::filesystem;

// The defaults are the Linux profile; Windows differs only in the two fields set below.
CaptureProfile CaptureProfile::linux_profile() { return CaptureProfile{}; }

CaptureProfile CaptureProfile::windows_profile() {
  CaptureProfile profile;
  profile.cups = false;
  profile.accepted_inherit_nonblocking = true;
  return profile;
}

CaptureProfile CaptureProfile::native() {
#ifdef _WIN32
  return windows_profile();
#else
  return linux_profile();
#endif
}

// A runtime whose handles were taken by a move or cleared by stop is not stopped again.
CaptureRuntime::~CaptureRuntime() {
  if (!handles.empty()) std::move(*this).stop();
}

// This runtime's own routes are stopped and joined before it takes over the other's, so none is
// left running without an owner.
CaptureRuntime& CaptureRuntime::operator=(CaptureRuntime&& other) noexcept {
  if (this != &other) {
    std::move(*this).stop();
    handles = std::exchange(other.handles, {});
    stop_flag = std::move(other.stop_flag);
    connections = std::move(other.connections);
  }
  return *this;
}

void CaptureRuntime::stop() && {
  // The deadline is taken before joining, so time spent joining route threads counts against
  // stop_bound.
  auto until = std::chrono::steady_clock::now() + stop_bound;
  if (stop_flag) stop_flag->exchange(true);
  // Starts the clock that wait_to_serve measures stop_intake from, unless it has already started.
  if (connections) (void)connections->stop_began();
  for (auto& handle : handles) {
    if (handle.joinable()) handle.join();
  }
  handles.clear();
  // A connection still sending past the bound goes on by itself and is recorded when it ends.
  if (connections) connections->wait_idle(until);
  connections.reset();
}

namespace detail {

// On POSIX the body moves to the heap so the detached thread can own it. If any attribute call or
// pthread_create fails, the unique_ptr still frees it, and a stack size the system refuses fails
// the call.
base::Result<void> spawn_detached(std::function<void()> body, std::size_t stack_bytes) {
#ifdef _WIN32
  (void)stack_bytes;
  auto thread = spawn(std::move(body));
  if (!thread) return base::fail(std::move(thread.error()));
  thread->detach();
  return {};
#else
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  auto entry = [](void* raw) -> void* {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(raw));
    // An exception escaping a thread would end the program, so every one is swallowed here.
    try {
      (*owned)();
    } catch (...) {
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  int failure = ::pthread_attr_init(&attributes);
  if (failure == 0) {
    pthread_t thread{};
    failure = ::pthread_attr_setstacksize(&attributes, stack_bytes);
    if (failure == 0) failure = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (failure == 0) failure = ::pthread_create(&thread, &attributes, entry, task.get());
    ::pthread_attr_destroy(&attributes);
  }
  if (failure != 0) return base::fail(base::Error::from_errno(failure).context("start a thread"));
  (void)task.release();  // the thread owns it now
  return {};
#endif
}

// Returns true once fewer than unserved_limit are unserved, or false if `until` passes first.
// Meanwhile it closes idle waiting connections and sleeps until the next one could age out, a
// change is signalled, or `until` arrives.
bool Connections::wait_to_accept(std::size_t unserved_limit, std::chrono::milliseconds idle_age,
                                 Clock::time_point until) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (unserved_ < unserved_limit) return true;
    // Every idle one old enough goes at once: each leaves only when its thread next looks, and the backlog
    // may hold more new connections behind this one.
    auto now = Clock::now();
    auto wake = until;
    std::erase_if(waiting_, [&](const PlacePtr& place) {
      if (now - place->accepted < idle_age) {
        // Example: with idle_age 2 s, one accepted 0.5 s ago sets wake 1.5 s from now, unless
        // `until` comes sooner.
        wake = std::min(wake, place->accepted + idle_age);
        return false;
      }
      // Bytes that arrived before its thread looked make it a sender; it is not closed.
      auto ready = place->connection->wait_readable(std::chrono::milliseconds(0));
      // A failed readiness check also keeps it. A closed place stays counted as unserved until its
      // own thread calls leave.
      if (!ready || *ready) return false;
      place->closed = true;
      return true;
    });
    // Waking at `wake` or on a signal only loops back to re-check; giving up needs `until` to have
    // passed.
    if (changed_.wait_until(lock, wake) == std::cv_status::timeout && Clock::now() >= until) {
      return unserved_ < unserved_limit;
    }
  }
}

Connections::PlacePtr Connections::enter(std::shared_ptr<base::Socket> connection) {
  // It counts as unserved, and can be shed, from the moment it is accepted.
  auto place = std::make_shared<Place>(Place{.connection = std::move(connection), .accepted = Clock::now()});
  std::lock_guard lock(mutex_);
  ++unserved_;
  waiting_.push_back(place);
  return place;
}

bool Connections::first_byte(const PlacePtr& place) {
  std::lock_guard lock(mutex_);
  // Once wait_to_accept has shed it, its first byte no longer counts; otherwise leaving waiting_
  // keeps it from being shed.
  if (place->closed) return false;
  place->waiting = false;
  std::erase(waiting_, place);
  return true;
}

bool Connections::closed(const PlacePtr& place) {
  std::lock_guard lock(mutex_);
  return place->closed;
}

bool Connections::wait_to_serve(const PlacePtr& place, std::size_t limit, const StopFlag& stop_flag) {
  // Often enough to see a stop in time.
  constexpr auto stop_check = std::chrono::milliseconds(50);
  std::unique_lock lock(mutex_);
  // Wakes at least every 50 ms. After the flag is set, waiting for a slot gives up stop_intake
  // after the stop began, as marked first by this loop or by stop_began().
  while (served_ >= limit) {
    if (stop_flag->load()) {
      if (!stop_began_) stop_began_ = Clock::now();
      if (Clock::now() >= *stop_began_ + stop_intake) return false;
    }
    changed_.wait_for(lock, stop_check);
  }
  place->waiting = false;
  std::erase(waiting_, place);
  // Moves from unserved to served; waiters in wait_for_room and wait_idle are woken after the lock
  // is dropped.
  --unserved_;
  ++served_;
  lock.unlock();
  changed_.notify_all();
  return true;
}

void Connections::leave(const PlacePtr& place) {
  {
    std::lock_guard lock(mutex_);
    place->connection->close();
    // Decrements the count it is in: unserved while still waiting or shed, served otherwise.
    if (place->waiting || place->closed) {
      std::erase(waiting_, place);
      --unserved_;
    } else {
      --served_;
    }
  }
  changed_.notify_all();
}

bool Connections::wait_for_room(std::size_t limit, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // There is room when both counts together are below the limit.
  return changed_.wait_until(lock, until, [&] { return unserved_ + served_ < limit; });
}

bool Connections::wait_idle(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return unserved_ == 0 && served_ == 0; });
}

Connections::Clock::time_point Connections::stop_began() {
  std::lock_guard lock(mutex_);
  // Only the first call fixes the time and later ones return it, so this and wait_to_serve share
  // one start.
  if (!stop_began_) stop_began_ = Clock::now();
  return *stop_began_;
}

namespace {

// How many connections the open-file limit leaves room for, each taking `descriptors` of half of it.
std::size_t fitting_connections(std::size_t descriptors, std::size_t at_most) {
#ifdef _WIN32
  // Sockets and pipes are kernel handles here, without a per-process limit as small as the desktop's.
  (void)descriptors;
  return at_most;
#else
  rlimit limit{};
  // An unreadable or unlimited open-file limit leaves only `at_most`.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return at_most;
  // Example: a soft limit of 1024 with 8 per connection gives 1024 / 16 = 64, then clamped to 1 to
  // at_most, so even a tiny limit admits one.
  auto fitting = static_cast<std::size_t>(limit.rlim_cur) / (2 * descriptors);
  return std::clamp<std::size_t>(fitting, 1, at_most);
#endif
}

}  // namespace

std::size_t connection_limit() { return fitting_connections(descriptors_per_connection, max_connections); }

// Those waiting cost one open file each, against a served one's eight; bounding them by the served ones'
// share of the open-file limit leaves room to spare.
std::size_t unserved_limit() {
  return fitting_connections(descriptors_per_connection, max_unserved_connections);
}

void pause(const StopFlag& stop_flag, std::chrono::milliseconds duration) {
  // Sleeps in 50 ms slices so a stop is noticed: 120 ms is slept as 50, 50 and 20, and a stop ends
  // it at the next slice.
  constexpr auto slice = std::chrono::milliseconds(50);
  auto until = std::chrono::steady_clock::now() + duration;
  while (!stop_flag->load()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, slice));
  }
}

std::expected<base::Socket, std::string> open_upstream(std::string_view forward_addr,
                                                       std::chrono::milliseconds timeout) {
  auto address = base::parse_socket_address(forward_addr);
  // Errors come back as text for the job record; a failure to set no-delay is ignored.
  if (!address) return std::unexpected(fmt::format("invalid forward address: {}", address.error().full()));
  auto upstream = base::connect_with_timeout(*address, timeout);
  if (!upstream) return std::unexpected(fmt::format("forward connect failed: {}", upstream.error().full()));
  // Chunks go on as they arrive; holding one back for an acknowledgement stalls the stream.
  (void)upstream->set_no_delay();
  return std::move(*upstream);
}

// Writes all of `data`, waiting for writability whenever the socket takes only part. Without a
// stop flag the stop checks are skipped and each wait gets without_limit. With one, it waits in 50
// ms steps and, once the flag is set, gives up lp_stop_wait after stopping began, or after
// printer_stall_limit without progress when no sender is watched.
Sent send_upstream(base::Socket& upstream, std::string_view data, const StopFlag& stop_flag,
                   const base::Socket*& sender, std::optional<std::chrono::steady_clock::time_point> stop_began) {
  using Clock = std::chrono::steady_clock;
  // Often enough to see a stop in time; only a stalled printer makes this loop wait at all.
  constexpr auto stop_check = std::chrono::milliseconds(50);
  constexpr auto without_limit = std::chrono::milliseconds(-1);
  auto progress = Clock::now();
  while (!data.empty()) {
    auto sent = upstream.write_some(data);
    if (!sent) return {Sent::Kind::Failed, std::move(sent.error())};
    // Any byte taken counts as progress for the stall limit.
    if (*sent > 0) progress = Clock::now();
    data.remove_prefix(*sent);
    if (data.empty()) break;
    for (bool writable = false; !writable;) {
      if (stop_flag && stop_flag->load()) {
        auto now = Clock::now();
        // `stop_began` is this call's own copy, so the first sighting of the flag fixes it only
        // for this call.
        if (!stop_began) stop_began = now;
        // Even a sender still connected cannot hold the stop past its time for finishing jobs.
        if (now >= *stop_began + lp_stop_wait) {
          return {Sent::Kind::Stopped, base::Error("the stop's time for finishing jobs ran out")};
        }
        if (sender == nullptr && now - progress >= printer_stall_limit) {
          std::chrono::duration<double> stall = printer_stall_limit;
          return {Sent::Kind::Stopped, base::Error(fmt::format("the printer took nothing for {:g} s", stall.count()))};
        }
      }
      auto waited = upstream.wait_writable(stop_flag ? stop_check : without_limit, sender);
      if (!waited) return {Sent::Kind::Failed, std::move(waited.error())};
      switch (*waited) {
        case base::Socket::WriteWait::Writable:
          writable = true;
          break;
        case base::Socket::WriteWait::TimedOut:
          break;
        // The watched sender failing ends the send as a reset; its orderly end only stops the
        // watch, after which the stall limit can apply.
        case base::Socket::WriteWait::WatchedFailed:
          return {Sent::Kind::SenderReset, base::Error::from_errno(ECONNRESET)};
        case base::Socket::WriteWait::WatchedEnded:
          sender = nullptr;
          break;
      }
    }
  }
  return {};
}

void push_failure_job(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                      std::string_view label, std::string error) {
  // A job with no bytes or barcodes that was not forwarded, carrying only the error, under a fresh
  // id and the current time.
  shared.push_job(app, model::JobSummary{
                           .id = base::new_uuid_v4(),
                           .source = std::string(source),
                           .label = std::string(label),
                           .bytes = 0,
                           .barcodes = {},
                           .captured_at = base::rfc3339_now(),
                           .forwarded = false,
                           .error = std::move(error),
                       });
}

}  // namespace detail

// Lexical only, with no '..' resolution or link following, which is why the CUPS check also asks
// fs::equivalent. A leading '.' is kept, so './a' and 'a' differ, while '/a/./b/' and '/a/b'
// match.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const auto& part : path) {
      // Empty parts come from a trailing or doubled separator, "." parts from "/./".
      if (part.empty() || (part == "." && !kept.empty())) continue;
      kept.push_back(part);
    }
    return kept;
  };
  return parts(a) == parts(b);
}

std::string capped_copy_note(std::uint64_t limit, bool forwarded) {
  constexpr std::uint64_t mebibyte = 1024 * 1024;
  // A whole number of mebibytes prints as MiB: 8388608 gives '8 MiB', and 1000000 gives '1000000
  // bytes'.
  std::string size = limit % mebibyte == 0 ? fmt::format("{} MiB", limit / mebibyte) : fmt::format("{} bytes", limit);
  // {0} is used twice: 'job is larger than 8 MiB; it was forwarded whole, but barcodes were read
  // from its first 8 MiB only'.
  return fmt::format("job is larger than {0}; it was {1} barcodes were read from its first {0} only", size,
                     forwarded ? "forwarded whole, but" : "not forwarded, and");
}

namespace {

// A forward address that reaches the listener itself would send every job back in, without end. One that
// does not parse is no loop: each job reports it.
base::Result<void> check_forward_address(const model::AppConfig& settings, const base::Socket& listener) {
  // A blank address means nothing is forwarded, so there is nothing to check.
  if (base::is_blank(settings.forward_addr)) return {};
  auto target = base::parse_socket_address(settings.forward_addr);
  if (!target) return {};
  // The check uses the address the listener is bound to, not the configured text.
  auto bound = listener.local_address();
  if (!bound) return base::fail(std::move(bound.error()));
  auto reaches = base::reaches_listener(*target, *bound);
  if (!reaches) {
    return base::fail(reaches.error().context(fmt::format("check forward address {}", settings.forward_addr)));
  }
  if (*reaches) {
    return base::fail(fmt::format("forward address {} points back at the RAW capture listener {}",
                                  settings.forward_addr, settings.listen_addr));
  }
  return {};
}

}  // namespace

base::Result<CaptureRuntime> start(model::AppConfig settings, state::SharedState shared, AppHandlePtr app,
                                   CaptureProfile profile) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto connections = std::make_shared<detail::Connections>();
  // The runtime exists before any route, so each route added sits in its handles. Each route
  // thread gets its own copies of settings, shared state, app handle, profile and the stop flag's
  // pointer.
  CaptureRuntime runtime({}, stop_flag, connections);
  // A route thread that cannot be started fails the start; the runtime's destructor stops those that did.
  auto add_route = [&](std::string_view route, auto body) -> base::Result<void> {
    auto thread = detail::spawn(std::move(body));
    if (!thread) return base::fail(thread.error().context(fmt::format("start the {} route", route)));
    runtime.handles.push_back(std::move(*thread));
    return {};
  };

  // Any mode but SpoolFolder opens the listener, and any but RawProxy the spool folder, so a mode
  // that is neither runs both.
  if (settings.mode != model::CaptureMode::SpoolFolder) {
    auto listener = base::bind_listener(settings.listen_addr);
    if (!listener) {
      return base::fail(listener.error().context(fmt::format("bind RAW capture listener {}", settings.listen_addr)));
    }
    // The listener is made non-blocking and checked for a loop before its thread starts; a failure
    // here returns before any RAW route exists.
    if (auto nonblocking = listener->set_nonblocking(true); !nonblocking) return base::fail(nonblocking.error());
    if (auto checked = check_forward_address(settings, *listener); !checked) return base::fail(checked.error());
    auto started = add_route("RAW capture", [listener = std::move(*listener), settings, shared, app, stop_flag, profile,
                                             connections]() mutable {
      raw_proxy_loop(std::move(listener), std::move(settings), std::move(shared), std::move(app), std::move(stop_flag),
                     std::move(profile), std::move(connections));
    });
    if (!started) return base::fail(std::move(started.error()));
  }

  if (settings.mode != model::CaptureMode::RawProxy) {
    std::error_code failure;
    fs::create_directories(base::path_from_utf8(settings.spool_dir), failure);
    // An empty spool_dir always fails; if create_directories reported no error for it, 'no such
    // file or directory' is given instead.
    if (failure || settings.spool_dir.empty()) {
      if (!failure) failure = std::make_error_code(std::errc::no_such_file_or_directory);
      // The runtime's destructor stops and joins the RAW route, which frees the listen address.
      return base::fail(base::Error::from_code(failure).context(
          fmt::format("create spool capture directory {}", settings.spool_dir)));
    }
    auto started = add_route("spool folder", [settings, shared, app, stop_flag, profile]() mutable {
      fs::path folder = base::path_from_utf8(settings.spool_dir);
      spool_folder_loop(std::move(settings), std::move(shared), std::move(app), std::move(stop_flag), std::move(folder),
                        std::string(source_spool_folder), false, std::move(profile));
    });
    if (!started) return base::fail(std::move(started.error()));
  }

  if (profile.cups) {
    const fs::path& cups_spool = profile.places.cups_capture_spool;
    std::error_code failure;
    // A missing or unreadable CUPS spool is skipped without an error.
    bool is_folder = fs::is_directory(cups_spool, failure) && !failure;
    // A spool folder that is a link to the capture spool, or otherwise the same folder, is watched once.
    const fs::path spool_dir = base::path_from_utf8(settings.spool_dir);
    // fs::equivalent with an error code reports false when either path cannot be examined, so the
    // lexical test still catches a spool_dir that does not exist yet.
    bool same_folder = same_path(cups_spool, spool_dir) || fs::equivalent(cups_spool, spool_dir, failure);
    if (is_folder && !same_folder) {
      auto started = add_route("CUPS capture spool", [settings, shared, app, stop_flag, profile, cups_spool]() mutable {
        spool_folder_loop(std::move(settings), std::move(shared), std::move(app), std::move(stop_flag), cups_spool,
                          std::string(source_cups_original), true, std::move(profile));
      });
      if (!started) return base::fail(std::move(started.error()));
    }
  }

  return runtime;
}

#ifndef _WIN32
namespace {

// An lp that was ended may already have handed the job to the scheduler: the record must not read as
// "not printed" to an operator deciding whether to print the label again.
constexpr std::string_view lp_ended_note =
    "lp was ended, but the printer may still have received the job: check the printer before printing it again";

Forwarding run_lp(std::string_view queue, base::ProcessRequest request, const StopFlag& stop_flag,
                  std::chrono::milliseconds time_limit, StopTime stop_began) {
  auto stop_wait = lp_stop_wait;
  // Once a stop has begun, lp gets only what is left of lp_stop_wait, rounded up to whole
  // milliseconds: a stop begun 3.2 s into a 5 s wait leaves 1800 ms.
  if (stop_began && stop_flag && stop_flag->load()) {
    auto left = *stop_began + lp_stop_wait - std::chrono::steady_clock::now();
    // It would be ended before it could print: the label is plainly not printed instead of perhaps.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return {false, "CUPS forward failed: capture was stopped before the job could go to lp; it was not printed"};
    }
    stop_wait = std::chrono::ceil<std::chrono::milliseconds>(left);
  }
  request.argv = {"lp", "-d", std::string(queue), "-o", "raw", "-t", std::string(lp_job_title)};
  // Output is discarded; the error stream is kept for the failure message.
  request.stdout_mode = base::Stream::Null;
  request.stderr_mode = base::Stream::Pipe;
  base::ProcessBounds bounds{
      .stop = stop_flag.get(),
      .stop_wait = stop_wait,
      .time_limit = time_limit,
      .end_grace = lp_end_grace,
  };
  auto result = base::run_process(request, bounds);
  if (!result) {
    // Only Stopped and TimedOut carry lp_ended_note, as those end an lp that had already started.
    switch (result.error().kind) {
      case base::ProcessFailure::NotFound:
        return {false, "CUPS client tools are missing; install cups-client"};
      case base::ProcessFailure::Start:
      case base::ProcessFailure::Write:
        return {false, fmt::format("forward to CUPS printer failed: {}", result.error().message)};
      case base::ProcessFailure::Wait:
        return {false, fmt::format("CUPS forward failed: {}", result.error().message)};
      case base::ProcessFailure::Stopped:
        return {false, fmt::format("CUPS forward failed: capture was stopped before lp finished; {}", lp_ended_note)};
      case base::ProcessFailure::TimedOut: {
        // {:g} keeps whole seconds plain: 30000 ms prints '30 seconds', 1000 ms '1 second', and
        // 1500 ms '1.5 seconds'.
        std::chrono::duration<double> seconds = time_limit;
        return {false, fmt::format("CUPS forward failed: lp did not finish within {:g} second{}; {}", seconds.count(),
                                   seconds.count() == 1 ? "" : "s", lp_ended_note)};
      }
    }
  }
  if (!result->success()) {
    // A non-success exit reports lp's error stream, with bad bytes replaced and the result
    // trimmed.
    return {false, fmt::format("CUPS forward failed: {}", base::trim(base::decode_utf8_lossy(result->err)))};
  }
  return {true, std::nullopt};
}

}  // namespace

Forwarding forward_to_system_printer(std::string_view queue, std::string_view bytes, const StopFlag& stop_flag,
                                     std::chrono::milliseconds time_limit, StopTime stop_began) {
  base::ProcessRequest request;
  request.stdin_mode = base::Stream::Pipe;
  // Only a view is stored, so the bytes must stay alive until run_lp returns.
  request.input = bytes;
  return run_lp(queue, std::move(request), stop_flag, time_limit, stop_began);
}

Forwarding forward_file_to_system_printer(std::string_view queue, const fs::path& file, const StopFlag& stop_flag,
                                          std::chrono::milliseconds time_limit, StopTime stop_began) {
  base::ProcessRequest request;
  request.stdin_mode = base::Stream::File;
  // lp's input is opened from the file rather than piped.
  request.input_file = file;
  return run_lp(queue, std::move(request), stop_flag, time_limit, stop_began);
}

#endif

void process_payload(const state::SharedState& shared, base::AppHandle& app, std::string_view source,
                     std::string_view label, std::string_view bytes, bool forwarded, std::optional<std::string> error,
                     std::optional<std::uint64_t> total_bytes) {
  // The id is made first so the queued scans and the job record carry the same one.
  std::string job_id = base::new_uuid_v4();

  std::vector<model::DecodedBarcode> barcodes;
  // A parser exception keeps the capture: barcodes are dropped, and an error is recorded only if
  // none was given, so a caller's error wins.
  try {
    barcodes = zpl::extract_barcodes(bytes);
  } catch (...) {
    barcodes.clear();
    if (!error) error = "barcode parser failed; print bytes were still captured and forwarded";
  }

  // Scans first, so the job's "capture-job" event finds them pending.
  (void)shared.queue_scans(barcodes, "print", job_id, label);

  // bytes is total_bytes when given, so a caller that parsed only part of a job still records its
  // full size; otherwise it is the payload's own size.
  shared.push_job(app, model::JobSummary{
                           .id = std::move(job_id),
                           .source = std::string(source),
                           .label = std::string(label),
                           .bytes = total_bytes.value_or(bytes.size()),
                           .barcodes = std::move(barcodes),
                           .captured_at = base::rfc3339_now(),
                           .forwarded = forwarded,
                           .error = std::move(error),
                       });
}

}  // namespace capture
