// Socket addresses compared without their ports, for both socket layers. Include it after the platform's
// socket headers (sockaddr, sockaddr_in, sockaddr_in6, AF_INET, ntohs).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/net.h"

namespace base::net_host {

// An address without its port, IPv4 also when written as IPv4-mapped IPv6.
struct Host {
  // AF_UNSPEC for any family host_of does not read, so such hosts compare equal to one another.
  int family = AF_UNSPEC;
  // IPv4 uses the first four bytes and the rest stay zero, so the defaulted == can compare whole
  // arrays.
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Host&) const = default;
};

inline Host host_of(const sockaddr* address) {
  Host host;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    host.family = AF_INET;
    std::memcpy(host.bytes.data(), &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* raw = reinterpret_cast<const unsigned char*>(&v6->sin6_addr);
    constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(raw, mapped, sizeof mapped) == 0) {
      host.family = AF_INET;
      std::memcpy(host.bytes.data(), raw + 12, 4);
    } else {
      host.family = AF_INET6;
      std::memcpy(host.bytes.data(), raw, 16);
    }
  }
  return host;
}

inline Host host_of(const SocketAddress& address) {
  return host_of(reinterpret_cast<const sockaddr*>(address.storage));
}

// Every family other than IPv6 is read with the IPv4 layout, and ntohs turns network byte order
// into a number.
inline std::uint16_t port_of(const SocketAddress& address) {
  const auto* any = reinterpret_cast<const sockaddr*>(address.storage);
  if (any->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address.storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(address.storage)->sin_port);
}

inline bool is_unspecified(const Host& host) {
  // Only the family's own bytes are checked. An AF_UNSPEC host checks all sixteen, which are zero,
  // so it counts as unspecified.
  std::size_t size = host.family == AF_INET ? 4 : 16;
  return std::all_of(host.bytes.begin(), host.bytes.begin() + static_cast<std::ptrdiff_t>(size),
                     [](unsigned char byte) { return byte == 0; });
}

inline Host loopback(int family) {
  Host host{.family = family};
  if (family == AF_INET) {
    host.bytes[0] = 127;
    host.bytes[3] = 1;
  } else {
    host.bytes[15] = 1;
  }
  return host;
}

inline bool is_loopback(const Host& host) {
  // Any 127.x.x.x address counts for IPv4, but only ::1 for IPv6.
  return host.family == AF_INET ? host.bytes[0] == 127 : host == loopback(AF_INET6);
}

}  // namespace base::net_host
