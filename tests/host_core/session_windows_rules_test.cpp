// The Windows session back end's rules that need no system: mutex answers,
// session identity texts, console output of netsh, tasklist's CSV, the
// restart command line and the token descriptions.
#include "host/platform/windows/session_rules.h"

#include <iconv.h>

#include <gtest/gtest.h>

namespace omb::host::win32 {
namespace {

// The real code-page conversion of this machine, standing in for
// MultiByteToWideChar(936).
std::string fromGbk(std::string_view in) {
  // iconv_open takes the target encoding first, so this converts from CP936 to UTF-8. Failure
  // comes back as iconv_t(-1), not as null.
  iconv_t cd = iconv_open("UTF-8", "CP936");
  if (cd == iconv_t(-1)) return {};
  // A two-byte CP936 character needs at most three UTF-8 bytes, so three output bytes for each
  // input byte leave room to convert in one call.
  std::string out(in.size() * 3 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  // An empty string is the failure signal. The "unconvertible kept" case below depends on it, and
  // half-written output must not pass for a result.
  if (rc == std::size_t(-1)) return {};
  // iconv lowers dstLeft by what it wrote. The six bytes of gbkOk get a buffer of 22, fill 9 and
  // leave 13, so the text is cut to 9.
  out.resize(out.size() - dstLeft);
  return out;
}

// The handle and the error code are judged together: with a handle, code 0 means acquired and the
// other codes tried mean held elsewhere. Without one, only 5 (access denied) counts as held, so a
// genuine failure is not mistaken for a running instance.
TEST(WindowsSessionRules, MutexAnswers) {
  struct Case {
    bool handle;
    unsigned long err;
    MutexOutcome want;
  } cases[] = {
      {true, 0, MutexOutcome::acquired},
      {true, 183, MutexOutcome::heldElsewhere},  // ERROR_ALREADY_EXISTS
      {true, 5, MutexOutcome::heldElsewhere},
      // An elevated instance's mutex refuses us without a handle: taken.
      {false, 5, MutexOutcome::heldElsewhere},
      {false, 87, MutexOutcome::failed},
      {false, 0, MutexOutcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handle << " " << c.err);
    EXPECT_EQ(mutexOutcome(c.handle, c.err), c.want);
  }
}

// An override must be a whole decimal number that fits 32 bits, with blanks allowed around it but
// not inside. 4294967295 is the largest accepted; one more gives nullopt instead of wrapping to 0.
TEST(WindowsSessionRules, IdentityTexts) {
  EXPECT_EQ(sessionIdOverride(" 7 \n"), 7u);
  EXPECT_EQ(sessionIdOverride("4294967295"), 4294967295u);
  for (const char* bad : {"", "  ", "4294967296", "-1", "+3", "3a", "0x10", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sessionIdOverride(bad), std::nullopt);
  }
  // The second argument wins once trimmed, then the third. With both blank, session 1 is called
  // "Console" and session 3 gets its number.
  EXPECT_EQ(sessionName("3", "  办公室 ", "RDP-Tcp#0"), "办公室");
  EXPECT_EQ(sessionName("3", "", "RDP-Tcp#0"), "RDP-Tcp#0");
  EXPECT_EQ(sessionName("1", "", ""), "Console");
  EXPECT_EQ(sessionName("3", " ", ""), "会话 3");
  // The backslash appears only when both parts are present, and an empty user gives an empty text,
  // not a bare "CORP\".
  EXPECT_EQ(sessionUser("CORP", "ann"), "CORP\\ann");
  EXPECT_EQ(sessionUser("", "ann"), "ann");
  EXPECT_EQ(sessionUser("CORP", ""), "");
  // Indexed by the numeric state, 0 to 7. Only 0 and 1 count as active, although 5 ("idle") also
  // has a name of its own.
  const char* names[] = {"active", "connected", "other", "other", "disconnected", "idle", "other", "other"};
  for (int s = 0; s < 8; s++) {
    EXPECT_EQ(connectStateName(s), names[s]) << s;
    EXPECT_EQ(connectStateActive(s), s <= 1) << s;
  }
}

TEST(WindowsSessionRules, DecodeANSI) {
  // "规则名称:" and "确定。" as netsh prints them on a Chinese system.
  const std::string gbkRule = "\xB9\xE6\xD4\xF2\xC3\xFB\xB3\xC6: Ombervale-UDP";
  const std::string gbkOk = "\xC8\xB7\xB6\xA8\xA1\xA3";
  // Inputs with NULs inside are built with an explicit length, since a plain literal would end at
  // its first NUL. Padding is cut from the end, but at the front only NULs go: the rule listing
  // keeps its leading line break. In the last case 0x20 cannot follow 0x81 in CP936, so fromGbk
  // returns nothing and the original bytes must survive.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"rule listing", "\r\n" + gbkRule + "\r\n\r\n", "\r\n规则名称: Ombervale-UDP"},
      {"trailing NUL CR LF space", gbkOk + std::string("\0\r\n \0", 5), "确定。"},
      {"nothing but padding", std::string("\0\r\n ", 4), ""},
      {"empty", "", ""},
      {"leading NULs", std::string("\0\0ok", 4), "ok"},
      // Not CP936 at all: the bytes are kept as they came.
      {"unconvertible kept", "\x81\x20x", "\x81\x20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeANSI(c.in, fromGbk), c.want);
  }
  // No converter at all: the same as a failed conversion.
  EXPECT_EQ(decodeANSI("ok\r\n", nullptr), "ok");
}

// The memory column holds a comma inside its quotes ("12,345 K"), so splitting at every comma
// would give too many fields.
TEST(WindowsSessionRules, TasklistRowsAndStaleSiblings) {
  const std::string out =
      "\"OmbervaleHost.exe\",\"4120\",\"Console\",\"1\",\"12,345 K\"\r\n"
      "\"OmbervaleHost.exe\",\"900\",\"Console\",\"1\",\"8,000 K\"\r\n"
      "  \"OmbervaleHost.exe\",\"5004\",\"RDP-Tcp#3\",\"3\",\"9,100 K\"  \r\n"
      "\"OmbervaleHost.exe\",\"0\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"OmbervaleHost.exe\",\"abc\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"short\",\"77\",\"1\"\r\n"
      "INFO: No tasks are running which match the specified criteria.\r\n";
  auto rows = parseTasklistCsv(out);
  // Of seven lines four remain: the non-numeric pid, the line with too few fields and the INFO
  // notice are skipped without an error. Pid 0 still parses and is left for staleSiblings to
  // exclude.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].pid, 4120);
  EXPECT_EQ(rows[0].session, 1);
  EXPECT_EQ(rows[2].pid, 5004);
  EXPECT_EQ(rows[2].session, 3);
  // Ours (900) and the one of session 3 stay, as does pid 0.
  EXPECT_EQ(staleSiblings(rows, 900, 1), std::vector<std::int64_t>{4120});
  EXPECT_TRUE(parseTasklistCsv("").empty());
}

// Each argument is its own element and carries no quotes, even where the program path contains
// spaces.
TEST(WindowsSessionRules, NetshArguments) {
  EXPECT_EQ(firewallShowArgs("Ombervale-UDP"),
            (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=Ombervale-UDP"}));
  EXPECT_EQ(firewallAddArgs("Ombervale-TCP", "C:\\Program Files\\Ombervale\\OmbervaleHost.exe", "TCP"),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Ombervale-TCP", "dir=in",
                                      "action=allow", "program=C:\\Program Files\\Ombervale\\OmbervaleHost.exe",
                                      "protocol=TCP", "profile=any", "enable=yes"}));
}

// With /s, cmd strips just the outermost quotes after /c, so those around the path survive and the
// "&" in "D:\a&b" does not split the command. The empty pair after start is the window title;
// without it the quoted path would be taken as the title. The ping only passes time before the new
// start.
TEST(WindowsSessionRules, RestartCommandLineQuotesThePathForCmd) {
  EXPECT_EQ(restartCommandLine("C:\\Windows\\system32\\cmd.exe", "C:\\Program Files\\Omb\\OmbervaleHost.exe", false),
            "\"C:\\Windows\\system32\\cmd.exe\" /s /c \"ping -n 3 127.0.0.1 >nul & start \"\" "
            "\"C:\\Program Files\\Omb\\OmbervaleHost.exe\" -autostart\"");
  EXPECT_EQ(restartCommandLine("cmd.exe", "D:\\a&b\\h.exe", true),
            "\"cmd.exe\" /s /c \"ping -n 3 127.0.0.1 >nul & start \"\" \"D:\\a&b\\h.exe\" -autostart -hidden\"");
}

// Each label covers a range from its lower bound up: 0x20FF is still "中" and 0x2100 is already
// "中+". Only 0 is unknown, and everything tried from 0x4000 up is "系统".
TEST(WindowsSessionRules, IntegrityAndWindowDescriptions) {
  struct Case {
    std::uint32_t rid;
    const char* label;
  } cases[] = {{0, "未知"},          {1, "低"},     {0x1000, "低"},   {0x1FFF, "低"},          {0x2000, "中"},
               {0x20FF, "中"},       {0x2100, "中+"}, {0x2FFF, "中+"}, {0x3000, "高（管理员）"}, {0x3FFF, "高（管理员）"},
               {0x4000, "系统"},     {0x5000, "系统"}};
  for (const auto& c : cases) EXPECT_EQ(integrityLabel(c.rid), c.label) << c.rid;

  // A SID has at most 15 sub-authorities. A count of 0 or 16, or a null array, yields 0, which
  // integrityLabel shows as unknown.
  std::uint32_t subs[15] = {};
  subs[0] = 0x3000;
  EXPECT_EQ(labelRid(subs, 1), 0x3000u);
  EXPECT_EQ(labelRid(subs, 0), 0u);
  EXPECT_EQ(labelRid(subs, 16), 0u);
  EXPECT_EQ(labelRid(nullptr, 1), 0u);

  // Exactly 40 characters pass unchanged; the ellipsis comes on top of the 40 kept, not in place
  // of one.
  std::string forty(40, 'a');
  EXPECT_EQ(shortTitle(forty), forty);
  EXPECT_EQ(shortTitle(forty + "b"), forty + "…");
  // Characters, not bytes: 41 Chinese characters keep 40 whole ones.
  std::string cn;
  for (int i = 0; i < 41; i++) cn += "翎";
  // Each of these characters takes three bytes in UTF-8, so the cut falls at byte 120. Cutting at
  // 40 bytes would split the fourteenth character.
  EXPECT_EQ(shortTitle(cn), cn.substr(0, 40 * 3) + "…");

  // Quotes inside the title are escaped so that the field's end stays clear, and the integrity
  // level follows its label in hex. An empty process name leaves the leading space in place.
  EXPECT_EQ(windowProcText("winlogon.exe", 612, true, 0x4000, "Say \"hi\""),
            "winlogon.exe pid=612 提升=true 完整性=系统(0x4000) 标题=\"Say \\\"hi\\\"\"");
  EXPECT_EQ(windowProcText("", 0, false, 0, ""), " pid=0 提升=false 完整性=未知(0x0) 标题=\"\"");
}

}  // namespace
}  // namespace omb::host::win32
