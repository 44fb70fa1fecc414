// An AppHandle that keeps every emitted event, for tests.
#pragma once

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"

namespace testing_support {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

class RecordingAppHandle : public base::AppHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload)});
    }
    changed_.notify_all();
    return {};
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until at least `count` events were emitted; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
};

}  // namespace testing_support
