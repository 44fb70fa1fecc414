// The one store of shared data: the data directory and four separately locked values (settings, recent
// jobs, pending scan events, sign-in state). Copies made by clone() share the four values.
//
// Lock order where locks nest: capture slot, config, pending, jobs. Operations here take one lock at a
// time; never call one while holding the lock it takes.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/error.h"
#include "model.h"

namespace state {

using base::Result;

inline constexpr std::size_t max_recent_jobs = 200;
inline constexpr std::string_view capture_job_event = "capture-job";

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

class SharedState {
 public:
  std::filesystem::path data_dir;
  std::shared_ptr<Guarded<model::AppConfig>> config;
  std::shared_ptr<Guarded<std::deque<model::JobSummary>>> jobs;
  std::shared_ptr<Guarded<std::vector<model::ScanEvent>>> pending;
  std::shared_ptr<Guarded<model::AuthState>> auth;

  // Creates the data directory, reads both files (defaults or an empty queue where they cannot be read;
  // a damaged file is kept aside first) and rewrites config.json.
  static Result<SharedState> load(const std::filesystem::path& data_dir);

  Result<void> persist_config() const;
  Result<void> persist_pending() const;

  // Appends one pending event (flagged duplicate when its raw value is already pending) and rewrites
  // pending.json; a failed write is ignored, the event stays queued.
  model::ScanEvent queue_scan(std::string_view raw_value, std::string_view format, std::string_view source,
                              std::string_view job_id, std::string_view label) const;

  [[nodiscard]] std::size_t pending_count() const;

  // Puts the job first (at most 200 kept) and announces it as "capture-job".
  void push_job(base::AppHandle& app, const model::JobSummary& job) const;

  [[nodiscard]] SharedState clone() const { return *this; }
};

// Replaces `target` whole: writes its ".tmp" sibling, flushes it to disk and renames it over the target,
// so a failure at any step leaves the old or the new file, never neither.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content);

}  // namespace state
