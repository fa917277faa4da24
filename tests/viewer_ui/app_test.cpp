// The App's behaviour against fakes of the window, the session and the picture.
#include <gtest/gtest.h>

#include "common/log.h"
#include "fakes.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/key_table.h"
#include "viewer/ui/layout.h"

namespace omb::viewer::test {
namespace {

// Positions are scaled to the last pixel index, not to the pixel count. The press at x = 959 of
// 960 gives 0.99895833, and 1919 times that is 1917.0009, cut to 1917. Vertically, 100 of 540 rows
// gives 1079 * 0.185 = 199.8, cut to 199.
TEST(AppMouse, MapsThePictureToRemotePixels) {
  Rig r;
  r.win.w = 960;
  // 46 rows above the picture and 26 below it leave an area of 960x540, exactly half of 1920x1080,
  // so no bars shift the mapping.
  r.win.h = 540 + 46 + 26;
  FakeSession& s = r.live();
  r.pic.set(1920, 1080, 0, 0, 0);
  // The picture fills (0,46)-(960,586); the last pixel column is x = 959.
  r.app->onMouseDown(959, 46 + 100, 0);
  ASSERT_EQ(s.ofType("mouse").size(), 1u);
  Json m = s.ofType("mouse")[0];
  EXPECT_EQ(m["act"], "down");
  EXPECT_EQ(m["btn"], 0);
  EXPECT_EQ(m["px"], 1917);
  EXPECT_NEAR(m["x"].get<double>(), 0.99895833, 1e-8);
  EXPECT_EQ(m["py"], static_cast<int>(1079 * (100.0 / 540)));
  EXPECT_EQ(m["it"], r.clock.load());
  // Capture is taken on the press and given back on the release, so a drag that leaves the window
  // still delivers its button-up.
  EXPECT_EQ(r.win.captureOn, 1);

  // The host's screen size wins over the picture size once known.
  s.sw = 3840;
  s.sh = 2160;
  // The middle of the picture now scales by the host's size: 0.5 * 3839 = 1919.5 and 0.5 * 2159 =
  // 1079.5, both cut down.
  r.app->onMouseUp(480, 46 + 270, 0);
  Json up = s.ofType("mouse").back();
  EXPECT_EQ(up["act"], "up");
  EXPECT_EQ(up["px"], 1919);
  EXPECT_EQ(up["py"], 1079);
  EXPECT_EQ(r.win.captureOff, 1);
}

// With no picture size there is nothing to scale by, yet the click is still sent, with its button
// number and pixel position 0,0.
TEST(AppMouse, WithoutPictureTheWholeAreaMapsToZero) {
  Rig r;
  FakeSession& s = r.live();
  r.app->onMouseDown(500, 300, 2);
  ASSERT_EQ(s.ofType("mouse").size(), 1u);
  EXPECT_EQ(s.ofType("mouse")[0]["px"], 0);
  EXPECT_EQ(s.ofType("mouse")[0]["py"], 0);
  EXPECT_EQ(s.ofType("mouse")[0]["btn"], 2);
}

TEST(AppMouse, MovesThrottledTo8ms) {
  Rig r;
  FakeSession& s = r.live();
  r.pic.set(1280, 720, 0, 0, 0);
  r.app->onMouseMove(300, 300);
  r.clock += 7;
  r.app->onMouseMove(301, 300);  // dropped
  // This makes 8 ms since the last move that was sent. The dropped move must not restart the
  // interval, or this one would be only 1 ms after it and be lost too.
  r.clock += 1;
  r.app->onMouseMove(302, 300);
  r.clock += 3;
  r.app->onMouseDown(303, 300, 0);  // clicks are never throttled
  r.app->onMouseUp(303, 300, 0);
  auto ms = s.ofType("mouse");
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0]["act"], "move");
  EXPECT_FALSE(ms[0].contains("btn"));
  EXPECT_EQ(ms[1]["act"], "move");
  EXPECT_EQ(ms[2]["act"], "down");
  EXPECT_EQ(ms[3]["act"], "up");
  // Outside the picture (the toolbar) nothing is sent.
  r.clock += 100;
  // The 100 ms step above rules out the throttle, so only the position in the toolbar can hold
  // this move back.
  r.app->onMouseMove(300, 10);
  EXPECT_EQ(s.ofType("mouse").size(), 4u);
}

// A drag that began on the picture owes the host a button-up wherever it ends, or the host would
// keep the button held. The toolbar has no remote position, so the release reuses the last point
// sent.
TEST(AppMouse, DragEndingOverToolbarReleasesAtLastPointThenActs) {
  Rig r;
  FakeSession& s = r.live();
  r.pic.set(1100, 648, 0, 0, 0);
  r.app->onMouseDown(200, 300, 0);
  // Past the 8 ms throttle, so the move really is sent and becomes the last point instead of the
  // press.
  r.clock += 20;
  r.app->onMouseMove(250, 200);
  Json last = s.ofType("mouse").back();
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  r.app->onMouseUp(t.quality.left + 5, t.quality.top + 5, 0);
  Json up = s.ofType("mouse").back();
  EXPECT_EQ(up["act"], "up");
  EXPECT_EQ(up["px"], last["px"]);
  EXPECT_EQ(up["py"], last["py"]);
  EXPECT_EQ(up["x"], last["x"]);
  // ...and then the quality button ran.
  EXPECT_EQ(r.app->qLevel, 2);
  EXPECT_EQ(s.ofType("ctrl").size(), 1u);
}

// Only the direction of the wheel survives: 240 is twice the size of -120, but its dy is 1, not 2.
TEST(AppMouse, WheelSign) {
  Rig r;
  FakeSession& s = r.live();
  r.pic.set(1280, 720, 0, 0, 0);
  r.app->onWheel(400, 300, -120);
  r.app->onWheel(400, 300, 240);
  auto ms = s.ofType("mouse");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0]["act"], "wheel");
  EXPECT_EQ(ms[0]["dy"], -1);
  EXPECT_EQ(ms[0]["btn"], 0);
  EXPECT_EQ(ms[1]["dy"], 1);
}

TEST(AppKeys, RemoteViewSendsCodesWithModifiers) {
  Rig r;
  FakeSession& s = r.live();
  // Emptied first so that the log check at the end can only match a line written by this test.
  logClearRecent();
  r.app->onKey(0x41, true, {.ctrl = true});
  r.app->onKey(0x41, true, {.ctrl = true});  // a repeat is another key-down
  r.app->onKey(0x41, false, {});
  r.app->onKey(0x1B, true, {});                // Esc goes to the host
  r.app->onKey(0x56, true, {.ctrl = true});    // Ctrl+V too, no paste
  r.app->onKey(0x73, true, {.alt = true});     // Alt+F4
  r.app->onKey(0x7A, true, {});                // F11: full screen, not sent
  r.app->onKey(0x7A, false, {});
  r.app->onKey(0x6C, true, {});                // no name: logged
  auto ks = s.ofType("key");
  // Nine calls give six messages: both halves of F11 and the key without a name are left out.
  ASSERT_EQ(ks.size(), 6u);
  EXPECT_EQ(ks[0]["code"], "KeyA");
  EXPECT_EQ(ks[0]["down"], true);
  EXPECT_EQ(ks[0]["ctrl"], true);
  EXPECT_EQ(ks[0]["shift"], false);
  EXPECT_EQ(ks[0]["meta"], false);
  EXPECT_EQ(ks[0]["it"], r.clock.load());
  EXPECT_EQ(ks[1]["down"], true);
  EXPECT_EQ(ks[2]["down"], false);
  EXPECT_EQ(ks[3]["code"], "Escape");
  EXPECT_EQ(ks[4]["code"], "KeyV");
  EXPECT_EQ(ks[5]["code"], "F4");
  EXPECT_EQ(ks[5]["alt"], true);
  EXPECT_TRUE(r.app->fullscreen);
  EXPECT_TRUE(r.win.full);
  // The code box still holds the code of this connection, so neither the typed keys nor Ctrl+V
  // reached it.
  EXPECT_EQ(r.app->input, "AbCdEfGhJk");
  EXPECT_TRUE(logContains("未识别的按键 vk=0x6C"));
  // Esc and Alt+F4 went to the host without ending the session here.
  EXPECT_FALSE(r.app->session() == nullptr);
}

TEST(AppKeys, CodeBoxEditingAndPaste) {
  Rig r;
  for (char c : std::string("abc-12 3DEFGHJK")) r.app->onChar(static_cast<unsigned char>(c));
  // Thirteen of the fifteen characters are letters or digits. The dash and the space are skipped
  // without using up a place, and H, J and K fall beyond the tenth.
  EXPECT_EQ(r.app->input, "abc123DEFG");  // ten at most, only letters and digits
  r.app->onKey(kVkBack, true, {});
  EXPECT_EQ(r.app->input, "abc123DEF");
  r.app->onKey(kVkBack, false, {});  // releases do nothing
  EXPECT_EQ(r.app->input, "abc123DEF");
  r.win.clip = "  ab-cd ef\n";
  r.app->onKey(kVkV, true, {});  // without Ctrl: no paste
  EXPECT_EQ(r.app->input, "abc123DEF");
  // A paste replaces the whole box instead of adding to it, and passes the same filter as typing:
  // the spaces, the dash and the newline go.
  r.app->onKey(kVkV, true, {.ctrl = true});
  EXPECT_EQ(r.app->input, "abcdef");
  r.app->onChar(U'中');
  r.app->onChar(0x7F);
  EXPECT_EQ(r.app->input, "abcdef");
  // Enter with an invalid code: the error line, no session.
  r.app->onKey(kVkReturn, true, {});
  // The box holds "abcdef", six characters where ten are needed, so the check fails before a
  // session is created.
  EXPECT_EQ(r.app->errMsg, "连接码是 10 位字母或数字");
  EXPECT_TRUE(r.sessions.empty());
  // A valid code connects and is remembered.
  r.app->input = " 23456789ab ";
  r.app->onKey(kVkReturn, true, {});
  ASSERT_EQ(r.sessions.size(), 1u);
  EXPECT_EQ(r.app->connMsg, "正在连接 23456789ab …");
  EXPECT_EQ(r.cfg.LastID, "23456789ab");
  EXPECT_TRUE(r.app->errMsg.empty());
}

TEST(AppSettings, OpenEditSaveCancel) {
  struct Case {
    std::string typed, stored;
  };
  const Case cases[] = {{"auto", "http://127.0.0.1:8090"},
                        {"", "http://127.0.0.1:8090"},
                        {"10.1.2.3:8090", "http://10.1.2.3:8090"},
                        {"https://relay.example:8443", "https://relay.example:8443"}};
  for (const Case& c : cases) {
    Rig r;
    r.app->onAction(kSettings, 0, 0);
    EXPECT_TRUE(r.app->sett);
    EXPECT_EQ(r.app->server, "auto");
    // The focus value decides where characters go: 1 is the code box, 2 the server box, 0 neither.
    EXPECT_EQ(r.app->focus, 2);
    r.app->server.clear();
    for (char ch : c.typed) r.app->onChar(static_cast<unsigned char>(ch));
    EXPECT_EQ(r.app->server, c.typed);
    r.app->onKey(kVkReturn, true, {});
    EXPECT_FALSE(r.app->sett);
    EXPECT_EQ(r.app->focus, 0);
    EXPECT_EQ(r.cfg.Server, c.stored) << c.typed;
  }
  Rig r("http://10.0.0.5:8090");
  r.app->onAction(kSettings, 0, 0);
  EXPECT_EQ(r.app->server, "http://10.0.0.5:8090");
  r.app->onChar('x');
  r.app->onChar(' ');  // not a server character
  EXPECT_EQ(r.app->server, "http://10.0.0.5:8090x");
  r.win.clip = " lan ";
  // As in the code box, the paste replaces the old text and is trimmed.
  r.app->onKey(kVkV, true, {.ctrl = true});
  EXPECT_EQ(r.app->server, "lan");
  // Escape drops the edited text, and the stored address stays as it was.
  r.app->onKey(kVkEscape, true, {});
  EXPECT_FALSE(r.app->sett);
  EXPECT_EQ(r.cfg.Server, "http://10.0.0.5:8090");
}

// The clipboard switch changes the setting only when the panel is saved.
TEST(AppSettings, ClipboardSwitchIsSavedWithThePanel) {
  Rig r;
  ASSERT_TRUE(r.cfg.ClipSync);
  r.app->onAction(kSettings, 0, 0);
  SettingsLayout p = settingsLayout(Scale{}, r.win.w, r.win.h);
  // The label works the switch as well as the box beside it.
  EXPECT_EQ(r.app->hitTest(p.clipLabel.left + 5, p.clipLabel.top + 5), kClipSync);
  EXPECT_EQ(r.app->hitTest(p.clipBox.left, p.clipBox.top), kClipSync);
  r.app->onAction(kClipSync, 0, 0);
  // The App's clipSync is the panel's working copy. The stored setting in r.cfg follows it only on
  // save.
  EXPECT_FALSE(r.app->clipSync);
  r.app->onAction(kCancel, 0, 0);
  EXPECT_TRUE(r.cfg.ClipSync);

  r.app->onAction(kSettings, 0, 0);
  EXPECT_TRUE(r.app->clipSync);  // the panel starts from the setting
  r.app->onAction(kClipSync, 0, 0);
  r.app->onAction(kSave, 0, 0);
  EXPECT_FALSE(r.cfg.ClipSync);
  EXPECT_TRUE(logContains("剪贴板同步已关闭"));
  r.app->onAction(kSettings, 0, 0);
  EXPECT_FALSE(r.app->clipSync);
}

// Size event 1 is minimised and pauses the stream; 0 (restored) and 2 (maximised) each ask for a
// fresh picture. Losing focus resets the keys, since a window without focus no longer sees their
// releases.
TEST(AppWindow, MinimiseRestoreFocusAndQuality) {
  Rig r;
  FakeSession& s = r.live();
  r.app->onSize(1);
  r.app->onSize(0);
  r.app->onSize(2);
  r.app->onFocusLost();
  ASSERT_EQ(s.sent.size(), 4u);
  EXPECT_EQ(msgType(s.sent[0]), "stream.pause");
  EXPECT_EQ(msgType(s.sent[1]), "refresh");
  EXPECT_EQ(msgType(s.sent[2]), "refresh");
  EXPECT_EQ(msgType(s.sent[3]), "keys.reset");
  s.sent.clear();
  for (int i = 0; i < 3; ++i) r.app->onAction(kQuality, 0, 0);
  EXPECT_EQ(r.app->qLevel, 0);
  // Each press sends two messages, the new stream settings and then a refresh, so the third press
  // fills places 4 and 5. That press also wraps the level back to 0.
  ASSERT_EQ(s.sent.size(), 6u);
  EXPECT_EQ(s.sent[4]["fps"], 20);
  EXPECT_EQ(s.sent[4]["scale"], 75);
  EXPECT_EQ(msgType(s.sent[5]), "refresh");
  EXPECT_EQ(r.app->noticeState().text, "画质：流畅");
}

TEST(AppWindow, TimerRepaintsExpiredNoticeAndCaret) {
  Rig r;
  // Without this, caret blinks could repaint too and spoil the count.
  r.app->focus = 0;
  r.app->setNotice("对方桌面已锁定，解锁后画面会自动恢复");
  std::int64_t t0 = r.clock;
  int before = r.win.repaints;
  // Ticks of 120 ms from t0: the caret toggles without a repaint (no focus);
  // only the tick that lands in 5001..5399 repaints.
  std::vector<std::int64_t> repaintAt;
  for (std::int64_t t = t0; t <= t0 + 6000; t += 120) {
    r.clock = t;
    int n = r.win.repaints;
    r.app->onTimer();
    if (r.win.repaints != n) repaintAt.push_back(t - t0);
  }
  // The 42nd to 44th ticks fall in the window. The 45th, at 45 * 120 = 5400, is already outside,
  // so an expired notice does not cause repaints for ever.
  ASSERT_EQ(repaintAt.size(), 3u);  // 5040, 5160, 5280 all in the window
  for (auto a : repaintAt) {
    EXPECT_GT(a, 5000);
    EXPECT_LT(a, 5400);
  }
  EXPECT_GT(r.win.repaints, before);
  // With the code box focused the caret blink repaints.
  r.app->focus = 1;
  // The notice is 6.6 s old by now, so a repaint here can only come from the caret.
  r.clock += 600;
  int n = r.win.repaints;
  r.app->onTimer();
  EXPECT_EQ(r.win.repaints, n + 1);
}

// Losing a session that was live keeps mode 1 and shows the reason on a card, while full screen is
// left. The sink's events wait in the window's queue, so nothing changes until it is drained.
TEST(AppSession, LossKeepsTheRemoteViewUnderTheCardAndReconnects) {
  Rig r;
  r.live("AbCdEfGhJk");
  r.app->toggleFullscreen();
  r.app->input = "zzz";  // edited since: reconnect still uses the code in use
  r.sinks[0].error("对方已断开连接");
  r.sinks[0].closed();
  r.win.drain();
  EXPECT_EQ(r.app->session(), nullptr);
  EXPECT_EQ(r.app->mode, 1);
  EXPECT_EQ(r.app->lostMsg, "对方已断开连接");
  EXPECT_FALSE(r.app->fullscreen);
  EXPECT_FALSE(r.win.full);
  LostLayout l = lostLayout(Scale{}, r.app->videoRect());
  EXPECT_EQ(r.app->hitTest(l.button.left, l.button.top), kReconnect);
  // The right edge is already outside the button.
  EXPECT_EQ(r.app->hitTest(l.button.right, l.button.top), kNoControl);
  r.app->onMouseUp(l.button.left + 3, l.button.top + 3, 0);
  ASSERT_EQ(r.sessions.size(), 2u);
  EXPECT_EQ(r.app->connCode, "AbCdEfGhJk");
  EXPECT_TRUE(r.app->lostMsg.empty());
  // The old session's late events change nothing.
  r.sinks[0].live();
  r.sinks[0].error("late");
  r.win.drain();
  EXPECT_EQ(r.app->errMsg, "");
  EXPECT_EQ(r.app->session(), r.sessions[1].get());
}

TEST(AppSession, DisconnectReturnsToConnectScreen) {
  Rig r;
  FakeSession& s = r.live();
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  // Toolbar buttons act on the release, so no press is needed first.
  r.app->onMouseUp(t.disconnect.left + 1, t.disconnect.top + 1, 0);
  EXPECT_EQ(s.closes, 1);
  EXPECT_EQ(r.app->mode, 0);
  EXPECT_EQ(r.app->session(), nullptr);
  // The App let go of the session at once, so this late report must not be taken for a lost
  // connection and bring up the card.
  r.sinks[0].closed();  // the session's own close report comes later
  r.win.drain();
  EXPECT_EQ(r.app->mode, 0);
  EXPECT_TRUE(r.app->lostMsg.empty());

  // A session that never went live ends with "连接失败".
  r.app->doConnect();
  r.sinks.back().closed();
  r.win.drain();
  EXPECT_EQ(r.app->mode, 0);
  EXPECT_EQ(r.app->errMsg, "连接失败");
}

// Rates come from the difference since the last measurement: 30 frames in 1 s is 30 fps, and
// 125,000 bytes * 8 over 1000 ms is 1000 kbps.
TEST(AppSession, StatsAndRatesNeverNegativeAcrossSessions) {
  Rig r;
  FakeSession& s1 = r.live();
  r.app->tickStats();  // baseline
  r.app->frames += 30;
  s1.bytes = 125'000;
  r.clock += 1000;
  r.app->tickStats();
  EXPECT_DOUBLE_EQ(r.app->fps, 30);
  EXPECT_DOUBLE_EQ(r.app->kbps, 1000);
  r.clock += 500;
  r.app->frames += 100;
  r.app->tickStats();  // under 0.9 s: nothing
  EXPECT_DOUBLE_EQ(r.app->fps, 30);
  FakeSession& s2 = r.live();
  s2.bytes = 1000;
  r.clock += 1000;
  r.app->tickStats();
  EXPECT_GE(r.app->kbps, 0);
  // The new session counts its bytes from zero, so the old count must not be subtracted: 1000 -
  // 125,000 would be negative. The time still runs from the last measurement, 500 + 1000 ms,
  // giving 8 kbit over 1.5 s.
  EXPECT_NEAR(r.app->kbps, 8.0 / 1.5, 1e-9);
  r.sinks.back().stat(Json{{"t", "stat"}, {"fps", 24.4}, {"kbps", 900}, {"h", 1080}});
  r.win.drain();
  EXPECT_DOUBLE_EQ(r.app->fps, 24.4);
  // The size text needs both width and height; this report had only the height.
  EXPECT_EQ(r.app->stats, "");
  r.sinks.back().stat(Json{{"t", "stat"}, {"w", 1920}, {"h", 1080}});
  r.win.drain();
  EXPECT_EQ(r.app->stats, "1920×1080");
}

// A message's own text wins over the built-in one, as the two "session.paused" cases show.
TEST(AppSession, NoticesFromTheHost) {
  Rig r;
  r.live();
  const std::pair<Json, std::string> cases[] = {
      {{{"t", "toast"}, {"msg", "你好"}}, "你好"},
      {{{"t", "session.uipi"}}, "对方前台是管理员窗口，普通权限下无法操作（需以管理员运行被控端）"},
      {{{"t", "session.locked"}}, "对方桌面已锁定，解锁后画面会自动恢复"},
      {{{"t", "session.paused"}}, "对方桌面已锁定或会话断开"},
      {{{"t", "session.paused"}, {"msg", "切换用户"}}, "切换用户"},
  };
  for (auto& [msg, want] : cases) {
    r.sinks.back().notice(msg);
    r.win.drain();
    EXPECT_EQ(r.app->noticeState().text, want);
  }
  r.clock += 10;
  r.sinks.back().notice(Json{{"t", "session.resumed"}});
  r.win.drain();
  // Resuming puts up no notice of its own and leaves the current one in place.
  EXPECT_EQ(r.app->noticeState().text, "切换用户");
}

TEST(AppHitTest, ControlsPerScreen) {
  Rig r;
  ConnectLayout c = connectLayout(Scale{}, r.win.w, r.win.h);
  EXPECT_EQ(r.app->hitTest(c.box.left, c.box.top), kCodeBox);
  EXPECT_EQ(r.app->hitTest(c.box.right - 1, c.box.bottom - 1), kCodeBox);
  // Rectangles include their left and top edges but not the right and bottom ones, hence the -1 in
  // the checks of the far corners.
  EXPECT_EQ(r.app->hitTest(c.box.right, c.box.bottom), kNoControl);
  EXPECT_EQ(r.app->hitTest(c.button.left + 10, c.button.top + 10), kConnect);
  EXPECT_EQ(r.app->hitTest(c.settings.left, c.settings.top), kSettings);
  EXPECT_EQ(r.app->hitTest(5, 5), kNoControl);
  r.app->focus = 0;
  r.app->onMouseUp(c.box.left + 5, c.box.top + 5, 0);
  EXPECT_EQ(r.app->focus, 1);  // a click focuses the code box
  r.app->onAction(kSettings, 0, 0);
  SettingsLayout p = settingsLayout(Scale{}, r.win.w, r.win.h);
  EXPECT_EQ(r.app->hitTest(p.save.left, p.save.top), kSave);
  EXPECT_EQ(r.app->hitTest(p.cancel.right - 1, p.cancel.bottom - 1), kCancel);
  EXPECT_NE(r.app->hitTest(c.button.left + 10, c.button.top + 10), kConnect);  // the panel covers it
  r.app->onAction(kCancel, 0, 0);
  r.live();
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  const std::pair<Rect, int> tb[] = {{t.disconnect, kDisconnect}, {t.fullscreen, kFullscreen},
                                     {t.sendFile, kSendFile},     {t.remoteFiles, kRemoteFiles},
                                     {t.quality, kQuality}};
  for (auto& [rect, id] : tb) {
    EXPECT_EQ(r.app->hitTest(rect.left, rect.top), id);
    EXPECT_EQ(r.app->hitTest(rect.right - 1, rect.bottom - 1), id);
  }
  EXPECT_EQ(r.app->hitTest(500, 300), kNoControl);
  r.app->toggleFullscreen();
  // Full screen has no toolbar, so the spot where the button was no longer hits anything.
  EXPECT_EQ(r.app->hitTest(t.disconnect.left, t.disconnect.top), kNoControl);
}

// A second quit must not close the session again.
TEST(AppWindow, QuitClosesOnce) {
  int stops = 0;
  Rig r;
  FakeSession& s = r.live();
  r.app->quit();
  r.app->quit();
  EXPECT_EQ(s.closes, 1);
  EXPECT_TRUE(r.win.destroyed);
  (void)stops;
}

}  // namespace
}  // namespace omb::viewer::test

namespace omb::viewer::test {
namespace {

TEST(AppSession, EventsAfterTheAppIsGoneAreDropped) {
  Rig r;
  r.live();
  // A copy of the sink, as a session might still hold one after the App is destroyed.
  SessionSink sink = r.sinks.back();
  // Emptied before the App goes, so whatever is found at the end was put there by a late event.
  // Such events must not even be queued, since there is no App left to handle them.
  r.win.queue.clear();
  r.app.reset();
  sink.live();
  sink.error("late");
  sink.closed();
  sink.repaint();
  sink.frameShown();
  EXPECT_TRUE(r.win.queue.empty());
}

}  // namespace
}  // namespace omb::viewer::test
