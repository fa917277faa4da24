// The viewer's clipboard peer: text both ways, no echo, the setting and the
// size limit.
#include "viewer/ui/clip_peer.h"

#include <gtest/gtest.h>

#include <vector>

namespace omb::viewer {
namespace {

struct FakeHost final : ClipPeerHost {
  std::string local;
  bool isFocused = true, live = true;
  std::vector<Json> sent;
  std::vector<std::string> notices;
  int writes = 0;
  std::string localText() override { return local; }
  void setLocalText(const std::string& t) override {
    local = t;
    writes++;
  }
  bool focused() override { return isFocused; }
  bool send(const Json& m) override {
    if (live) sent.push_back(m);
    return live;
  }
  void notice(const std::string& t) override { notices.push_back(t); }
};

TEST(ClipPeer, TextBothWaysWithoutEcho) {
  FakeHost h;
  ClipPeer p(h);
  h.local = "before connect";
  p.connected();
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0]["t"], "clip.set");
  EXPECT_EQ(h.sent[0]["text"], "before connect");
  EXPECT_EQ(h.sent[0]["token"], 1);

  // The host announces what we just sent: nothing to apply.
  p.fromHost(Json{{"t", "clip.set"}, {"text", "before connect"}});
  EXPECT_EQ(h.writes, 0);

  // Host text lands here; the change it causes locally is not sent back.
  p.fromHost(Json{{"t", "clip.set"}, {"text", "从远端"}});
  EXPECT_EQ(h.local, "从远端");
  p.localChanged();
  EXPECT_EQ(h.sent.size(), 1u);

  // A copy here goes out only while the window has focus.
  h.local = "typed here";
  h.isFocused = false;
  p.localChanged();
  EXPECT_EQ(h.sent.size(), 1u);
  h.isFocused = true;
  p.localChanged();
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1]["token"], 2);
  p.localChanged();
  EXPECT_EQ(h.sent.size(), 2u);

  p.fromHost(Json{{"t", "clip.done"}, {"token", 2}, {"err", ""}});
  p.fromHost(Json{{"t", "clip.done"}, {"token", 3}, {"err", "剪贴板正被其他程序占用"}});
  EXPECT_EQ(h.notices, std::vector<std::string>{"远端剪贴板：剪贴板正被其他程序占用"});
}

TEST(ClipPeer, OffAndLimits) {
  FakeHost h;
  ClipPeer p(h);
  p.setEnabled(false);
  h.local = "secret";
  p.connected();
  p.localChanged();
  p.fromHost(Json{{"t", "clip.set"}, {"text", "remote"}});
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.local, "secret");

  p.setEnabled(true);
  h.local = std::string(kMaxClipText + 1, 'x');
  p.localChanged();
  EXPECT_TRUE(h.sent.empty());
  p.fromHost(Json{{"t", "clip.set"}, {"text", std::string(kMaxClipText + 1, 'y')}});
  EXPECT_EQ(h.writes, 0);
  EXPECT_EQ(h.notices.size(), 2u);

  // Not live: nothing counts as sent, so the text goes out once it is.
  h.local = "later";
  h.live = false;
  p.localChanged();
  h.live = true;
  p.localChanged();
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0]["text"], "later");
}

}  // namespace
}  // namespace omb::viewer
