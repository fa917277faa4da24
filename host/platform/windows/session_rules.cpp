#include "host/platform/windows/session_rules.h"

#include <charconv>

#include "common/text.h"

namespace omb::host::win32 {
namespace {

// Winerror values, spelled out: this file has no system headers.
constexpr unsigned long kErrorAccessDenied = 5;
constexpr unsigned long kErrorAlreadyExists = 183;

bool parseDecimal(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

MutexOutcome mutexOutcome(bool gotHandle, unsigned long lastError) {
  if (lastError == kErrorAlreadyExists) return gotHandle ? MutexOutcome::heldElsewhere : MutexOutcome::failed;
  // Access denied comes without a handle when the mutex exists but belongs
  // to an instance whose rights we lack (an elevated one): the session is
  // taken all the same.
  if (lastError == kErrorAccessDenied) return MutexOutcome::heldElsewhere;
  return gotHandle ? MutexOutcome::acquired : MutexOutcome::failed;
}

std::optional<std::uint32_t> sessionIdOverride(std::string_view env) {
  std::string_view t = trimSpace(env);
  std::int64_t n = 0;
  if (t.empty() || t.front() == '-' || !parseDecimal(t, &n) || n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
  return std::uint32_t(n);
}

std::string sessionName(std::string_view sid, std::string_view overrideName, std::string_view winStation) {
  std::string_view o = trimSpace(overrideName);
  if (!o.empty()) return std::string(o);
  if (!winStation.empty()) return std::string(winStation);
  if (sid == "1") return "Console";
  return "会话 " + std::string(sid);
}

std::string sessionUser(std::string_view domain, std::string_view user) {
  if (!domain.empty() && !user.empty()) return std::string(domain) + "\\" + std::string(user);
  return std::string(user);
}

std::string connectStateName(int state) {
  switch (state) {
    case 0: return "active";
    case 1: return "connected";
    case 4: return "disconnected";
    case 5: return "idle";
    default: return "other";
  }
}

bool connectStateActive(int state) { return state == 0 || state == 1; }

std::string decodeANSI(std::string_view bytes, const CodePageConverter& convert) {
  while (!bytes.empty() && (bytes.back() == '\0' || bytes.back() == '\r' || bytes.back() == '\n' || bytes.back() == ' '))
    bytes.remove_suffix(1);
  if (bytes.empty()) return {};
  std::string text = convert ? convert(bytes) : std::string();
  if (text.empty()) text = std::string(bytes);
  std::size_t b = text.find_first_not_of('\0');
  if (b == std::string::npos) return {};
  std::size_t e = text.find_last_not_of('\0');
  return text.substr(b, e - b + 1);
}

std::vector<TaskRow> parseTasklistCsv(std::string_view out) {
  std::vector<TaskRow> rows;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::string_view line = trimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
      std::size_t sep = line.find("\",\"", at);
      fields.push_back(line.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
      if (sep == std::string_view::npos) break;
      at = sep + 3;
    }
    if (fields.size() <= 3) continue;
    TaskRow r;
    if (!parseDecimal(stripQuotes(fields[1]), &r.pid) || !parseDecimal(stripQuotes(fields[3]), &r.session)) continue;
    rows.push_back(r);
  }
  return rows;
}

std::vector<std::int64_t> staleSiblings(const std::vector<TaskRow>& rows, std::int64_t ownPid,
                                        std::int64_t ownSession) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows)
    if (r.pid > 0 && r.pid != ownPid && r.session == ownSession) out.push_back(r.pid);
  return out;
}

std::vector<std::string> firewallShowArgs(const std::string& rule) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + rule};
}

std::vector<std::string> firewallAddArgs(const std::string& rule, const std::string& program,
                                         const std::string& protocol) {
  return {"advfirewall", "firewall",          "add",          "rule",         "name=" + rule, "dir=in",
          "action=allow", "program=" + program, "protocol=" + protocol, "profile=any", "enable=yes"};
}

std::string restartCommandLine(const std::string& cmdExe, const std::string& path, bool hidden) {
  // A host started hidden (as a service) comes back hidden.
  std::string inner = "ping -n 3 127.0.0.1 >nul & start \"\" \"" + path + "\" -autostart";
  if (hidden) inner += " -hidden";
  return "\"" + cmdExe + "\" /s /c \"" + inner + "\"";
}

std::string integrityLabel(std::uint32_t rid) {
  if (rid == 0) return "未知";
  if (rid < 0x2000) return "低";
  if (rid < 0x2100) return "中";
  if (rid < 0x3000) return "中+";
  if (rid < 0x4000) return "高（管理员）";
  return "系统";
}

std::uint32_t labelRid(const std::uint32_t* subAuthorities, int count) {
  if (!subAuthorities || count < 1 || count > 15) return 0;
  return subAuthorities[count - 1];
}

std::string shortTitle(std::string_view utf8) {
  // Count characters, not bytes: a cut inside a character would leave
  // broken UTF-8 in the log.
  std::size_t chars = 0, cut = std::string_view::npos;
  for (std::size_t i = 0; i < utf8.size(); i++) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (chars == 40) cut = i;
    chars++;
  }
  if (chars <= 40) return std::string(utf8);
  return std::string(utf8.substr(0, cut)) + "…";
}

std::string windowProcText(std::string_view image, std::uint32_t pid, bool elevated, std::uint32_t rid,
                           std::string_view title) {
  char hex[16];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, rid, 16);
  (void)ec;
  return std::string(image) + " pid=" + std::to_string(pid) + " 提升=" + (elevated ? "true" : "false") +
         " 完整性=" + integrityLabel(rid) + "(0x" + std::string(hex, end) + ") 标题=" + quoteText(shortTitle(title));
}

}  // namespace omb::host::win32
