// The toolbar's sound toggle: what it asks of the host and of the output,
// what it remembers, and what the host's notices do to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/audio_message.h"
#include "tests/viewer_ui/fakes.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/layout.h"

namespace omb::viewer::test {
namespace {

// Turns the audio messages sent so far into their "on" flags, oldest first: {true, false} means
// the host was asked to start and then to stop. A message without the flag counts as false.
std::vector<bool> audioAsks(const FakeSession& s) {
  std::vector<bool> out;
  for (auto& m : s.ofType("audio")) out.push_back(m.value("on", false));
  return out;
}

TEST(AppSound, TheToggleAsksTheHostAndOpensTheOutput) {
  Rig r;
  FakeSession& s = r.live();
  EXPECT_TRUE(audioAsks(s).empty()) << "off by default";
  ToolbarLayout t = toolbarLayout(Scale{}, r.win.w);
  int x = (t.sound.left + t.sound.right) / 2, y = (t.sound.top + t.sound.bottom) / 2;
  // Checked with ASSERT so that a misplaced button stops the test here and is not mistaken for a
  // toggle that does nothing.
  ASSERT_EQ(r.app->hitTest(x, y), kSound);
  r.app->onMouseDown(x, y, 0);
  r.app->onMouseUp(x, y, 0);
  EXPECT_TRUE(r.cfg.Sound);
  EXPECT_TRUE(r.sound.on);
  EXPECT_EQ(audioAsks(s), std::vector<bool>{true});
  // The click path is proven above, so the way back calls the action directly.
  r.app->onAction(kSound, 0, 0);
  EXPECT_FALSE(r.cfg.Sound);
  EXPECT_FALSE(r.sound.on);
  EXPECT_EQ(audioAsks(s), (std::vector<bool>{true, false}));
}

TEST(AppSound, TheSettingIsRememberedAndAppliedToTheNextSession) {
  // The process id keeps test runs at the same time apart, and the removal clears what an earlier
  // process with that id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("omb_sound_cfg_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    Rig r;
    // Works after the App was built because the App shares this Config; the toggle then saves to
    // this path.
    r.cfg.path = configPath(dir);
    r.app->onAction(kSound, 0, 0);  // on the connect screen: only remembered
    EXPECT_EQ(r.sound.starts, 0);
  }
  // "no-exe" is never created, so the loaded value can come only from the file the toggle saved.
  Config loaded = loadConfig(dir, dir / "no-exe");
  EXPECT_TRUE(loaded.Sound);
  Rig r;
  // Set before live(), since connecting is when the setting is applied: the output opens and the
  // host is asked without a click.
  r.cfg.Sound = loaded.Sound;
  FakeSession& s = r.live();
  EXPECT_TRUE(r.sound.on);
  EXPECT_EQ(audioAsks(s), std::vector<bool>{true});
  // Leaving the session closes the output; the setting stays.
  r.app->onAction(kDisconnect, 0, 0);
  EXPECT_FALSE(r.sound.on);
  EXPECT_TRUE(r.cfg.Sound);
  std::filesystem::remove_all(dir);
}

TEST(AppSound, NoticesThatSoundIsUnavailable) {
  struct Case {
    const char* name;
    std::string toast;
    bool unavailable;
  };
  // Every toast is shown to the user, but only those about sound also close the output and leave a
  // note. The last case is the counter-example that must leave the sound running.
  const std::vector<Case> cases = {
      {"relay path", "声音只在直连通道上可用，请等直连建立后再打开", true},
      {"no sound server on the host", "远端声音不可用：连接声音服务失败: Connection refused", true},
      {"another notice", "已在远端复制 2 个文件，到资源管理器按 Ctrl+V 即可粘贴", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.Sound = true;
    r.live();
    ASSERT_TRUE(r.sound.on);
    r.sinks.back().notice(Json{{"t", "toast"}, {"msg", c.toast}});
    r.win.drain();
    EXPECT_EQ(r.app->noticeState().text, c.toast);
    EXPECT_EQ(r.app->soundNote.empty(), !c.unavailable);
    EXPECT_EQ(r.sound.on, !c.unavailable);
    if (c.unavailable) {
      // Off and on again asks once more, with the note cleared.
      r.app->onAction(kSound, 0, 0);
      r.app->onAction(kSound, 0, 0);
      EXPECT_TRUE(r.app->soundNote.empty());
      EXPECT_TRUE(r.sound.on);
    }
  }
}

TEST(AppSound, NoLocalOutputMeansTheHostIsNotAsked) {
  Rig r;
  r.sound.startError = "连接声音服务失败: Connection refused";
  r.cfg.Sound = true;
  FakeSession& s = r.live();
  // The output is opened first and the host asked only if that worked; otherwise it would send
  // sound that nothing here can play.
  EXPECT_TRUE(audioAsks(s).empty());
  EXPECT_EQ(r.app->soundNote, "本机无法放音：连接声音服务失败: Connection refused");
  EXPECT_EQ(r.app->noticeState().text, r.app->soundNote);
}

TEST(AppSound, AnOutputThatDiesStopsTheHostAndShowsWhy) {
  Rig r;
  r.cfg.Sound = true;
  FakeSession& s = r.live();
  ASSERT_TRUE(r.sound.on);
  // The timer is what notices a dead output, through healthy(). This first call is the control.
  r.app->onTimer();
  EXPECT_EQ(audioAsks(s), std::vector<bool>{true}) << "a healthy output changes nothing";
  r.sound.dead = true;
  r.app->onTimer();
  EXPECT_FALSE(r.sound.on);
  EXPECT_EQ(audioAsks(s), (std::vector<bool>{true, false}));
  EXPECT_FALSE(r.app->soundNote.empty());
  EXPECT_EQ(r.app->noticeState().text, r.app->soundNote);
  EXPECT_TRUE(r.cfg.Sound) << "the setting stays; only this session's sound stopped";
  // `dead` is still set, but the output was stopped and one that is off reports healthy, so the
  // timer sends no second stop.
  r.app->onTimer();
  EXPECT_EQ(audioAsks(s).size(), 2u) << "asked to stop once";
  // Off and on again tries a fresh output and asks the host again.
  r.sound.dead = false;
  r.app->onAction(kSound, 0, 0);
  r.app->onAction(kSound, 0, 0);
  EXPECT_TRUE(r.sound.on);
  EXPECT_TRUE(r.app->soundNote.empty());
  // In order: going live, the output dying, switching off and switching on. Switching off sends a
  // stop even though the host had already been told.
  EXPECT_EQ(audioAsks(s), (std::vector<bool>{true, false, false, true}));
}

TEST(AppSound, AnOutputThatIsNotPlayingIsNotChecked) {
  struct Case {
    const char* name;
    bool toggle;
    bool hostUnavailable;
  };
  for (auto c : {Case{"toggle off", false, false}, Case{"host has no sound", true, true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.cfg.Sound = c.toggle;
    FakeSession& s = r.live();
    if (c.hostUnavailable) {
      r.sinks.back().notice(Json{{"t", "toast"}, {"msg", "远端声音不可用：连接声音服务失败: Connection refused"}});
      r.win.drain();
    }
    // Kept for comparison because the second case already has a note and a stop behind it; what
    // matters is that the timer adds nothing.
    std::string note = r.app->soundNote;
    auto asks = audioAsks(s);
    // Set behind the App's back, so healthy() is now false. An App that asked it here would send a
    // stop or write a note.
    r.sound.on = true;  // an output the App no longer plays through
    r.sound.dead = true;
    r.app->onTimer();
    EXPECT_EQ(audioAsks(s), asks);
    EXPECT_EQ(r.app->soundNote, note);
  }
}

TEST(AppSound, OnlyTheCurrentSessionsSoundIsPlayed) {
  Rig r;
  r.cfg.Sound = true;
  r.live();
  // The right length with zero content is enough, since the fake output only counts calls.
  Bytes msg(kAudioMessageBytes, 0);
  r.sinks.back().audio(msg);
  // Counted without a drain(): audio goes from the sink straight to the output and does not wait
  // for the window thread.
  EXPECT_EQ(r.sound.pushes, 1);
  // Copied, because the next live() adds to `sinks` and may move its elements.
  SessionSink old = r.sinks.back();
  r.live("2345678abc");
  // Sound arriving late from the replaced session must be dropped, or two sessions would be heard
  // together.
  old.audio(msg);
  EXPECT_EQ(r.sound.pushes, 1);
  r.sinks.back().audio(msg);
  EXPECT_EQ(r.sound.pushes, 2);
}

}  // namespace
}  // namespace omb::viewer::test
