// The viewer's clipboard peer: text both ways, no echo, the setting and the
// size limit.
#include "viewer/ui/clip_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace omb::viewer {
namespace {

struct FakeHost final : ClipPeerHost {
  std::string local;
  std::optional<Bytes> image;
  bool isFocused = true, live = true, busy = false;
  std::vector<Json> sent;
  std::vector<std::string> notices;
  std::vector<Bytes> uploads;
  std::vector<std::vector<files::browseItem>> fileGroups;  // each hostFiles call
  int writes = 0;
  std::string localText() override { return local; }
  std::optional<Bytes> localImage() override { return image; }
  std::string uploadImage(Bytes png, std::string& why) override {
    why.clear();
    if (!live) return {};
    if (busy) {
      why = "上一个文件还没传完，请稍候";
      return {};
    }
    uploads.push_back(std::move(png));
    return "u" + std::to_string(uploads.size());
  }
  void hostFiles(std::vector<files::browseItem> items) override { fileGroups.push_back(std::move(items)); }
  std::vector<std::string> fetches;
  void fetchPicture(const std::string& name) override { fetches.push_back(name); }
  void setLocalImage(const Bytes& png) override {
    image = png;
    writes++;
  }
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

// A copied picture goes up into the shared folder first; "clip.image" names
// it once the host has saved it, and the same picture is not sent twice.
TEST(ClipPeer, PictureUploadsThenGoesOnTheHostClipboard) {
  FakeHost h;
  ClipPeer p(h);
  h.image = Bytes{0x89, 'P', 'N', 'G', 1, 2, 3};
  p.localChanged();
  ASSERT_EQ(h.uploads.size(), 1u);
  EXPECT_EQ(h.uploads[0], *h.image);
  EXPECT_TRUE(h.sent.empty());
  p.localChanged();  // the same picture while its upload runs
  EXPECT_EQ(h.uploads.size(), 1u);

  p.uploadSaved("u9", "other.png", "");  // somebody else's upload
  EXPECT_TRUE(h.sent.empty());
  p.uploadSaved("u1", "剪贴板图片 1.png", "");
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0]["t"], "clip.image");
  EXPECT_EQ(h.sent[0]["name"], "剪贴板图片 1.png");
  EXPECT_EQ(h.sent[0]["token"], 1);
  p.uploadSaved("u1", "剪贴板图片 1.png", "");  // a repeated answer
  p.localChanged();
  EXPECT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.uploads.size(), 1u);

  // Text in between makes the same picture news again.
  h.image.reset();
  h.local = "text";
  p.localChanged();
  h.local.clear();
  h.image = Bytes{0x89, 'P', 'N', 'G', 1, 2, 3};
  p.localChanged();
  EXPECT_EQ(h.uploads.size(), 2u);

  // Failures say why and leave room for the next try.
  p.uploadSaved("u2", "", "permission denied");
  EXPECT_EQ(h.notices.back(), "剪贴板图片未同步：permission denied");
  h.busy = true;
  h.image = Bytes{1};
  p.localChanged();
  EXPECT_EQ(h.notices.back(), "剪贴板图片未同步：上一个文件还没传完，请稍候");
  h.busy = false;
  h.image = Bytes(kMaxClipImage + 1, 7);
  p.localChanged();
  EXPECT_EQ(h.notices.back(), "剪贴板图片超过 16 MiB，未同步到远端");
  EXPECT_EQ(h.uploads.size(), 2u);

  // Off: nothing goes up.
  p.setEnabled(false);
  h.image = Bytes{2};
  p.localChanged();
  p.connected();
  EXPECT_EQ(h.uploads.size(), 2u);
}

TEST(ClipPeer, HostFilesBecomeTheGroupUntilItsClipboardMovesOn) {
  FakeHost h;
  ClipPeer p(h);
  h.local = "mine";
  p.connected();
  ASSERT_EQ(h.sent.size(), 1u);
  p.fromHost(Json::parse(R"({"t":"clip.files","seq":7,"items":[
      {"name":"a.txt","size":12,"dir":false},{"name":"docs","size":0,"dir":true},
      {"name":"","size":1},"junk",{"name":"gone","size":0,"dir":false}]})"));
  ASSERT_FALSE(h.fileGroups.empty());
  auto& g = h.fileGroups.back();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].Name, "a.txt");
  EXPECT_EQ(g[0].Size, 12);
  EXPECT_FALSE(g[0].Dir);
  EXPECT_TRUE(g[1].Dir);
  EXPECT_EQ(g[2].Name, "gone");
  EXPECT_EQ(h.notices.back(), "远端复制了 3 个文件，可在「远端文件」里一键下载");

  // The host's clipboard holds files now, so the same text copied here
  // again goes out, and the group empties.
  p.localChanged();
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.sent[1]["text"], "mine");
  EXPECT_TRUE(h.fileGroups.back().empty());

  // Text on the host empties the group too; malformed lists are no files.
  p.fromHost(Json{{"t", "clip.files"}, {"items", {{{"name", "b"}, {"size", 1}, {"dir", false}}}}});
  EXPECT_EQ(h.fileGroups.back().size(), 1u);
  p.fromHost(Json{{"t", "clip.set"}, {"text", "host text"}});
  EXPECT_TRUE(h.fileGroups.back().empty());
  p.fromHost(Json{{"t", "clip.files"}, {"items", "nope"}});
  EXPECT_TRUE(h.fileGroups.back().empty());

  // Turning sync off drops the group at once.
  p.fromHost(Json{{"t", "clip.files"}, {"items", {{{"name", "c"}, {"size", 1}, {"dir", false}}}}});
  p.setEnabled(false);
  EXPECT_TRUE(h.fileGroups.back().empty());
}

TEST(ClipPeer, HostPictureLandsHereWithoutEcho) {
  FakeHost h;
  ClipPeer p(h);
  auto announce = [&](Json items, bool image) {
    p.fromHost(Json{{"t", "clip.files"}, {"seq", 3}, {"image", image}, {"items", std::move(items)}});
  };
  Json one = Json::array({{{"name", "剪贴板图片.png"}, {"size", 7}, {"dir", false}}});
  announce(one, true);
  EXPECT_EQ(h.fetches, std::vector<std::string>{"剪贴板图片.png"});
  EXPECT_EQ(h.fileGroups.back().size(), 1u);  // also in the group as a file
  Bytes png{0x89, 'P', 'N', 'G', 9, 9, 9};
  p.pictureFromHost(png);
  EXPECT_EQ(h.image, png);
  EXPECT_EQ(h.notices.back(), "已同步远端剪贴板图片");
  p.localChanged();  // our own write coming back
  EXPECT_TRUE(h.uploads.empty());

  // Not a picture: plain files, two items, a folder or one too large.
  announce(one, false);
  announce(Json::array({{{"name", "a.png"}, {"size", 1}}, {{"name", "b.png"}, {"size", 1}}}), true);
  announce(Json::array({{{"name", "d"}, {"size", 0}, {"dir", true}}}), true);
  announce(Json::array({{{"name", "big.png"}, {"size", kMaxClipImage + 1}}}), true);
  EXPECT_EQ(h.fetches.size(), 1u);

  // Off: not fetched, not applied.
  p.setEnabled(false);
  announce(one, true);
  p.pictureFromHost(Bytes{1, 2});
  EXPECT_EQ(h.fetches.size(), 1u);
  EXPECT_EQ(h.image, png);
}

}  // namespace
}  // namespace omb::viewer
