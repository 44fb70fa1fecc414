// The POSIX socket calls that the shared test helpers use, over Winsock (Windows test builds only).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

inline int setsockopt(int fd, int level, int name, const void* value, int size) {
  return ::setsockopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), level, name, static_cast<const char*>(value),
                      size);
}
