// The few POSIX library calls that the shared test suites use and the Windows C runtime lacks. Included
// first in every Windows test build.
#pragma once

#ifdef __cplusplus
#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

inline char* mkdtemp(char* pattern) {
  std::size_t length = std::strlen(pattern);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern, length);
    if (::_mktemp_s(name.data(), name.size() + 1) != 0) return nullptr;
    if (::_mkdir(name.c_str()) == 0) {
      std::memcpy(pattern, name.data(), length);
      return pattern;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
#endif
