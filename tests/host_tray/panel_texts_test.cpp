// The panel's words and colours for each state, and the log ring behind
// its log card.
#include <gtest/gtest.h>

#include "common/ui_log_ring.h"
#include "host/tray/panel_texts.h"

namespace omb::host::tray {
namespace {

// Feeds hand-built values to the functions that produce the panel's strings and colours and
// compares whole results, so a changed word, mark or colour fails here. Most cases are table rows
// run through one loop; the snapshot functions read fields set just before the call. The last test
// drives UiLogRing by itself, without passing its lines on to logCardLines. The tests share no
// state, so their order does not matter.
TEST(PanelTexts, ServerText) {
  struct Case {
    const char* url;
    bool embedded, firewallOpen;
    const char* want;
  } cases[] = {
      {"https://relay.example.org/", false, true, "relay.example.org"},
      {"http://10.0.0.5:8090//", false, false, "10.0.0.5:8090"},
      {"relay.example.org:443", false, true, "relay.example.org:443"},
      {"ws://odd", false, true, "ws://odd"},
      {"", false, true, ""},
      {"http://127.0.0.1:47600", true, true, "内置 · 同网络直连（无需服务器）"},
      {"http://127.0.0.1:47600", true, false, "内置 · 防火墙未放行，跨机器请以管理员运行"},
  };
  // An embedded server ignores the address and lets the firewall flag choose the text. Otherwise
  // the flag has no effect: the second row has it false and still shows the bare host and port,
  // with both trailing slashes gone.
  for (const auto& c : cases) EXPECT_EQ(serverText(c.url, c.embedded, c.firewallOpen), c.want) << c.url;

  UiSnapshot s;
  // serverText returned an empty string for an empty address, so the dash for a missing value is
  // put in by infoRows.
  EXPECT_EQ(infoRows(s)[0].second, "—");
  EXPECT_EQ(infoRows(s)[1].second, "—");
  s.serverURL = "https://r.example/";
  s.sharedDir = "/home/u/Downloads/翎澈接收";
  s.elevated = true;
  auto rows = infoRows(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("服务器"), std::string("r.example")));
  EXPECT_EQ(rows[1], std::make_pair(std::string("接收目录"), s.sharedDir));
  EXPECT_EQ(rows[2], std::make_pair(std::string("权限"), std::string("管理员权限")));
  EXPECT_EQ(rightsText(false), "普通权限（操作管理员窗口需以管理员运行）");
}

TEST(PanelTexts, StateTextsAndColours) {
  struct Case {
    bool online;
    const char* viewer;
    const char* status;
    Rgb dot;
    const char* tooltip;
    const char* line;
    Rgb lineColour;
  } cases[] = {
      {false, "", "正在连接服务器…", colour::connecting, "泽帆 v0.1.0 · 未连接",
       "把这个码告诉对方，在控制端输入即可连接", colour::muted},
      {true, "", "就绪 · 等待连接", colour::online, "泽帆 v0.1.0 · 在线", "把这个码告诉对方，在控制端输入即可连接",
       colour::muted},
      {true, "192.0.2.7", "正在被控", colour::online, "泽帆 v0.1.0 · 被控中 192.0.2.7", "控制端 192.0.2.7 已接入",
       colour::accent},
      // A viewer left over from a lost connection: the server state wins.
      {false, "192.0.2.7", "正在连接服务器…", colour::connecting, "泽帆 v0.1.0 · 未连接", "控制端 192.0.2.7 已接入",
       colour::accent},
  };
  // The viewer line follows viewerIP alone, while status, dot and tooltip look at online first;
  // the last row has the two disagree.
  for (const auto& c : cases) {
    UiSnapshot s;
    s.online = c.online;
    s.viewerIP = c.viewer;
    EXPECT_EQ(statusText(s), c.status);
    EXPECT_EQ(statusColour(s), c.dot);
    EXPECT_EQ(tooltipText(s), c.tooltip);
    EXPECT_EQ(viewerLine(s), std::make_pair(std::string(c.line), c.lineColour));
  }
}

TEST(PanelTexts, CodeAndScreenSize) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"abcdEFGH23", "abcd EFG H23"},
      {"", "---- --- ---"},
      {"abc", "abc"},
      {"abcdEFGH234", "abcdEFGH234"},
  };
  // Grouping as 4-3-3 needs exactly ten characters. Three or eleven come back unchanged, and an
  // empty code becomes a placeholder of the same shape.
  for (const auto& c : cases) EXPECT_EQ(codeText(c.code), c.want) << c.code;
  EXPECT_EQ(screenText(1920, 1080), "1920×1080");
  EXPECT_EQ(screenText(0, 0), "—");
  EXPECT_EQ(screenText(1920, 0), "—");
}

TEST(PanelTexts, LogCardCutsLongLinesAndKeepsTheLastFour) {
  std::string sixty(60, 'x');
  // The limit counts 52 bytes before the ellipsis; the next check shows that exactly 52 stay
  // uncut.
  EXPECT_EQ(logLineText(sixty), std::string(52, 'x') + "…");
  EXPECT_EQ(logLineText(std::string(52, 'y')), std::string(52, 'y'));
  // 50 ASCII bytes then three-byte characters: byte 52 falls inside "连",
  // which is left out whole instead of being cut in two.
  std::string mixed = std::string(50, 'a') + "连接码已复制";
  EXPECT_EQ(logLineText(mixed), std::string(50, 'a') + "…");
  // 49 + 3 = 52, so the first character ends right on the limit and stays, and the second is
  // dropped.
  std::string exact = std::string(49, 'a') + "连接";
  EXPECT_EQ(logLineText(exact), std::string(49, 'a') + "连…");

  EXPECT_EQ(logCardLines({}), std::vector<std::string>{"（暂无日志）"});
  EXPECT_EQ(logCardLines({"1", "2", "3", "4", "5", "6"}), (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_EQ(logCardLines({"a", sixty}), (std::vector<std::string>{"a", std::string(52, 'x') + "…"}));
}

TEST(UiLogRing, SplitsTrimsAndKeepsTheLastLines) {
  UiLogRing ring(5);
  ring.write("one\r\n");
  // Runs of line ends must not produce empty entries, whether they are bare or preceded by a
  // carriage return.
  ring.write("two\nthree\n\n\nfour\r\n\r\n");
  ring.write("");
  ring.write("\n");
  EXPECT_EQ(ring.tail(10), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(ring.tail(2), (std::vector<std::string>{"three", "four"}));
  EXPECT_TRUE(ring.tail(0).empty());
  // The last piece has no newline yet counts as a line at once. Seven lines into five places push
  // out "one" and "two".
  ring.write("5\n6\n7");
  EXPECT_EQ(ring.tail(10), (std::vector<std::string>{"three", "four", "5", "6", "7"}));

  UiLogRing big;
  for (int i = 0; i < 1000; i++) big.write(std::to_string(i) + "\n");
  auto all = big.tail(100000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front(), "600");
  EXPECT_EQ(all.back(), "999");
}

}  // namespace
}  // namespace omb::host::tray
