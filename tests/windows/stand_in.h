// Where the tests' wine prefix keeps the PowerShell stand-in: the system's own powershell.exe.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path system_powershell() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(std::wstring(folder, length)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace testing_support
