// Session identity and state from the terminal-services API (WTS); the lock
// state from the input desktop.
#include <windows.h>
#include <wtsapi32.h>

#include <cstdlib>

#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/session_rules.h"
#include "host/platform/windows/session_texts_windows.h"
#include "host/platform/windows/session_windows.h"

namespace omb::host::win32 {
namespace {

using omb::win::fromWide;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One string of the session's information; empty when unknown.
std::string wtsString(DWORD sid, WTS_INFO_CLASS what) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sid, what, &buf, &bytes) || !buf) return {};
  // At most 256 UTF-16 units, and never past what was returned.
  std::size_t units = bytes / sizeof(wchar_t);
  std::wstring_view v(buf, units < 256 ? units : 256);
  v = v.substr(0, v.find(L'\0'));
  std::string out = fromWide(v);
  ::WTSFreeMemory(buf);
  return out;
}

std::optional<int> wtsConnectState(DWORD sid) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sid, WTSConnectState, &buf, &bytes) || !buf)
    return std::nullopt;
  std::optional<int> st;
  if (bytes >= sizeof(WTS_CONNECTSTATE_CLASS)) st = int(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buf));
  ::WTSFreeMemory(buf);
  return st;
}

class WindowsSessionOps final : public SessionOps {
 public:
  SessionIdentity currentSession() override {
    SessionIdentity s;
    DWORD own = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &own)) own = 0;
    DWORD sid = sessionIdOverride(env("ZEPHRANE_SESSION_ID")).value_or(own);
    s.sid = std::to_string(sid);
    s.name = sessionName(s.sid, env("ZEPHRANE_SESSION_NAME"), wtsString(sid, WTSWinStationName));
    s.user = sessionUser(wtsString(sid, WTSDomainName), wtsString(sid, WTSUserName));
    return s;
  }

  std::optional<std::vector<SessionRecord>> enumerateSessions() override {
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return std::nullopt;
    std::vector<SessionRecord> out;
    for (DWORD i = 0; i < count; i++) {
      const WTS_SESSION_INFOW& w = list[i];
      SessionRecord r;
      r.sid = std::to_string(w.SessionId);
      if (w.pWinStationName) {
        std::wstring_view n(w.pWinStationName);
        r.name = fromWide(n.substr(0, 256));
      }
      r.user = sessionUser(wtsString(w.SessionId, WTSDomainName), wtsString(w.SessionId, WTSUserName));
      r.state = connectStateName(int(w.State));
      out.push_back(std::move(r));
    }
    ::WTSFreeMemory(list);
    return out;
  }

  std::optional<bool> sessionActive(const std::string& sid) override {
    // An id that does not parse counts as session 0.
    auto st = wtsConnectState(sessionIdOverride(sid).value_or(0));
    if (!st) return std::nullopt;
    return connectStateActive(*st);
  }

  // The secure desktop (lock or sign-in screen) owns the input when neither
  // the input desktop can be opened nor a foreground window exists.
  bool desktopLocked() override {
    if (HDESK d = ::OpenInputDesktop(0, FALSE, 0x1FF)) {
      ::CloseDesktop(d);
      return false;
    }
    return ::GetForegroundWindow() == nullptr;
  }

  std::string hostName() override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buf, &n)) return "";
    return fromWide(std::wstring_view(buf, n));
  }

  SessionTexts texts() override { return windowsSessionTexts(); }
};

}  // namespace

std::unique_ptr<SessionOps> makeSessionOps() { return std::make_unique<WindowsSessionOps>(); }

}  // namespace omb::host::win32
