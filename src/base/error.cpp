#include "base/error.h"

#include <cstring>

#ifdef _WIN32
#include "base/wide_win.h"
#endif

namespace base {

Error::Error(std::string message, std::error_code code) : chain_{std::move(message)}, code_(code) {}

Error Error::from_errno(int errno_value) {
#ifdef _WIN32
  // The system category holds the platform's own error numbers there, not the C library's.
  return from_code(std::error_code(errno_value, std::generic_category()));
#else
  return from_code(std::error_code(errno_value, std::system_category()));
#endif
}

Error Error::from_code(std::error_code code) {
#ifdef _WIN32
  // The runtime's message() is in the ANSI code page, which garbles every letter outside it.
  if (code.category() == std::system_category()) {
    if (std::string text = win::system_message(static_cast<DWORD>(code.value())); !text.empty())
      return Error(text, code);
  }
#endif
  return Error(code.message(), code);
}

Error Error::context(std::string message) const& {
  Error outer = *this;
  return std::move(outer).context(std::move(message));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::full() const {
  std::string text;
  for (const auto& phrase : chain_) {
    if (!text.empty()) text += ": ";
    text += phrase;
  }
  return text;
}

}  // namespace base
