#include "base/error.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <memory>
#endif

namespace base {

#ifdef _WIN32
namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The system's own text in the user's language, as UTF-8; the runtime's message() is in the ANSI code
// page, which garbles every letter outside it. Like message(), without the closing period and line end.
std::string system_text(std::error_code code) {
  wchar_t* raw = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  std::unique_ptr<wchar_t, LocalFreer> buffer(raw);
  if (length == 0) return code.message();
  std::wstring_view text(buffer.get(), length);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

}  // namespace
#endif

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
  if (code.category() == std::system_category()) return Error(system_text(code), code);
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
