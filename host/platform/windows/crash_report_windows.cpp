// A host that dies on a fault says what and where on stderr before it goes,
// and goes at once: an unattended machine must not sit behind the system's
// "stopped working" dialog while the watchdog waits for it to end.
#include <windows.h>

#include <cstdio>

#include "host/platform/windows/session_windows.h"

namespace omb::host::win32 {
namespace {

void put(const char* s, int n) {
  DWORD wrote = 0;
  if (n > 0) ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), s, DWORD(n), &wrote, nullptr);
}

LONG WINAPI report(EXCEPTION_POINTERS* ep) {
  // Nothing that allocates: the heap may be what broke.
  char line[600];
  const EXCEPTION_RECORD* r = ep ? ep->ExceptionRecord : nullptr;
  put(line, std::snprintf(line, sizeof line, "host: fatal exception 0x%08lX at %p\n",
                          r ? static_cast<unsigned long>(r->ExceptionCode) : 0ul, r ? r->ExceptionAddress : nullptr));
  void* frames[48];
  USHORT n = ::RtlCaptureStackBackTrace(0, 48, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    char name[MAX_PATH] = "?";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frames[i]), &mod))
      ::GetModuleFileNameA(mod, name, sizeof name);
    const char* base = name;
    for (const char* p = name; *p; ++p)
      if (*p == '\\' || *p == '/') base = p + 1;
    put(line, std::snprintf(line, sizeof line, "  %s+0x%llx\n", base,
                            static_cast<unsigned long long>(reinterpret_cast<const char*>(frames[i]) -
                                                           reinterpret_cast<const char*>(mod))));
  }
  // The process ends with the exception code as its exit code.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void installCrashReport() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(report);
}

}  // namespace omb::host::win32
