// The core's only way to reach the window: events to every page of the application. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // `payload` is JSON text, delivered to the page's listeners of `event`.
  virtual Result<void> emit(std::string_view event, std::string payload) = 0;
};

}  // namespace base
