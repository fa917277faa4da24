// The tray's menu and panel buttons acting on a recording desktop and agent.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "host/tray/tray_controller.h"
#include "tests/host_tray/fake_tray.h"
#include "tests/support/temp_dir.h"

namespace omb::host::tray {
namespace {
using host::test::FakePanelHost;
using host::test::FakeTrayUi;

// Drives a TrayController through its menu, button, icon and tick entry points and reads the
// outcome from two fakes: a desktop that records what it was asked to do and a host that holds the
// snapshot. SetUp fills the snapshot before the controller is built, and tests change it through
// host.set between calls to see the controller pick up the new state. The controller is declared
// last so that it is destroyed first, because its destructor still calls the desktop to stop it.
struct TrayFixture : ::testing::Test {
  omb::test::TempDir tmp;
  FakeTrayUi ui;
  FakePanelHost host;
  std::unique_ptr<TrayController> tray;

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    // The shared folder is named but not created; the folder test depends on it being absent at
    // first.
    host.set([&](UiSnapshot& s) {
      s.code = "abcdEFGH23";
      s.sharedDir = tmp / "shared/翎澈接收";
    });
    tray = std::make_unique<TrayController>(
        host, ui, TrayFacts{.dataDir = tmp.path, .logPath = tmp / "host.log"});
  }
};

TEST_F(TrayFixture, MenuItemsInOrderWithTheFixedCodeCheck) {
  auto items = tray->menu();
  std::vector<std::pair<int, std::string>> got;
  for (auto& i : items) got.emplace_back(i.id, i.text);
  // The ids are written as numbers and not through the kMenu constants, so an id that changes in
  // the menu fails here.
  std::vector<std::pair<int, std::string>> want{
      {101, "打开主界面"}, {102, "复制连接码"}, {107, "固定连接码（重启后不变）"}, {105, "打开接收目录"}, {0, ""},
      {103, "打开日志"},   {106, "打开配置目录"}, {0, ""}, {104, "退出（断开所有连接）"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(items[2].checkable);
  EXPECT_FALSE(items[2].checked);
  // The tick mark comes from the host's snapshot each time the menu is built, so a change made
  // elsewhere shows at the next opening.
  host.set([](UiSnapshot& s) { s.fixedCode = true; });
  EXPECT_TRUE(tray->menu()[2].checked);
}

TEST_F(TrayFixture, StartShowsThePanelUnlessHiddenAndReportsNoDesktop) {
  ASSERT_TRUE(tray->start(true));
  EXPECT_TRUE(ui.shownAtStart);
  // The first tooltip has no state part; tick adds that later.
  EXPECT_EQ(ui.tooltips, std::vector<std::string>{"泽帆 v0.1.0"});
  tray.reset();
  EXPECT_TRUE(ui.stopped);

  FakeTrayUi none;
  // A desktop that cannot start is reported as false plus a log line, so the caller can carry on
  // without an interface.
  none.startOK = false;
  TrayController t2(host, none, {});
  EXPECT_FALSE(t2.start(true));
  EXPECT_TRUE(logContains("托盘：消息窗口创建失败，界面不可用"));
}

TEST_F(TrayFixture, CopyCodeWritesTheClipboardOrWarns) {
  tray->menuChosen(kMenuCopyCode);
  EXPECT_EQ(ui.copied, std::vector<std::string>{"abcdEFGH23"});
  ASSERT_EQ(ui.balloons.size(), 1u);
  EXPECT_EQ(ui.balloons[0], std::make_pair(std::string("连接码已复制"), std::string("abcdEFGH23")));

  // Button 3 is the same action as the menu entry. A failed copy warns with the reason and must
  // not claim success, so the balloon count stays at one.
  ui.clipboardWorks = false;
  tray->panelButton(3);
  ASSERT_EQ(ui.warnings.size(), 1u);
  EXPECT_EQ(ui.warnings[0], std::make_pair(std::string("复制失败"), std::string("无法写入剪贴板：no owner")));
  EXPECT_EQ(ui.balloons.size(), 1u);
}

TEST_F(TrayFixture, FixedCodeToggleLogsAndTellsBothWays) {
  tray->menuChosen(kMenuFixedCode);
  // The new setting is read back from the host, which owns it; choosing the same entry again
  // therefore turns it off.
  EXPECT_TRUE(host.uiSnapshot().fixedCode);
  EXPECT_TRUE(logContains("连接码已固定为 abcdEFGH23（重启后不变）"));
  tray->menuChosen(kMenuFixedCode);
  EXPECT_FALSE(host.uiSnapshot().fixedCode);
  EXPECT_TRUE(logContains("连接码恢复为每次启动随机（当前 abcdEFGH23 仅本次有效）"));
  ASSERT_EQ(ui.balloons.size(), 2u);
  EXPECT_EQ(ui.balloons[0].first, "连接码已固定");
  EXPECT_EQ(ui.balloons[0].second, "重启被控端后仍使用当前这串码；随时可在托盘菜单取消。");
  EXPECT_EQ(ui.balloons[1], std::make_pair(std::string("连接码改为随机"), std::string("下次启动会生成新的连接码。")));
  EXPECT_EQ(ui.repaints, 2);
}

TEST_F(TrayFixture, FoldersAreMadeThenOpenedAndTheLogFallsBackToItsFolder) {
  std::string shared = host.uiSnapshot().sharedDir;
  ASSERT_FALSE(std::filesystem::exists(shared));
  tray->menuChosen(kMenuOpenShared);
  EXPECT_TRUE(std::filesystem::is_directory(shared));
  tray->panelButton(4);
  tray->menuChosen(kMenuOpenData);
  // The log file does not exist yet, so its folder is opened instead; once the file is written,
  // the same entry opens the file itself.
  tray->menuChosen(kMenuOpenLog);
  omb::test::writeFile(tmp / "host.log", "x\n");
  tray->menuChosen(kMenuOpenLog);
  EXPECT_EQ(ui.opened, (std::vector<std::string>{shared, shared, tmp.path, tmp.path, tmp / "host.log"}));

  // A shared folder that cannot be made is not handed to the file manager.
  omb::test::writeFile(tmp / "file", "");
  // "file" is a regular file, so no directory can be created below it.
  host.set([&](UiSnapshot& s) { s.sharedDir = tmp / "file/sub"; });
  tray->menuChosen(kMenuOpenShared);
  EXPECT_EQ(ui.opened.size(), 5u);
  // An empty path is skipped as well, and the count stays at the five entries from above.
  host.set([&](UiSnapshot& s) { s.sharedDir.clear(); });
  tray->menuChosen(kMenuOpenShared);
  EXPECT_EQ(ui.opened.size(), 5u);
}

TEST_F(TrayFixture, QuitAsksFirstAndNoLeavesEverythingRunning) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (auto choose : {+[](TrayController& t) { t.menuChosen(kMenuQuit); },
                      +[](TrayController& t) { t.panelButton(5); }}) {
    ui.answerYes = false;
    choose(*tray);
    ASSERT_FALSE(ui.questions.empty());
    EXPECT_EQ(ui.questions.back().first, "退出翎澈远程");
    EXPECT_EQ(ui.questions.back().second,
              "退出后本机的连接码立即失效，正在进行的远程连接会断开。\n\n下次运行会生成一个新的连接码。确定要退出吗？");
    // After a No neither step may have happened: a removed icon with the host still running would
    // leave the user no way back to it.
    EXPECT_EQ(host.quits, 0);
    EXPECT_EQ(ui.iconRemovals, 0);
  }
  ui.answerYes = true;
  tray->panelButton(5);
  EXPECT_EQ(host.quits, 1);
  EXPECT_EQ(ui.iconRemovals, 1);
}

TEST_F(TrayFixture, HidingTellsOnceWhicheverWayItHappens) {
  tray->panelButton(1);
  tray->panelButton(2);
  tray->panelClosed();
  // Three events lead to two hide calls and a single balloon.
  EXPECT_EQ(ui.hides, 2);
  ASSERT_EQ(ui.balloons.size(), 1u);
  EXPECT_EQ(ui.balloons[0], std::make_pair(std::string("翎澈远程仍在运行"),
                                           std::string("窗口已最小化到通知区域，双击托盘图标可重新打开。")));

  // The balloon is remembered per controller, so a new one tells the user again, once.
  TrayController other(host, ui, {});
  other.panelClosed();
  other.panelButton(2);
  ASSERT_EQ(ui.balloons.size(), 2u);
  EXPECT_EQ(ui.balloons[1].first, "泽帆仍在运行");
}

TEST_F(TrayFixture, ShowRequestsAndTheOnceASecondTooltip) {
  tray->menuChosen(kMenuOpenPanel);
  tray->iconActivated();
  tray->wake();
  EXPECT_EQ(ui.shows, 3);

  tray->tick();
  tray->tick();
  host.set([](UiSnapshot& s) { s.online = true; });
  tray->tick();
  host.set([](UiSnapshot& s) { s.viewerIP = "192.0.2.9"; });
  tray->tick();
  tray->tick();
  // Five ticks give three tooltips, because the text is sent on only when it differs from the last
  // one; the repaint happens on every tick.
  EXPECT_EQ(ui.tooltips, (std::vector<std::string>{"泽帆 v0.1.0 · 未连接", "泽帆 v0.1.0 · 在线",
                                                   "泽帆 v0.1.0 · 被控中 192.0.2.9"}));
  EXPECT_EQ(ui.repaints, 5);
}

TEST_F(TrayFixture, SnapshotAddsStartUpFactsAndTheLogTail) {
  TrayController t(host, ui, TrayFacts{.elevated = true, .embeddedPort = 47600, .firewallOpen = false});
  // Four lines of its own, whatever ran before in this process.
  logLine("托盘测试行零");
  logLine("托盘测试行一");
  logLine("托盘测试行二\n第二行");
  UiSnapshot s = t.snapshot();
  EXPECT_TRUE(s.elevated);
  EXPECT_EQ(s.embeddedPort, 47600);
  EXPECT_EQ(s.code, "abcdEFGH23");
  EXPECT_GT(s.pid, 0);
  ASSERT_EQ(s.logTail.size(), 4u);
  // The two-line message takes two entries, 1 + 1 + 2 = 4. Its first line has a log prefix, hence
  // ends_with, while the continuation is stored bare.
  EXPECT_TRUE(s.logTail[2].ends_with("托盘测试行二")) << s.logTail[2];
  EXPECT_EQ(s.logTail[3], "第二行");
}

}  // namespace
}  // namespace omb::host::tray
