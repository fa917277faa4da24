// A host that dies on a fault says where, on stderr, before it goes: an
// unattended machine otherwise leaves only a missing process behind.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "host/platform/linux/session_linux.h"

namespace omb::host::linux_impl {

namespace {

void report(int sig) {
  // Only async-signal-safe calls from here on.
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL ? "SIGILL" : "SIGABRT";
  const char head[] = "host: fatal signal ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, name, std::strlen(name));
  (void)!::write(2, "\n", 1);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void installCrashReport() {
#if defined(__SANITIZE_ADDRESS__)
  return;  // the sanitizer's own report is better
#else
  // backtrace() loads libgcc on first use; do that now, not inside the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  static char altStack[64 * 1024];  // a stack overflow still gets its report
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = report;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace omb::host::linux_impl
