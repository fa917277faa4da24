/*
 * Derives the panel's and the tray's wording and colours from a snapshot, without keeping state or
 * changing anything. An empty viewer address means nobody is connected, and a positive embedded
 * port selects the built-in server's texts. The status and the tooltip test `online` before the
 * viewer, so an address still present while offline is not shown there as an active session.
 */
#include "host/tray/panel_texts.h"

#include <fmt/format.h>

#include "host/core/version.h"

namespace omb::host::tray {

bool hasViewer(const UiSnapshot& s) { return !s.viewerIP.empty(); }

std::string serverText(std::string_view url, bool embedded, bool firewallOpen) {
  if (embedded)
    return firewallOpen ? "内置 · 同网络直连（无需服务器）" : "内置 · 防火墙未放行，跨机器请以管理员运行";
  // At most one scheme is removed, then all trailing slashes; the result can be empty, which
  // `infoRows` shows as a dash.
  for (std::string_view scheme : {"https://", "http://"})
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string serverText(const UiSnapshot& s) { return serverText(s.serverURL, s.embeddedPort > 0, s.firewallOpen); }

std::string statusText(const UiSnapshot& s) {
  if (!s.online) return "正在连接服务器…";
  return hasViewer(s) ? "正在被控" : "就绪 · 等待连接";
}

Rgb statusColour(const UiSnapshot& s) { return s.online ? colour::online : colour::connecting; }

std::string codeText(std::string_view code) {
  // The placeholder has ten characters so that it passes through the same grouping as a real code.
  if (code.empty()) code = "----------";
  if (code.size() != 10) return std::string(code);
  // Groups of 4, 3 and 3: "1234567890" becomes "1234 567 890".
  return fmt::format("{} {} {}", code.substr(0, 4), code.substr(4, 3), code.substr(7, 3));
}

std::string screenText(int w, int h) {
  if (w <= 0 || h <= 0) return "—";
  return fmt::format("{}×{}", w, h);
}

std::pair<std::string, Rgb> viewerLine(const UiSnapshot& s) {
  if (hasViewer(s)) return {"控制端 " + s.viewerIP + " 已接入", colour::accent};
  return {"把这个码告诉对方，在控制端输入即可连接", colour::muted};
}

std::string rightsText(bool elevated) {
  return elevated ? "管理员权限" : "普通权限（操作管理员窗口需以管理员运行）";
}

std::vector<std::pair<std::string, std::string>> infoRows(const UiSnapshot& s) {
  std::string server = serverText(s);
  return {
      {"服务器", server.empty() ? "—" : server},
      {"接收目录", s.sharedDir.empty() ? "—" : s.sharedDir},
      {"权限", rightsText(s.elevated)},
  };
}

std::string logLineText(std::string_view line) {
  // The limit counts bytes, not characters. With three-byte characters, byte 52 falls inside the
  // 18th, so the cut steps back to 51 and 17 characters remain.
  constexpr std::size_t kMax = 52;
  if (line.size() <= kMax) return std::string(line);
  // Never split a UTF-8 sequence: step back over continuation bytes.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
  return std::string(line.substr(0, cut)) + "…";
}

std::vector<std::string> logCardLines(const std::vector<std::string>& tail) {
  if (tail.empty()) return {"（暂无日志）"};
  // The test keeps the unsigned subtraction from wrapping on short lists; with 6 lines, output
  // starts at index 2.
  std::size_t from = tail.size() > 4 ? tail.size() - 4 : 0;
  std::vector<std::string> out;
  for (std::size_t i = from; i < tail.size(); i++) out.push_back(logLineText(tail[i]));
  return out;
}

std::string tooltipText(const UiSnapshot& s) {
  std::string t = fmt::format("泽帆 v{}", kVersion);
  if (!s.online) return t + " · 未连接";
  if (hasViewer(s)) return t + " · 被控中 " + s.viewerIP;
  return t + " · 在线";
}

}  // namespace omb::host::tray
