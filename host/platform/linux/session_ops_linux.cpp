// Session identity and state from logind's state files and the X server.
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/text.h"
#include "host/platform/linux/session_linux.h"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace omb::host::linux_impl {
namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both come back as an empty string, so callers test for empty
// only.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each line is split at its first `=`, so a value may itself contain `=`; a key that occurs twice
// keeps its last value. `*ok` tells a file that could not be opened from one that merely holds no
// pairs, since both return an empty map.
std::map<std::string, std::string> readKeyValues(const fs::path& p, bool* ok) {
  std::map<std::string, std::string> kv;
  std::ifstream in(p);
  *ok = bool(in);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Session ids end up in file names: keep them to a safe alphabet.
std::string safeKey(std::string_view s) {
  // Other characters are dropped, not replaced: "a/b" becomes "ab". `sessionActive` depends on
  // this, comparing the result with its input to detect an unusable id.
  std::string out;
  for (char c : s)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-')
      out.push_back(c);
  return out;
}

// ":0" gives "0" and "localhost:10.0" gives "10": the text after the last colon, cut at the screen
// number's dot. Without a colon the result is empty.
std::string displayNumber(std::string_view d) {
  auto colon = d.rfind(':');
  if (colon == std::string_view::npos) return "";
  d.remove_prefix(colon + 1);
  d = d.substr(0, d.find('.'));
  return safeKey(d);
}

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // The fields of `pw` point into `buf`, so the name is copied into the returned string before the
  // buffer goes. An unknown user, or a record too big for the buffer, gives an empty name.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return "";
}

class LinuxSessionOps final : public SessionOps {
 public:
  explicit LinuxSessionOps(SessionPaths p) : paths_(std::move(p)) {}

  SessionIdentity currentSession() override {
    SessionIdentity s;
    std::string over(trimSpace(env("ZEPHRANE_SESSION_ID")));
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(over.data(), over.data() + over.size(), n);
    // The override counts only if the whole text is a decimal number of at most 32 bits. "12a"
    // stops the parse early and falls through to the environment; "007" is accepted and normalised
    // to "7".
    if (!over.empty() && ec == std::errc() && ptr == over.data() + over.size() && n <= 0xFFFFFFFFull) {
      s.sid = std::to_string(n);
    } else {
      // The variables are put back into NAME=value form so that this process gets its key by the
      // same rules `sessionKeyFromEnv` applies to another process's environment.
      std::vector<std::string> e;
      for (const char* k : {"XDG_SESSION_ID", "DISPLAY"}) {
        std::string v = env(k);
        if (!v.empty()) e.push_back(std::string(k) + "=" + v);
      }
      s.sid = sessionKeyFromEnv(e);
    }
    std::string name(trimSpace(env("ZEPHRANE_SESSION_NAME")));
    // The label falls back from the override to the display, then to a text built from the session
    // id, so it is never empty.
    if (name.empty()) name = env("DISPLAY");
    if (name.empty()) name = s.sid == "1" ? "Console" : "会话 " + s.sid;
    s.name = name;
    s.user = userName(getuid());
    return s;
  }

  std::optional<std::vector<SessionRecord>> enumerateSessions() override {
    std::error_code ec;
    fs::directory_iterator it(paths_.logindDir, ec);
    // A folder that cannot be opened gives nullopt, meaning unknown; a readable but empty one
    // gives an empty list.
    if (ec) return std::nullopt;
    std::vector<SessionRecord> out;
    for (const auto& entry : it) {
      if (!entry.is_regular_file(ec)) continue;
      bool ok = false;
      auto kv = readKeyValues(entry.path(), &ok);
      // A session can end between listing and reading its file, so one that no longer opens is
      // skipped, as is one without a user name.
      if (!ok || kv["NAME"].empty()) continue;
      SessionRecord r;
      r.sid = entry.path().filename().string();
      r.user = kv["NAME"];
      r.name = !kv["DISPLAY"].empty() ? kv["DISPLAY"] : !kv["TTY"].empty() ? kv["TTY"] : kv["TYPE"];
      const std::string& st = kv["STATE"];
      // logind's "online" means logged in but not in the foreground, hence "disconnected". Further
      // states such as "closing" become "other".
      r.state = st == "active" ? "active" : st == "online" ? "disconnected" : "other";
      out.push_back(std::move(r));
    }
    return out;
  }

  std::optional<bool> sessionActive(const std::string& sid) override {
    std::string key = safeKey(sid);
    // The id becomes part of a path below, so one that `safeKey` would alter is refused instead of
    // being looked up under a different name.
    if (key.empty() || key != sid) return std::nullopt;
    bool ok = false;
    auto kv = readKeyValues(fs::path(paths_.logindDir) / key, &ok);
    if (!ok) return std::nullopt;
    // ACTIVE decides when present and STATE is only the fallback. With neither, the answer stays
    // unknown, not false.
    if (kv.count("ACTIVE")) return kv["ACTIVE"] == "1";
    if (kv.count("STATE")) return kv["STATE"] == "active";
    return std::nullopt;
  }

  // The X server's screen saver being on is taken as locked. Without a display, the extension or a
  // successful query the answer is false. Each call opens its own connection and closes it again.
  bool desktopLocked() override {
    std::string d = env("DISPLAY");
    if (d.empty()) return false;
    Display* dpy = XOpenDisplay(d.c_str());
    if (!dpy) return false;
    bool locked = false;
    int evBase = 0, errBase = 0;
    if (XScreenSaverQueryExtension(dpy, &evBase, &errBase)) {
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) locked = info->state == ScreenSaverOn;
        XFree(info);
      }
    }
    XCloseDisplay(dpy);
    return locked;
  }

  std::string hostName() override {
    char buf[256] = {};
    // The last byte is kept out of the call and stays zero, so the text is terminated even if a
    // long name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  // A graphical session here goes away when its seat switches to another
  // session (or the display server stops), and comes back when switched to.
  SessionTexts texts() override {
    // The `{}` marks are left for the caller to fill: two in `degradedLog`, session then frame
    // rate, and one in `pausedLog`. Their number and order must survive an edit of the wording.
    return SessionTexts{
        .degradedLog = "会话 {} 已断开，按降级模式继续抓屏（≤{}fps，等待切回这个会话）",
        .degradedMsg = "会话已断开：画面低频刷新、仍可操作；切回这个会话后自动恢复",
        .pausedLog = "会话 {} 已断开，暂停推流（等待切回这个会话）",
        .pausedMsg = "远程桌面已断开，画面暂停；在这台电脑上切回这个会话后自动恢复",
        .lockedMsg = "这个桌面锁屏了：锁屏界面挡在前面，抓不到画面。请在这台电脑上输入密码解锁，画面会自动恢复。",
        .lockedLog = "抓屏持续失败：会话停在锁屏界面，控制端看不到画面",
        .unlockedLog = "已退出锁屏（桌面解锁），恢复推流",
    };
  }

 private:
  SessionPaths paths_;
};

}  // namespace

// The session id wins wherever it stands in the list, and a later duplicate replaces an earlier
// one. "DISPLAY=:1.0" alone gives "1"; adding "XDG_SESSION_ID=3" gives "3". The offsets 15 and 8
// are the lengths of the two prefixes.
std::string sessionKeyFromEnv(const std::vector<std::string>& environ) {
  std::string xdg, display;
  for (const auto& e : environ) {
    if (e.starts_with("XDG_SESSION_ID=")) xdg = safeKey(e.substr(15));
    else if (e.starts_with("DISPLAY=")) display = displayNumber(e.substr(8));
  }
  if (!xdg.empty()) return xdg;
  if (!display.empty()) return display;
  return "0";
}

std::unique_ptr<SessionOps> makeSessionOps(SessionPaths paths) {
  return std::make_unique<LinuxSessionOps>(std::move(paths));
}

}  // namespace omb::host::linux_impl
