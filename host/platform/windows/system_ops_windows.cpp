// Process-level services on Windows. The system tools (tasklist, taskkill,
// netsh, cmd) are started by full path from the system folder: the search
// CreateProcessW does for a bare name looks beside the program first.
#include <windows.h>
#include <bcrypt.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/platform/windows/command_line.h"
#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"
#include "common/process.h"
#include "common/text.h"
#include "host/platform/windows/process_info_windows.h"
#include "host/platform/windows/session_rules.h"
#include "host/platform/windows/session_windows.h"

namespace omb::host::win32 {
namespace {

using omb::win::fromWide;
using omb::win::toWide;
using omb::win::UniqueHandle;

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // A result of `MAX_PATH` or more is the size needed, not a length, so the buffer holds no path
  // then and the usual folder stands in.
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return fromWide(std::wstring_view(buf, n));
}

// Doubles the buffer from 512 characters until the name fits with its NUL; empty when the call
// fails or 32768 characters are not enough.
std::string moduleFileName(HMODULE m) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(m, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    // A cut name fills the buffer and returns its size, so only a smaller length proves the name
    // whole: 512 leads to another round with 1024.
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

// Console output of a tool, in its code page (936, as the tools write it on
// the systems this is made for).
std::string fromConsoleCodePage(std::string_view bytes) {
  // The length is passed as an int, so larger input is refused. Empty input ends in the same empty
  // answer, because the measuring call below returns 0 for it.
  if (bytes.size() > 0x7FFFFFFF) return {};
  int n = ::MultiByteToWideChar(936, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(std::size_t(n), L'\0');
  ::MultiByteToWideChar(936, 0, bytes.data(), int(bytes.size()), w.data(), n);
  return fromWide(w);
}

// `status` and `out` count only when `started` is true; otherwise `error` says why the tool did
// not start.
struct ToolRun {
  bool started = false;
  int status = -1;
  std::string out;  // standard output, then standard error
  std::string error;
};

// Runs a tool to its end, hidden, collecting what it prints. A tool that
// hangs is ended after `timeoutMs` and counts as failed.
ToolRun runTool(const std::vector<std::string>& argv, int timeoutMs = 30000) {
  ToolRun r;
  auto p = Process::start(argv, r.error, {.in = false, .out = true, .err = true});
  if (!p) return r;
  r.started = true;
  std::string err;
  // Both pipes are drained at the same time. A tool that fills one while only the other is read
  // would block, and neither loop would end. `err` belongs to this thread until it is joined.
  std::thread errReader([&] {
    std::uint8_t buf[4096];
    while (std::size_t n = p->readErr(buf, sizeof buf)) err.append(reinterpret_cast<char*>(buf), n);
  });
  // The reads end when the tool exits; the watchdog ends one that does not.
  std::thread killer([&] {
    // -2 is taken as time run out with the tool still running; ending it is what lets the blocked
    // reads finish.
    if (p->waitFor(timeoutMs) == -2) p->kill();
  });
  std::uint8_t buf[4096];
  while (std::size_t n = p->readOut(buf, sizeof buf)) r.out.append(reinterpret_cast<char*>(buf), n);
  errReader.join();
  r.status = p->wait();
  // The watchdog uses `p` and `timeoutMs` by reference, so it has to end before this function
  // returns. Once the tool has exited its wait is over too, and the join costs no extra time.
  killer.join();
  r.out += err;
  return r;
}

class WindowsSystemOps final : public SystemOps {
 public:
  explicit WindowsSystemOps(SystemSettings s) : settings_(std::move(s)) {
    // From here on the folder is not empty, which `tool` relies on: with an empty one it would
    // build `\netsh.exe`, a path at the root of the current drive.
    if (settings_.toolDir.empty()) settings_.toolDir = systemDir();
  }

  std::string executablePath() override { return moduleFileName(nullptr); }
  int processId() override { return int(::GetCurrentProcessId()); }
  bool elevated() override { return selfElevated(); }

  bool randomBytes(std::uint8_t* out, std::size_t n) override {
    while (n > 0) {
      // The call takes a 32-bit length, so large requests go in pieces of at most 256 MiB: 600 MiB
      // becomes 256, 256 and 88. A failure midway returns false with the earlier pieces already
      // written.
      ULONG chunk = ULONG(n > 0x10000000 ? 0x10000000 : n);
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
      out += chunk;
      n -= chunk;
    }
    return true;
  }

  int cleanupStaleSiblings() override {
    ToolRun list = runTool({tool("tasklist.exe"), "/fi", "imagename eq " + settings_.hostImage, "/fo", "csv", "/nh"});
    if (!list.started || list.status != 0) return 0;
    DWORD own = 0;
    // Without our own session number a leftover copy cannot be told from one in another user's
    // session, so nothing is ended.
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &own)) return 0;
    int count = 0;
    for (std::int64_t pid : staleSiblings(parseTasklistCsv(list.out), ::GetCurrentProcessId(), own)) {
      ToolRun kill = runTool({tool("taskkill.exe"), "/f", "/pid", std::to_string(pid)});
      if (kill.started && kill.status == 0) {
        logf("清理同会话残留实例 pid={}（会话 {}）", pid, own);
        count++;
      }
    }
    return count;
  }

  bool ensureFirewallRules() override {
    std::string exe = executablePath();
    if (exe.empty()) {
      logf("防火墙：取自身路径失败，跳过放行规则：{}", omb::win::errorText(::GetLastError()));
      return false;
    }
    bool allOk = true;
    // Each protocol has its own rule, `Ombervale-UDP` and `Ombervale-TCP`. A failure on the first
    // does not stop the second from being tried; the result is true only when both were found or
    // added.
    for (const char* proto : {"UDP", "TCP"}) {
      std::string name = std::string("Ombervale-") + proto;
      if (hasFirewallRule(name)) continue;
      std::vector<std::string> argv{tool("netsh.exe")};
      for (auto& a : firewallAddArgs(name, exe, proto)) argv.push_back(a);
      ToolRun add = runTool(argv);
      if (!add.started || add.status != 0) {
        std::string why = !add.started ? add.error : "exit status " + std::to_string(add.status);
        logf("防火墙：添加 {} 入站放行失败（可能未提权）：{} {}", proto, why,
             trimSpace(decodeANSI(add.out, fromConsoleCodePage)));
        allOk = false;
      } else {
        logf("防火墙：已放行 {} 入站 program={}", proto, exe);
      }
    }
    return allOk;
  }

  void launchRestart(const std::string& path, bool hidden) override {
    std::wstring line = toWide(restartCommandLine(tool("cmd.exe"), path, hidden));
    (void)startDetached(line);
  }

  Result<void> startUpdater(const std::vector<std::string>& argv) override {
    // These are separate arguments, so the usual quoting applies here, unlike the ready-made line
    // of `launchRestart`. A list that cannot be quoted is reported before anything starts.
    auto line = omb::win::commandLine(argv);
    if (!line) return Error{line.error().message};
    if (DWORD code = startDetached(toWide(*line)); code != 0) return Error{omb::win::errorText(code)};
    return {};
  }

  void exitProcess(int status) override {
    // `ExitProcess` does not go through the C runtime's normal exit, so buffered output is written
    // out first.
    std::fflush(nullptr);
    ::ExitProcess(UINT(status));
  }

  int liveThreads() override {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop. The fallback is 1 because the calling thread at least exists.
    UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap.valid()) return 1;
    THREADENTRY32 te{};
    // `Thread32First` fails unless the structure's size is filled in beforehand.
    te.dwSize = sizeof te;
    int n = 0;
    DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snap.get(), &te); more; more = ::Thread32Next(snap.get(), &te))
      if (te.th32OwnerProcessID == self) n++;
    return n > 0 ? n : 1;
  }

  // The commit charge: the private memory the process holds, heaps
  // included.
  double heapMiB() override {
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return double(pmc.PagefileUsage) / (1024.0 * 1024.0);
  }

  std::string stackDump() override {
    void* frames[62];
    USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    if (n == 0) return "（调用栈抓取失败）";
    std::ostringstream out;
    out << "当前线程调用栈：";
    for (USHORT i = 0; i < n; i++) {
      HMODULE m = nullptr;
      std::string mod = "?";
      // The offset from the module's base stays the same wherever the module is loaded:
      // 0x7FF612341234 in a module at 0x7FF612340000 prints `+0x1234`. An address in no module
      // prints `?` without an offset. The reference count is left alone, so there is no handle to
      // release.
      if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &m)) {
        mod = moduleFileName(m);
        // With no separator `find_last_of` gives `npos`, and `npos + 1` wraps to 0, which keeps
        // the whole name.
        mod = mod.substr(mod.find_last_of("\\/") + 1);
      }
      char line[64];
      std::snprintf(line, sizeof line, "+0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                    reinterpret_cast<std::uintptr_t>(m)));
      out << "\n  " << mod << (m ? line : "");
    }
    return out.str();
  }

  bool isRegularFile(const std::string& path) override {
    DWORD a = ::GetFileAttributesW(toWide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

  std::string osName() override { return "Windows"; }

 private:
  std::string tool(const char* name) const { return settings_.toolDir + "\\" + name; }

  // The rule exists when netsh succeeds and names it; a rule of that name
  // for another program counts too.
  bool hasFirewallRule(const std::string& name) {
    std::vector<std::string> argv{tool("netsh.exe")};
    for (auto& a : firewallShowArgs(name)) argv.push_back(a);
    ToolRun r = runTool(argv);
    return r.started && r.status == 0 && decodeANSI(r.out, fromConsoleCodePage).find(name) != std::string::npos;
  }

  // Starts a program that outlives us: hidden, no console, nothing
  // inherited. 0 or the error code.
  static DWORD startDetached(std::wstring line) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // `CreateProcessW` may write into the command line, so `line` is our own mutable copy. With no
    // application name given, the program is read from the start of the line, so a path with
    // spaces must arrive quoted.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                          nullptr, nullptr, &si, &pi))
      return ::GetLastError();
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Closing the two handles gives up our references only; the child runs on.
    return 0;
  }

  SystemSettings settings_;
};

}  // namespace

std::unique_ptr<SystemOps> makeSystemOps(SystemSettings settings) {
  return std::make_unique<WindowsSystemOps>(std::move(settings));
}

}  // namespace omb::host::win32
