/*
 * Produces random version-4 identifiers: 16 bytes from the system generator, with the version and
 * variant bits forced, printed as grouped lower-case hex.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

namespace base {
namespace {

void fill_random(std::array<std::uint8_t, 16>& bytes) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::abort();
  }
#else
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // An interrupted call is retried, and short reads loop until all 16 bytes are filled.
      if (errno == EINTR) continue;
      std::abort();  // without randomness no identifier can be trusted to be unique
    }
    filled += static_cast<std::size_t>(got);
  }
#endif
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace base
