#pragma once
// Elevation and integrity level of processes and of the owners of windows,
// for diagnostics (the injector's refusals behind a raised foreground
// window, the panel's "rights" line).
#include <windows.h>

#include <cstdint>
#include <string>

namespace omb::host::win32 {

struct TokenFacts {
  bool elevated = false;
  std::uint32_t rid = 0;  // mandatory-label RID; 0: unknown
  bool ok = false;        // the integrity level could be read
};
TokenFacts tokenInfo(HANDLE token);

struct ProcessFacts {
  std::string image;  // base name of the executable; empty when unknown
  bool elevated = false;
  std::uint32_t rid = 0;
};
ProcessFacts processInfo(DWORD pid);

// "无" without a window, else the owner's description (see windowProcText).
std::string windowProcInfo(HWND window);
std::string foregroundProcInfo();
// Whether this process runs elevated; false on any failure.
bool selfElevated();

}  // namespace omb::host::win32
