// The RAW listener route: one thread accepts and holds the connections until their first bytes arrive;
// a bounded number of detached threads read, stream upstream and record the jobs.
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "base/files.h"
#include "base/text.h"
#include "capture/capture.h"
#include "capture/detail.h"
#include "capture/raw_notes.h"

namespace capture {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_printed_at_stop =
    "capture stopped before this label could be printed; it was not printed";

// The temporary file that holds a job too large for its capture copy, so "lp" still gets it whole.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  base::Result<void> open(const fs::path& temp_dir) {
    auto dir = base::temp_folder(temp_dir);
    if (!dir) return base::fail(std::move(dir.error()));
    std::string name = (*dir / "quorvel-raw-XXXXXX").string();
    // mkstemp creates the file exclusively and readable by its owner only.
    int fd = ::mkstemp(name.data());
    if (fd < 0) return base::fail(base::Error::from_errno(errno));
    fd_ = fd;
    path_ = name;
    return {};
  }

  base::Result<void> append(std::string_view data) { return base::write_all(fd_, data); }

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// A growing byte buffer on realloc: for large sizes glibc moves the pages instead of copying them, which
// keeps a 100 MB job from being copied over and over while it arrives.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) {
      std::size_t capacity = std::max({capacity_ * 2, size_ + bytes.size(), min_capacity});
      void* grown = std::realloc(data_, capacity);
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
      prefault(capacity_, capacity);
      capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  // Faulting a large copy in page by page costs more than the relaying itself; ask for the pages at once.
  void prefault([[maybe_unused]] std::size_t from, [[maybe_unused]] std::size_t to) const {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    auto begin = (reinterpret_cast<std::uintptr_t>(data_) + from + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data_) + to) & ~(page - 1);
    if (to - from >= 1024 * 1024 && end > begin) {
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#endif
  }

  static constexpr std::size_t min_capacity = 64 * 1024;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The capture copy of one job: whole up to the limit, then only counted. With `spill` set the job beyond
// the limit goes to a temporary file as well, for forwarding through "lp" after the job ends.
class JobCopy {
 public:
  JobCopy(std::uint64_t limit, bool spill, fs::path temp_dir)
      : limit_(limit), spill_(spill), temp_dir_(std::move(temp_dir)) {}

  void append(std::string_view data) {
    total_ += data.size();
    if (spilled_) {
      write_spill(data);
    } else if (bytes_.size() + data.size() > limit_ && spill_) {
      if (auto opened = spill_file_.open(temp_dir_); !opened) {
        spill_error_ = opened.error().full();
      }
      spilled_ = true;
      write_spill(bytes_.view());
      write_spill(data);
    }
    std::size_t room = limit_ > bytes_.size() ? limit_ - bytes_.size() : 0;
    bytes_.append(data.substr(0, std::min<std::size_t>(room, data.size())));
  }

  [[nodiscard]] std::string_view bytes() const { return bytes_.view(); }
  [[nodiscard]] std::uint64_t total() const { return total_; }
  [[nodiscard]] bool capped() const { return total_ > bytes_.size(); }
  [[nodiscard]] bool spilled() const { return spilled_; }
  [[nodiscard]] const std::optional<std::string>& spill_error() const { return spill_error_; }
  [[nodiscard]] const fs::path& spill_path() const { return spill_file_.path(); }

 private:
  void write_spill(std::string_view data) {
    if (spill_error_) return;
    if (auto written = spill_file_.append(data); !written) spill_error_ = written.error().full();
  }

  std::uint64_t limit_;
  bool spill_;
  fs::path temp_dir_;
  ByteBuffer bytes_;
  std::uint64_t total_ = 0;
  bool spilled_ = false;
  SpillFile spill_file_;
  std::optional<std::string> spill_error_;
};

// Hands queued jobs to threads: to serving ones while fewer than the limit run and the stop, if any, can
// still print a job taken now; once it cannot, to as many again that only read and record them.
void start_threads(const ConnectionsPtr& connections, bool past_intake, std::size_t limit,
                   const model::AppConfig& settings, const state::SharedState& shared, const AppHandlePtr& app,
                   const CaptureProfile& profile, const StopFlag& stop_flag) {
  using Thread = detail::Connections::Thread;
  for (Thread kind : {Thread::Serving, Thread::Recording}) {
    if (kind == Thread::Serving && past_intake) continue;
    if (kind == Thread::Recording && !past_intake) continue;
    while (auto job = connections->start_thread(kind, limit)) {
      std::string label = job->label;
      // std::function needs a copyable body: the first job travels in a shared pointer.
      auto first = std::make_shared<detail::Connections::Job>(std::move(*job));
      auto started = detail::spawn_detached(
          [first, kind, settings, shared, app, profile, stop_flag, connections]() {
            // A thread that ends by an exception still gives up its place.
            struct Leave {
              const ConnectionsPtr& connections;
              Thread kind;
              bool left = false;
              ~Leave() {
                if (!left) connections->leave(kind);
              }
            } leave{connections, kind};
            for (auto job = std::optional(std::move(*first)); job; job = connections->next(kind)) {
              handle_raw_connection(std::move(job->connection), settings, shared, app, std::move(job->label), profile,
                                    stop_flag, connections);
            }
            leave.left = true;
          },
          detail::connection_stack_bytes);
      if (!started) {
        connections->leave(kind);
        detail::push_failure_job(
            shared, *app, source_raw_proxy, label,
            fmt::format("capture failed: the connection could not be served: {}", started.error().full()));
      }
    }
  }
}

}  // namespace

void raw_proxy_loop(base::Socket listener, model::AppConfig settings, state::SharedState shared, AppHandlePtr app,
                    StopFlag stop_flag, CaptureProfile profile, ConnectionsPtr connections) {
  using Clock = std::chrono::steady_clock;
  const Timings& timings = profile.timings;
  if (!connections) connections = std::make_shared<detail::Connections>();
  const std::size_t limit = detail::connection_limit();
  const std::size_t held_limit = detail::held_limit();
  // Held here until their first byte arrives, when they are queued for a thread.
  struct Silent {
    base::Socket connection;
    std::string label;
    Clock::time_point accepted;
  };
  std::vector<Silent> silent;
  StopTime began;
  // Accepting waits until then after a failure, while the connections held are still watched.
  Clock::time_point accept_after{};
  // Out of open files or memory: the failure is recorded once, and accepting waits a little before each
  // try, rather than spinning or filling the job list until the resources are back.
  bool exhausted = false;
  // The same for a failing wait on the connections.
  bool wait_failing = false;

  // Takes connections from the listen backlog while there is room. Once capture stops, the listener is
  // closed as soon as the backlog is empty: from then on the system refuses new ones.
  auto accept_backlog = [&] {
    while (silent.size() + connections->held() < held_limit) {
      auto accepted = listener.accept(profile.accepted_inherit_nonblocking);
      if (!accepted) {
        if (base::is_would_block(accepted.error())) {
          if (began) listener.close();
        } else if (base::is_resource_exhausted(accepted.error())) {
          if (!exhausted) {
            detail::push_failure_job(shared, *app, source_raw_proxy, "listener",
                                     fmt::format("accept failed: {}", accepted.error().full()));
          }
          exhausted = true;
          accept_after = Clock::now() + timings.accept_exhausted_pause;
        } else {
          detail::push_failure_job(shared, *app, source_raw_proxy, "listener",
                                   fmt::format("accept failed: {}", accepted.error().full()));
          accept_after = Clock::now() + timings.accept_retry;
        }
        return;
      }
      exhausted = false;
      silent.push_back({std::move(accepted->socket), accepted->peer.to_text(), Clock::now()});
    }
  };

  std::vector<const base::Socket*> watched;
  for (;;) {
    auto now = Clock::now();
    if (!began && stop_flag->load()) began = connections->stop_began();
    // A job taken now could no longer print within the stop's wait.
    const bool past_intake = began && now >= *began + stop_intake;
    start_threads(connections, past_intake, limit, settings, shared, app, profile, stop_flag);

    if (began) {
      // A connection silent this long after it was accepted has no job for this capture: one sent later
      // would go out with the settings of the capture that stopped.
      const bool past_end = now >= *began + lp_stop_wait + lp_end_grace;
      for (auto& waiting : silent) {
        if (now - waiting.accepted < timings.raw_read_timeout && !past_end) continue;
        // Bytes that arrived since the last look make it a sender after all.
        auto sending = waiting.connection.wait_readable(0ms);
        if (sending && *sending) {
          connections->queue({std::move(waiting.connection), std::move(waiting.label)});
        } else {
          waiting.connection.close();
        }
      }
      std::erase_if(silent, [](const Silent& waiting) { return !waiting.connection.valid(); });
      if (listener.valid() && now >= accept_after) accept_backlog();
      // At the stop's last moment the listener is closed whatever its backlog; each job in a thread is cut
      // and recorded.
      if (past_end) listener.close();
      if (!listener.valid() && silent.empty()) {
        if (connections->queue_empty()) break;
        // Every job taken is recorded: one no thread could take is read and recorded here.
        if (past_end) {
          while (auto job = connections->start_thread(detail::Connections::Thread::Recording,
                                                      std::numeric_limits<std::size_t>::max())) {
            handle_raw_connection(std::move(job->connection), settings, shared, app, std::move(job->label), profile,
                                  stop_flag, connections);
            connections->leave(detail::Connections::Thread::Recording);
          }
          break;
        }
      }
    }

    const bool room = silent.size() + connections->held() < held_limit;
    const bool accepting = listener.valid() && room && now >= accept_after;
    watched.clear();
    if (accepting) watched.push_back(&listener);
    for (const auto& waiting : silent) watched.push_back(&waiting.connection);
    // While the listener is not watched, or jobs wait for their threads during a stop, look again soon.
    auto timeout = accepting && !began ? timings.accept_poll : std::min(timings.accept_poll, 20ms);
    auto ready = base::wait_any_readable(watched, timeout);
    if (!ready) {
      if (!wait_failing) {
        detail::push_failure_job(shared, *app, source_raw_proxy, "listener",
                                 fmt::format("accept failed: {}", ready.error().full()));
      }
      wait_failing = true;
      std::this_thread::sleep_for(timeout);
      continue;
    }
    wait_failing = false;
    bool backlog = false;
    for (std::size_t index : *ready) {
      if (accepting && index == 0) {
        backlog = true;
      } else {
        auto& waiting = silent[index - (accepting ? 1 : 0)];
        connections->queue({std::move(waiting.connection), std::move(waiting.label)});
      }
    }
    std::erase_if(silent, [](const Silent& waiting) { return !waiting.connection.valid(); });
    if (backlog) accept_backlog();
  }
}

void handle_raw_connection(base::Socket connection, model::AppConfig settings, state::SharedState shared,
                           AppHandlePtr app, std::string label, CaptureProfile profile, StopFlag stop_flag,
                           ConnectionsPtr connections) {
  const Timings& timings = profile.timings;
  // When the stop began, once it has: the steps below keep to its time for finishing jobs.
  auto stop_began = [&]() -> StopTime {
    if (!stop_flag || !stop_flag->load() || !connections) return std::nullopt;
    return connections->stop_began();
  };
  // Reads must wait up to the time-out: where the platform hands on the listener's non-blocking mode, undo it.
  // A connection left non-blocking would spin on empty reads, so it is recorded as failed instead.
  if (profile.accepted_inherit_nonblocking) {
    if (auto blocking = connection.set_nonblocking(false); !blocking) {
      detail::push_failure_job(shared, *app, source_raw_proxy, label,
                               fmt::format("capture read failed: {}", blocking.error().full()));
      return;
    }
  }
  (void)connection.set_read_timeout(timings.raw_read_timeout);

  std::optional<std::string> error;
  base::Socket upstream;
  // Taken too late in a stop to print within its wait: the job is read whole and recorded as not printed.
  const auto began_at_start = stop_began();
  const bool too_late = began_at_start && std::chrono::steady_clock::now() >= *began_at_start + stop_intake;
  bool to_address = !too_late && !base::is_blank(settings.forward_addr);
#ifdef _WIN32
  constexpr bool to_printer = false;  // no print command here: only forwardAddr reaches a printer
#else
  bool to_printer = !too_late && !to_address && profile.cups && !base::is_blank(settings.forward_printer);
#endif
  if (to_address) {
    if (auto opened = detail::open_upstream(settings.forward_addr, timings.forward_connect_timeout)) {
      upstream = std::move(*opened);
    } else {
      error = std::move(opened.error());
    }
  }

  JobCopy copy(timings.max_copy_bytes, to_printer, profile.places.temp_dir);
  // Kept in the data folder until the job is recorded, so that an abrupt end leaves it for the next start.
  detail::RawJobNote note(shared.data_dir, label, timings.max_copy_bytes);
  // Watched while the printer stalls, until it has sent its whole job.
  const base::Socket* sender = &connection;
  std::array<char, raw_chunk_bytes> chunk{};
  for (;;) {
    auto got = connection.read(chunk);
    if (!got) {
      if (base::is_would_block(got.error())) {
        if (copy.total() > 0) break;  // an idle gap ends the job
        // Nothing yet: keep waiting for the first byte, unless capture stopped. A job sent later would go
        // out with the settings of the capture that stopped.
        if (stop_flag && stop_flag->load()) return;
        continue;
      }
      error = fmt::format("capture read failed: {}", got.error().full());
      break;
    }
    if (*got == 0) break;
    std::string_view data(chunk.data(), *got);
    copy.append(data);
    note.append(data);
    // A sender still sending at the stop's last moment is cut off: its job is recorded, not lost with the
    // program.
    if (auto began = stop_began(); began && std::chrono::steady_clock::now() >= *began + lp_stop_wait + lp_end_grace) {
      error = "capture read failed: capture stopped before the whole job arrived";
      break;
    }
    if (upstream.valid()) {
      note.handed_on();
      auto sent = detail::send_upstream(upstream, data, stop_flag, sender, stop_began());
      switch (sent.kind) {
        case detail::Sent::Kind::All:
          break;
        case detail::Sent::Kind::Failed:
          error = fmt::format("forward write failed: {}", sent.error->full());
          break;
        case detail::Sent::Kind::SenderReset:
          // The next read names the failure; this stands only if that read ends the stream instead.
          error = fmt::format("capture read failed: {}", sent.error->full());
          break;
        case detail::Sent::Kind::Stopped:
          error = fmt::format("{}: {}", detail::forward_stopped_error, sent.error->full());
          break;
      }
      if (sent.kind != detail::Sent::Kind::All) upstream.close();
    }
  }

  if (copy.total() == 0 && !error) return;

  Forwarding result;
  if (error) {
    result = {false, error};
  } else if (too_late) {
    result = {false, std::string(not_printed_at_stop)};
  } else if (to_address) {
    result = {true, std::nullopt};
  }
#ifndef _WIN32
  else if (to_printer) {
    note.handed_on();
    if (!copy.spilled()) {
      result = forward_to_system_printer(settings.forward_printer, copy.bytes(), stop_flag, timings.lp_time_limit,
                                         stop_began());
    } else if (copy.spill_error()) {
      result = {false, fmt::format("forward to CUPS printer failed: {}", *copy.spill_error())};
    } else {
      result = forward_file_to_system_printer(settings.forward_printer, copy.spill_path(), stop_flag,
                                              timings.lp_time_limit, stop_began());
    }
  }
#endif
  if (copy.capped() && !result.error) result.error = capped_copy_note(timings.max_copy_bytes, result.forwarded);

  process_payload(shared, *app, source_raw_proxy, label, copy.bytes(), result.forwarded, std::move(result.error),
                  copy.total());
  note.recorded();
  upstream.close();
  connection.close();
}

}  // namespace capture
