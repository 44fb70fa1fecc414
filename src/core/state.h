// The one store of shared data: the data directory and four separately locked values (settings, recent
// jobs, pending scan events, sign-in state). Copies made by clone() share the four values.
//
// Lock order where locks nest: capture slot, config, pending, jobs. Operations here take one value's lock
// at a time; never call one while holding the lock it takes. Writes of pending.json take their own lock
// first (one write at a time), the pending lock only while they copy the list into JSON, and the outcome
// lock only to note how the write went; writes of config.json hold the config lock throughout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/app_handle.h"
#include "base/error.h"
#include "core/model.h"

namespace state {

using base::Result;

inline constexpr std::size_t max_recent_jobs = 200;
inline constexpr std::string_view capture_job_event = "capture-job";
// How often a FileKeeper writes config.json and pending.json again while their writes fail.
inline constexpr std::chrono::seconds pending_retry_interval{3};
// The records a FileKeeper puts in the job list.
inline constexpr std::string_view source_pending_scans = "pending-scans";

// A value and its own lock. std::mutex never poisons: a holder that throws releases it.
template <class T>
class Guarded {
 public:
  class Ref {
   public:
    Ref(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  explicit Guarded(T value) : value_(std::move(value)) {}
  Ref lock() { return Ref(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

// How the writes of one of the two files went, for a FileKeeper.
struct WriteOutcome {
  std::optional<std::string> failing;  // the newest write's error while writes fail
  std::uint64_t failures = 0;          // failed writes so far
  std::string last_failure;            // the newest failed write's error
};

// Orders the writes of pending.json, so a writer whose events an earlier write already stored need not
// write again (group commit), and notes how the writes of both files went.
struct FileWrites {
  std::mutex writing;                     // one write of pending.json at a time
  std::atomic<std::uint64_t> queued = 0;  // batches of events appended so far
  std::uint64_t stored = 0;               // batches in the newest successful write; under `writing`
  std::string text;                       // the last write's text, kept for its memory; under `writing`

  // A damaged file that could not be renamed aside (the disk was full) stays where it is, and no write
  // replaces it until it has been: config_damaged under the config lock, pending_damaged under `writing`.
  bool config_damaged = false;
  bool pending_damaged = false;

  // Under `outcome_mutex`, notified when a write fails and when one succeeds after failures.
  std::mutex outcome_mutex;
  std::condition_variable outcome_changed;
  WriteOutcome config;
  WriteOutcome pending;
  std::size_t saved_scans = 0;  // scans in the newest successful write of pending.json
};

class SharedState {
 public:
  std::filesystem::path data_dir;
  std::shared_ptr<Guarded<model::AppConfig>> config;
  std::shared_ptr<Guarded<std::deque<model::JobSummary>>> jobs;
  std::shared_ptr<Guarded<std::vector<model::ScanEvent>>> pending;
  std::shared_ptr<Guarded<model::AuthState>> auth;
  std::shared_ptr<FileWrites> writes = std::make_shared<FileWrites>();

  // Creates the data directory, reads both files (defaults or an empty queue where they cannot be read;
  // a damaged file is kept aside first) and rewrites config.json. Only a data directory that cannot be
  // made is an error: a config.json that cannot be written (a full disk) is noted as a failed write, for a
  // FileKeeper to say and to write again.
  static Result<SharedState> load(const std::filesystem::path& data_dir);

  Result<void> persist_config() const;
  Result<void> persist_pending() const;

  // Appends one pending event per barcode, in order (each flagged duplicate when its raw value is already
  // pending, earlier barcodes of the same call included), then rewrites pending.json once, or not at all
  // when a concurrent write already stored them. A failed write is ignored: the events stay queued.
  std::vector<model::ScanEvent> queue_scans(std::span<const model::DecodedBarcode> barcodes, std::string_view source,
                                            std::string_view job_id, std::string_view label) const;
  // queue_scans for a single barcode.
  model::ScanEvent queue_scan(std::string_view raw_value, std::string_view format, std::string_view source,
                              std::string_view job_id, std::string_view label) const;

  [[nodiscard]] std::size_t pending_count() const;
  // The error of the newest write of pending.json while writes fail: scans exist in memory only.
  [[nodiscard]] std::optional<std::string> pending_write_failure() const;
  // The error of the newest write of config.json while writes fail: the settings exist in memory only.
  [[nodiscard]] std::optional<std::string> config_write_failure() const;

  // Puts the job first (at most 200 kept) and announces it as "capture-job".
  void push_job(base::AppHandle& app, const model::JobSummary& job) const;

  [[nodiscard]] SharedState clone() const { return *this; }

 private:
  // Writes pending.json; with `batch`, only when no successful write holds that batch yet.
  Result<void> write_pending(std::optional<std::uint64_t> batch) const;
};

// Keeps config.json and pending.json in step with memory while their writes fail (a full disk): each file's
// failure goes to the job list once (again only when its text changes), the file is written again every
// pending_retry_interval without waiting for a change, and the write that succeeds at last is recorded too.
// A failure from before the keeper started (the start's own write) is said as it starts. Its thread ends
// with it.
class FileKeeper {
 public:
  // Error: the keeper's thread could not be started.
  static Result<std::unique_ptr<FileKeeper>> start(SharedState shared, std::shared_ptr<base::AppHandle> app);
  ~FileKeeper();
  FileKeeper(const FileKeeper&) = delete;
  FileKeeper& operator=(const FileKeeper&) = delete;

 private:
  FileKeeper(SharedState shared, std::shared_ptr<base::AppHandle> app);
  void run();
  // Puts a record in the job list; called without the outcome lock.
  void record(std::string label, std::optional<std::string> error) const;

  SharedState shared_;
  std::shared_ptr<base::AppHandle> app_;
  bool stopping_ = false;  // under the outcome lock
  std::thread thread_;
};

// Replaces `target` whole: writes its ".tmp" sibling, flushes it to disk, renames it over the target and
// flushes the folder, so a failure or a power cut at any step leaves the old or the new file, never neither.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content);

// The largest config.json and pending.json that load reads; a larger one is kept aside as damaged.
inline constexpr std::size_t config_file_limit = std::size_t{1} << 20;
inline constexpr std::size_t pending_file_limit = std::size_t{1} << 30;

}  // namespace state
