// The child the session tests start. What it does depends on the name it
// was copied under (standing in for the system's tasklist, taskkill and
// netsh) or else on its first argument:
//   cat                copies standard input to standard output
//   fail CODE TEXT     writes TEXT to standard error, exits with CODE
//   hang               never ends by itself
//   argv ARGS...       writes each argument as this process received it,
//                      each followed by a NUL byte
//   crash              faults with the host's crash report installed
//   lock SID           takes the session's single-instance lock: exit 1 when
//                      it got it, 0 when refused and the running one was
//                      woken, 2 when refused and nobody answered
//   -autostart ...     (as the restart helper starts it) writes its
//                      arguments to the file named by OMB_RESTART_MARK
#include <windows.h>
#include <shellapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/session_windows.h"

namespace {

using omb::win::fromWide;

std::vector<std::string> arguments() {
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fromWide(w[i]));
  ::LocalFree(w);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(h, s.data(), DWORD(s.size()), &n, nullptr);
}

std::string imageName() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string p = fromWide(std::wstring_view(buf, n));
  std::string base = p.substr(p.find_last_of("\\/") + 1);
  for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

// tasklist /fi "imagename eq X" /fo csv /nh: the rows of OMB_FAKE_TASKS
// ("pid:session,pid:session"), in the order given.
int fakeTasklist(const std::vector<std::string>& a) {
  if (a.size() != 6 || a[1] != "/fi" || a[2].rfind("imagename eq ", 0) != 0 || a[3] != "/fo" || a[4] != "csv" ||
      a[5] != "/nh")
    return 3;
  std::string image = a[2].substr(13);
  std::string rows = env("OMB_FAKE_TASKS");
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t at = 0;
  while (at < rows.size()) {
    std::size_t comma = rows.find(',', at);
    std::string item = rows.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? rows.size() : comma + 1;
    std::size_t colon = item.find(':');
    put(out, "\"" + image + "\",\"" + item.substr(0, colon) + "\",\"Console\",\"" + item.substr(colon + 1) +
                 "\",\"10,240 K\"\r\n");
  }
  return 0;
}

// taskkill /f /pid N
int fakeTaskkill(const std::vector<std::string>& a) {
  if (a.size() != 4 || a[1] != "/f" || a[2] != "/pid") return 3;
  HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(std::strtoul(a[3].c_str(), nullptr, 10)));
  if (!p) return 128;
  BOOL ok = ::TerminateProcess(p, 1);
  ::CloseHandle(p);
  return ok ? 0 : 1;
}

// netsh advfirewall firewall show|add rule name=...: the UDP rule exists,
// the TCP one does not, and adding needs rights this run lacks. Answers in
// code page 936, as netsh writes them on a Chinese system. Each call is
// appended to OMB_FAKE_NETSH_LOG.
int fakeNetsh(const std::vector<std::string>& a) {
  std::string line;
  for (std::size_t i = 1; i < a.size(); i++) line += (i > 1 ? "|" : "") + a[i];
  if (std::string log = env("OMB_FAKE_NETSH_LOG"); !log.empty()) std::ofstream(std::filesystem::path(omb::win::toWide(log)), std::ios::app | std::ios::binary) << line << "\n";
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (a.size() == 6 && a[3] == "show") {
    if (a[5] == "name=Ombervale-UDP") {
      // "\r\n规则名称:  Ombervale-UDP\r\n----\r\n启用: 是\r\n"
      put(out, "\r\n\xB9\xE6\xD4\xF2\xC3\xFB\xB3\xC6:  Ombervale-UDP\r\n----\r\n\xC6\xF4\xD3\xC3: \xCA\xC7\r\n");
      return 0;
    }
    // "没有与指定标准相匹配的规则。"
    put(out, "\xC3\xBB\xD3\xD0\xD3\xEB\xD6\xB8\xB6\xA8\xB1\xEA\xD7\xBC\xCF\xE0\xC6\xA5\xC5\xE4\xB5\xC4\xB9\xE6\xD4\xF2\xA1\xA3\r\n");
    return 1;
  }
  // "请求的操作需要提升。"
  put(out, "\xC7\xEB\xC7\xF3\xB5\xC4\xB2\xD9\xD7\xF7\xD0\xE8\xD2\xAA\xCC\xE1\xC9\xFD\xA1\xA3\r\n\r\n");
  return 1;
}

int copyInToOut() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE), out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD done = 0;
    while (done < n) {
      DWORD w = 0;
      if (!::WriteFile(out, buf + done, n - done, &w, nullptr)) return 4;
      done += w;
    }
  }
  return 0;
}

int lockSession(const std::string& sid) {
  auto lock = omb::host::win32::makeInstanceLock();
  std::string err;
  if (lock->acquire(sid, &err)) return 1;
  return lock->wakeRunning(sid) ? 0 : 2;
}

}  // namespace

int main() {
  std::vector<std::string> a = arguments();
  std::string image = imageName();
  if (image == "tasklist.exe") return fakeTasklist(a);
  if (image == "taskkill.exe") return fakeTaskkill(a);
  if (image == "netsh.exe") return fakeNetsh(a);
  if (a.size() < 2) return 3;
  const std::string& mode = a[1];
  if (mode == "cat") return copyInToOut();
  if (mode == "fail" && a.size() == 4) {
    put(::GetStdHandle(STD_ERROR_HANDLE), a[3]);
    return std::atoi(a[2].c_str());
  }
  if (mode == "hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "argv") {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    for (std::size_t i = 2; i < a.size(); i++) put(out, a[i] + std::string(1, '\0'));
    return 0;
  }
  if (mode == "lock" && a.size() == 3) return lockSession(a[2]);
  if (mode == "crash") {
    omb::host::win32::installCrashReport();
    volatile int* nowhere = nullptr;
    return *nowhere;
  }
  if (mode == "-autostart") {
    std::ofstream mark(std::filesystem::path(omb::win::toWide(env("OMB_RESTART_MARK"))), std::ios::binary);
    for (std::size_t i = 1; i < a.size(); i++) mark << a[i] << "\n";
    return 0;
  }
  return 3;
}
