/*
 * Describes a window in one line by going from the window to its process id, then to the process
 * and its access token, and adding the window title. A step that fails leaves the default values
 * in `ProcessInfo`, so a description is still produced with an empty image name or an integrity of
 * 0.
 */
#include "host/platform/windows/window_description.h"

#include <fmt/format.h>

#include <memory>

#include "common/text.h"

namespace omb::host::win32 {
namespace {

// Closes handles on each of the early returns in `processInfo`; unique_ptr skips the call for a
// null handle.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string utf8(const wchar_t* w, int n) {
  if (n <= 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(std::size_t(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  return s;
}

struct ProcessInfo {
  std::string image;
  bool elevated = false;
  std::uint32_t rid = 0;
};

ProcessInfo processInfo(DWORD pid) {
  ProcessInfo info;
  if (pid == 0) return info;
  // The limited query right is enough for the image name and is granted for more processes than
  // the full one, elevated ones among them.
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return info;
  wchar_t path[520];
  DWORD n = 520;
  if (QueryFullProcessImageNameW(proc.get(), 0, path, &n)) {
    std::wstring full(path, n);
    auto slash = full.find_last_of(L"\\/");
    std::wstring base = slash == std::wstring::npos ? full : full.substr(slash + 1);
    info.image = utf8(base.data(), int(base.size()));
  }
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(proc.get(), TOKEN_QUERY, &rawToken)) return info;
  Handle token(rawToken);
  TOKEN_ELEVATION el{};
  DWORD got = 0;
  if (GetTokenInformation(token.get(), TokenElevation, &el, sizeof el, &got)) info.elevated = el.TokenIsElevated != 0;
  DWORD size = 0;
  // This call is meant to fail: it only reports the buffer size, which varies because the SID is
  // stored behind the label.
  GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) return info;
  auto buf = std::make_unique<std::uint8_t[]>(size);
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buf.get(), size, &size)) return info;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.get())->Label.Sid;
  UCHAR count = *GetSidSubAuthorityCount(sid);
  // The integrity level is the SID's last sub-authority. The range check keeps `count - 1` valid;
  // a SID holds at most 15.
  if (count >= 1 && count <= 15) info.rid = *GetSidSubAuthority(sid, count - 1);
  return info;
}

}  // namespace

const char* integrityLabel(std::uint32_t rid) {
  // Zero is also what `processInfo` leaves when the level could not be read.
  if (rid == 0) return "未知";
  // Each test is an exclusive upper bound, so the order must stay ascending: 0x2000 is "中", 0x2100
  // is "中+".
  if (rid < 0x2000) return "低";
  if (rid < 0x2100) return "中";
  if (rid < 0x3000) return "中+";
  if (rid < 0x4000) return "高（管理员）";
  return "系统";
}

std::string windowProcInfo(HWND window) {
  if (!window) return "无";
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t title[129];
  int n = GetWindowTextW(window, title, 129);
  std::string t;
  if (n > 40) {
    // If unit 39 is a high surrogate, its other half is unit 40 and would be cut off, so only 39
    // units are kept.
    int cut = IS_HIGH_SURROGATE(title[39]) ? 39 : 40;  // never half a character
    t = utf8(title, cut) + "…";
  } else {
    t = utf8(title, n);
  }
  ProcessInfo p = processInfo(pid);
  return fmt::format("{} pid={} 提升={} 完整性={}(0x{:x}) 标题={}", p.image, pid, p.elevated ? "true" : "false",
                     integrityLabel(p.rid), p.rid, quoteText(t));
}

std::string foregroundProcInfo() { return windowProcInfo(GetForegroundWindow()); }

}  // namespace omb::host::win32
