#include "host/platform/windows/process_info_windows.h"

#include <vector>

#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/session_rules.h"

namespace omb::host::win32 {

using omb::win::UniqueHandle;

TokenFacts tokenInfo(HANDLE token) {
  TokenFacts f;
  TOKEN_ELEVATION elev{};
  DWORD len = 0;
  f.elevated = ::GetTokenInformation(token, TokenElevation, &elev, sizeof elev, &len) && elev.TokenIsElevated != 0;
  len = 0;
  ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &len);
  if (len < sizeof(TOKEN_MANDATORY_LABEL)) return f;
  std::vector<unsigned char> buf(len);
  if (!::GetTokenInformation(token, TokenIntegrityLevel, buf.data(), len, &len)) return f;
  f.ok = true;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data())->Label.Sid;
  if (!sid || !::IsValidSid(sid)) return f;
  int count = *::GetSidSubAuthorityCount(sid);
  if (count < 1 || count > 15) return f;
  std::uint32_t subs[15];
  for (int i = 0; i < count; i++) subs[i] = *::GetSidSubAuthority(sid, DWORD(i));
  f.rid = labelRid(subs, count);
  return f;
}

ProcessFacts processInfo(DWORD pid) {
  ProcessFacts f;
  if (pid == 0) return f;
  UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc.valid()) return f;
  wchar_t path[520];
  DWORD n = 520;
  if (::QueryFullProcessImageNameW(proc.get(), 0, path, &n)) {
    std::wstring_view p(path, n);
    std::size_t slash = p.find_last_of(L"\\/");
    f.image = omb::win::fromWide(slash == std::wstring_view::npos ? p : p.substr(slash + 1));
  }
  UniqueHandle token;
  if (::OpenProcessToken(proc.get(), TOKEN_QUERY, token.out())) {
    TokenFacts t = tokenInfo(token.get());
    f.elevated = t.elevated;
    f.rid = t.rid;
  }
  return f;
}

std::string windowProcInfo(HWND window) {
  if (!window) return "无";
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  wchar_t title[129] = {};
  int n = ::GetWindowTextW(window, title, 129);
  ProcessFacts f = processInfo(pid);
  return windowProcText(f.image, pid, f.elevated, f.rid, omb::win::fromWide(std::wstring_view(title, n > 0 ? n : 0)));
}

std::string foregroundProcInfo() { return windowProcInfo(::GetForegroundWindow()); }

bool selfElevated() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  return tokenInfo(token.get()).elevated;
}

}  // namespace omb::host::win32
