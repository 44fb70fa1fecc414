#include "base/paths.h"

#include "base/text.h"
#ifdef _WIN32
#include "base/wide_win.h"
#endif

namespace base {

#ifdef _WIN32

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::to_wide(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return win::from_wide(path.native()); }

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  return win::from_wide(wide);
}

#else

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
  std::string text = decode_utf8_lossy(path.native());
  if (text != path.native()) return std::nullopt;
  return text;
}

#endif

}  // namespace base
