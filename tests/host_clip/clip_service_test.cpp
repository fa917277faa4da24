// The clipboard module against the in-memory clipboard: what the watcher
// announces, how viewer writes are answered and kept from echoing back, and
// how names from the viewer stay inside the shared folder.
#include "host/clip/clip_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "host/clip/clip_picture.h"
#include "host/video/encoders.h"
#include "tests/host_core/fake_clipboard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace omb::clip {
namespace {

namespace fs = std::filesystem;
using host::test::FakeClipboard;

// Stands in for the service's host and keeps what it is told. The lock covers sent and clipFiles
// inside the methods; dir and picture are plain fields that a test sets before it triggers the
// service.
struct RecordingHost final : ClipHost {
  std::mutex mu;
  std::vector<Json> sent;
  // Starts with a marker, so a test can tell a list that was cleared from one that was never set.
  std::vector<std::string> clipFiles{"unset"};
  std::string dir;
  void sendJSON(const Json& m) override {
    std::lock_guard lk(mu);
    sent.push_back(m);
  }
  std::string sharedDir() override { return dir; }
  std::string picture;  // where a copied picture is kept
  std::string pictureFile() override { return picture; }
  void setClipFiles(std::vector<std::string> p) override {
    std::lock_guard lk(mu);
    clipFiles = std::move(p);
  }
  // Hands over the messages since the last call and empties the list, so each step of a test sees
  // only its own.
  std::vector<Json> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

// An opaque picture of one colour. The check inside is an EXPECT because a fatal assertion cannot
// be used in a function that returns a value.
Bytes pngOf(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4), out, scratch;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  EXPECT_TRUE(video::encodePNG(rgba.data(), w, h, out, scratch));
  return out;
}

void writeBytes(const std::string& path, const Bytes& b) {
  test::writeFile(path, std::string(b.begin(), b.end()));
}

// Drives the service by hand: tick() runs one watcher pass, ask() delivers one viewer message, and
// both return what the host was sent. Time is the fake clock's and is moved by the tests.
class ClipTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  RecordingHost host;
  FakeClipboard board;
  test::FakeClock clock;
  // Declared after the three objects it is given, so it is built after them and destroyed before
  // them.
  ClipService svc{host, board, clock};

  void SetUp() override {
    // Set when svc already exists, so the service has to ask for the folder when it needs it and
    // not at construction.
    host.dir = tmp / "shared";
    fs::create_directories(host.dir);
  }
  std::string shared(const std::string& name) { return host.dir + "/" + name; }
  std::vector<Json> tick() {
    svc.watchTick();
    return host.take();
  }
  // Returns the last message, because a toast can come before the answer. With no answer it
  // records a failure and returns an empty value, as back() on an empty vector is undefined.
  Json ask(const Json& m) {
    svc.onMessage(m["t"].get<std::string>(), m);
    auto out = host.take();
    EXPECT_FALSE(out.empty());
    return out.empty() ? Json{} : out.back();
  }
};

TEST_F(ClipTest, WatcherAnnouncesNewTextOnce) {
  EXPECT_TRUE(tick().empty());  // empty text is never announced
  board.userCopiesText("你好 😀");
  auto out = tick();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Json{{"t", "clip.set"}, {"text", "你好 😀"}}));
  // Announcing text clears the list, which held the marker until now.
  EXPECT_TRUE(host.clipFiles.empty());

  // Nothing new: the clipboard is not even read again.
  int reads = board.reads;
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(board.reads, reads);

  // The same text copied again moves the sequence on but is not sent twice.
  board.userCopiesText("你好 😀");
  EXPECT_TRUE(tick().empty());

  // Too long to push; a later short copy still goes out.
  board.userCopiesText(std::string(kMaxTextOut + 1, 'x'));
  EXPECT_TRUE(tick().empty());
  // Exactly the limit is still sent; the copy before was one byte over.
  board.userCopiesText(std::string(kMaxTextOut, 'y'));
  EXPECT_EQ(tick().size(), 1u);
}

TEST_F(ClipTest, WatcherListsCopiedFiles) {
  test::writeFile(shared("a.txt"), "12345");
  fs::create_directories(shared("folder"));
  // The third path is never created. It is announced all the same, with size 0 and not as a
  // folder.
  std::vector<std::string> paths{shared("a.txt"), shared("folder"), shared("vanished.bin")};
  board.userCopiesFiles(paths);
  auto out = tick();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["t"], "clip.files");
  EXPECT_EQ(out[0]["seq"], board.seq);
  EXPECT_EQ(out[0]["items"], Json::parse(R"([{"name":"a.txt","size":5,"dir":false},
      {"name":"folder","size":0,"dir":true},{"name":"vanished.bin","size":0,"dir":false}])"));
  // The full paths stay with the host in the order of the items, while the viewer gets only names.
  EXPECT_EQ(host.clipFiles, paths);
  EXPECT_TRUE(tick().empty());

  // Text afterwards replaces the list that "file.get" serves from.
  board.userCopiesText("plain");
  EXPECT_EQ(tick().at(0)["t"], "clip.set");
  EXPECT_TRUE(host.clipFiles.empty());
}

// A picture copied on the host is kept as a PNG file and announced as the
// one clipboard file, marked as a picture; the same picture is not sent
// twice, and text afterwards goes out even when it is the old text.
TEST_F(ClipTest, WatcherKeepsACopiedPictureForTheViewer) {
  // The test does not create data/clip, so keeping the picture includes making its folders.
  host.picture = tmp / "data/clip/剪贴板图片.png";
  board.userCopiesText("before");
  // Takes "before" as the last text sent; without the picture in between, copying it again would
  // be a repeat and stay unsent.
  tick();
  Bytes png = pngOf(3, 2, 10, 20, 30);
  board.userCopiesPicture(png);
  auto out = tick();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["t"], "clip.files");
  EXPECT_EQ(out[0]["image"], true);
  EXPECT_EQ(out[0]["seq"], board.seq);
  EXPECT_EQ(out[0]["items"], (Json::array({Json{{"name", "剪贴板图片.png"}, {"size", png.size()}, {"dir", false}}})));
  EXPECT_EQ(host.clipFiles, std::vector<std::string>{host.picture});
  std::string kept = test::readFile(host.picture);
  // The kept file has the copied bytes themselves, not a new encoding of the picture.
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), png);

  board.userCopiesPicture(png);
  EXPECT_TRUE(tick().empty());
  board.userCopiesText("before");
  ASSERT_EQ(tick().size(), 1u);

  // Too large to keep: not announced; nowhere to keep it: logged, not sent.
  board.userCopiesPicture(Bytes(kMaxPictureFile + 1, 1));
  EXPECT_TRUE(tick().empty());
  host.picture = tmp / "shared";  // a folder: the file cannot be replaced
  board.userCopiesPicture(pngOf(1, 1, 1, 2, 3));
  EXPECT_TRUE(tick().empty());
}

TEST_F(ClipTest, ViewerTextIsWrittenAnsweredAndNotEchoed) {
  // Lets the watcher see the initial clipboard, so the later ticks concern only the writes made
  // here.
  tick();
  // A token can be any JSON value and comes back unchanged; a request without one is answered with
  // null. The token is also part of the text, so each write differs from the one before.
  struct Case {
    Json token;
    bool present;
  } cases[] = {{"abc", true}, {42, true}, {Json{{"k", {1, 2}}}, true}, {nullptr, false}};
  for (auto& c : cases) {
    Json m{{"t", "clip.set"}, {"text", "from viewer " + c.token.dump()}};
    if (c.present) m["token"] = c.token;
    Json done = ask(m);
    EXPECT_EQ(done, (Json{{"t", "clip.done"}, {"token", c.token}, {"err", ""}}));
    EXPECT_EQ(board.text, "from viewer " + c.token.dump());
  }
  // Neither inside the quiet window nor after it: it is the viewer's own text.
  EXPECT_TRUE(tick().empty());
  // One step past the quiet window, where only recognising the viewer's own text can keep it from
  // being sent back.
  clock.advance(kSuppressMs + 1);
  EXPECT_TRUE(tick().empty());

  // A copy on the host while the window is open waits until it closes.
  ask(Json{{"t", "clip.set"}, {"text", "v2"}});
  board.userCopiesText("host copy");
  clock.advance(kSuppressMs - 1);
  EXPECT_TRUE(tick().empty());
  clock.advance(2);
  EXPECT_EQ(tick().at(0)["text"], "host copy");
}

TEST_F(ClipTest, ViewerWriteFailuresAreReported) {
  board.failWrites = "剪贴板正被其他程序占用";
  EXPECT_EQ(ask(Json{{"t", "clip.set"}, {"text", "x"}, {"token", 1}})["err"], "剪贴板正被其他程序占用");
  // Cleared so that the next error can come only from the text's length.
  board.failWrites.reset();

  // One byte over the limit: the answer carries the token and an error, and nothing is written,
  // not even a shortened text.
  Json big = ask(Json{{"t", "clip.set"}, {"text", std::string(kMaxTextIn + 1, 'z')}, {"token", 2}});
  EXPECT_EQ(big["token"], 2);
  EXPECT_FALSE(big["err"].get<std::string>().empty());
  EXPECT_TRUE(board.text.empty());
}

// The viewer's question is answered with the same messages the watcher sends. Unlike the watcher,
// it answers empty text too, so the viewer always hears back here.
TEST_F(ClipTest, ClipGetAnswersFilesOrText) {
  board.userCopiesText("now");
  EXPECT_EQ(ask(Json{{"t", "clip.get"}}), (Json{{"t", "clip.set"}, {"text", "now"}}));
  board.userCopiesText("");
  EXPECT_EQ(ask(Json{{"t", "clip.get"}}), (Json{{"t", "clip.set"}, {"text", ""}}));
  test::writeFile(shared("f.txt"), "ab");
  board.userCopiesFiles({shared("f.txt")});
  Json files = ask(Json{{"t", "clip.get"}});
  EXPECT_EQ(files["t"], "clip.files");
  EXPECT_EQ(files["seq"], board.seq);
  EXPECT_EQ(files["items"][0]["size"], 2);
  // Answering with files also hands the host their paths, just as a watcher pass does.
  EXPECT_EQ(host.clipFiles, std::vector<std::string>{shared("f.txt")});
}

TEST_F(ClipTest, ImagesFromTheSharedFolder) {
  writeBytes(shared("red.png"), pngOf(3, 2, 255, 0, 0));
  Json ok = ask(Json{{"t", "clip.image"}, {"name", "red.png"}, {"token", "i1"}});
  EXPECT_EQ(ok, (Json{{"t", "clip.done"}, {"token", "i1"}, {"err", ""}}));
  ASSERT_TRUE(board.picture);
  EXPECT_EQ(board.picture->width, 3);
  EXPECT_EQ(board.picture->height, 2);
  // Six red pixels: RGBA 255, 0, 0, 255 becomes 0, 0, 255, 255 in BGRA order.
  EXPECT_EQ(board.picture->bgra, (Bytes{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255,
                                        0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}));
  // A picture written for the viewer is not announced back to it.
  EXPECT_TRUE(tick().empty());

  test::writeFile(shared("note.txt"), "not a picture");
  // A valid PNG of few rows, so it is the width that gets it refused.
  writeBytes(shared("wide.png"), pngOf(20000, 10, 0, 0, 0));
  // Lies beside the shared folder, not in it; the link made next is inside the folder but resolves
  // to this file.
  test::writeFile(tmp / "outside.png", std::string(10, 'x'));
  fs::create_symlink(tmp / "outside.png", shared("link.png"));
  EXPECT_EQ(sharedFile(host.dir, "link.png"), "");
  // Only the start of the error is compared, as decoding errors go on with details. The not-found
  // error quotes the name as the viewer sent it, with its "../".
  struct Case {
    std::string name, errPrefix;
  } cases[] = {
      {"note.txt", "图片解码失败："},
      {"wide.png", "图片尺寸无效或过大"},
      {"missing.png", "找不到图片文件：missing.png"},
      {"../outside.png", "找不到图片文件：../outside.png"},  // only "outside.png" in the folder
      {"link.png", "找不到图片文件：link.png"},             // leads out of the folder
  };
  for (auto& c : cases) {
    Json done = ask(Json{{"t", "clip.image"}, {"name", c.name}});
    EXPECT_TRUE(done["token"].is_null());
    EXPECT_TRUE(done["err"].get<std::string>().starts_with(c.errPrefix)) << c.name << ": " << done["err"];
  }
}

TEST_F(ClipTest, JpegPicturesDecode) {
  // Just the opening markers of a JPEG: enough to be tried, too little to decode, so an error
  // comes back instead of a picture.
  auto pic = decodePicture(Bytes{0xFF, 0xD8, 0xFF, 0xE0});
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().message.starts_with("图片解码失败：")) << pic.error().message;
  // The fourth byte is 200 as well, but JPEG stores no alpha, so decoding must give 255 there.
  // Colours are compared with a tolerance because the coding is lossy.
  std::vector<std::uint8_t> rgba(16 * 8 * 4, 200);
  video::JpegEncoder enc;
  auto jpeg = enc.encode(rgba.data(), 16, 8, 16 * 4, video::PixelOrder::RGBA, 90);
  ASSERT_TRUE(jpeg);
  auto ok = decodePicture(*jpeg);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width, 16);
  EXPECT_EQ(ok->bgra.size(), 16u * 8 * 4);
  EXPECT_NEAR(ok->bgra[0], 200, 3);
  EXPECT_EQ(ok->bgra[3], 255);
}

TEST_F(ClipTest, FilesFromTheSharedFolder) {
  test::writeFile(shared("one.txt"), "1");
  test::writeFile(shared("two.txt"), "2");
  test::writeFile(tmp / "secret.txt", "s");
  fs::create_symlink(tmp / "secret.txt", shared("sneaky.txt"));

  // Two of six names survive. The empty one and the number are skipped, "../secret.txt" is looked
  // up as "secret.txt" inside the folder where there is none, and the link leads out. The order of
  // the rest is kept.
  Json m{{"t", "clip.setfiles"}, {"names", {"one.txt", "", 7, "../secret.txt", "sneaky.txt", "two.txt"}}, {"token", 5}};
  // Called directly and not through ask(), since the toast sent before the answer is checked too.
  svc.onMessage("clip.setfiles", m);
  auto out = host.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Json{{"t", "toast"}, {"msg", "已在远端复制 2 个文件，到资源管理器按 Ctrl+V 即可粘贴"}}));
  EXPECT_EQ(out[1], (Json{{"t", "clip.done"}, {"token", 5}, {"err", ""}}));
  std::vector<std::string> want{shared("one.txt"), shared("two.txt")};
  EXPECT_EQ(board.files, want);
  EXPECT_EQ(host.clipFiles, want);
  // The files just written are the viewer's own request, so the watcher does not announce them.
  EXPECT_TRUE(tick().empty());

  // An array without a usable name, a bare string and null all get the same answer. The string is
  // refused although one.txt exists: names has to be an array.
  for (Json names : {Json::array({"nope.txt", "/etc/passwd", "sneaky.txt"}), Json("one.txt"), Json()}) {
    Json req{{"t", "clip.setfiles"}, {"names", names}};
    svc.onMessage("clip.setfiles", req);
    out = host.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Json{{"t", "toast"}, {"msg", "共享目录里找不到要复制的文件"}}));
    EXPECT_EQ(out[1], (Json{{"t", "clip.done"}, {"token", nullptr}, {"err", "文件未找到"}}));
  }

  // A failed write reaches the viewer twice: worded for the user in the toast, and as the bare
  // reason in the answer to the request.
  board.failWrites = "剪贴板正被其他程序占用";
  svc.onMessage("clip.setfiles", Json{{"t", "clip.setfiles"}, {"names", {"one.txt"}}});
  out = host.take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["msg"], "写入远端剪贴板失败：剪贴板正被其他程序占用");
  EXPECT_EQ(out[1]["err"], "剪贴板正被其他程序占用");
}

// A name is cut to its last component, with "/" and "\" both separating, and joined to the folder.
// An empty result means refusal; a path comes back even for a file that does not exist, so callers
// must still handle a missing one.
TEST(SharedFile, StaysInsideTheFolder) {
  test::TempDir tmp;
  std::string dir = tmp / "s";
  fs::create_directories(dir + "/sub");
  // A link inside the folder to its own parent, so "up" is a plain name that still leads out.
  fs::create_directory_symlink(tmp.path, dir + "/up");
  EXPECT_EQ(sharedFile(dir, "a.txt"), dir + "/a.txt");
  EXPECT_EQ(sharedFile(dir, "..\\..\\a.txt"), dir + "/a.txt");
  EXPECT_EQ(sharedFile(dir, "C:\\Windows\\a.txt"), dir + "/a.txt");
  // ".." has no separator to cut at, so it is replaced by "_" instead of naming the parent.
  EXPECT_EQ(sharedFile(dir, ".."), dir + "/_");
  EXPECT_EQ(sharedFile(dir, "up"), "");
  EXPECT_EQ(sharedFile("", "a.txt"), "");
}

}  // namespace
}  // namespace omb::clip
