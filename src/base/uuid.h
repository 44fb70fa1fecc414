// Random version-4 UUIDs from the operating system's random source.
#pragma once

#include <string>

namespace base {

// 36 lower-case characters: 8-4-4-4-12 hexadecimal digits joined by hyphens.
std::string new_uuid_v4();

}  // namespace base
