// The X11 clipboard back end on a private Xvfb, checked against another X
// client (xclip) in both directions.
#include "host/platform/linux/clipboard_x11.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/process.h"
#include "host/clip/clip_picture.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

namespace omb::host::linux_impl {
namespace {

using omb::test::eventually;

// Puts the X11 clipboard back end and a separate xclip process on the same X server and compares
// what each side reads. For our own offers a test writes through `board` and fetches one target at
// a time with runXclipOut(). For foreign ones xclipIn() starts a process that holds the selection,
// and the test waits for sequence() or the contents to change before reading, because the new
// owner appears asynchronously. The fixture supplies the server and the board to those tests; the
// bitmap and URI parser tests run without either.
std::string runXclipOut(const std::string& target) {
  std::string err;
  auto p = Process::start({"xclip", "-selection", "clipboard", "-o", "-t", target}, err, {.in = false, .err = false});
  // Returned as if it were clipboard contents, so the caller's comparison fails and prints the
  // reason.
  if (!p) return "start failed: " + err;
  std::string out;
  std::uint8_t buf[65536];
  while (std::size_t n = p->readOut(buf, sizeof buf)) out.append(reinterpret_cast<char*>(buf), n);
  // Only after the output is drained: a child with more to write than the pipe holds, such as the
  // 400 x 300 bitmap, would block and not exit.
  p->wait();
  return out;
}

// xclip owning the clipboard until it is killed.
std::unique_ptr<Process> xclipIn(const std::string& target, const std::string& data) {
  std::string err;
  // `-quiet` keeps xclip in the foreground. Otherwise it forks, and ending this process would
  // leave the copy in the background owning the clipboard.
  auto p = Process::start({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", target}, err,
                          {.in = true, .out = false, .err = false});
  if (!p) return nullptr;
  p->writeIn(asBytes(data), err);
  // xclip reads its input to the end before it takes the selection, so without this it would not
  // become the owner.
  p->closeIn();
  return p;
}

class ClipboardX11 : public ::testing::Test {
 protected:
  // Declared before `board`, hence destroyed after it: the clipboard closes while its server still
  // runs.
  omb::test::Xvfb xvfb{320, 240};
  std::unique_ptr<Clipboard> board;

  void SetUp() override {
    if (!xvfb.ok()) GTEST_SKIP() << "no X server for this test: " << xvfb.error();
    if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    std::string err;
    // DISPLAY has to name the private server by now, since no display is passed in here.
    board = makeX11Clipboard(&err);
    ASSERT_TRUE(board) << err;
  }
};

TEST_F(ClipboardX11, OurTextIsReadByOthers) {
  auto before = board->sequence();
  ASSERT_TRUE(board->writeText("héllo 😀 世界"));
  // Our own write moves the sequence too, not just a change by another client.
  EXPECT_NE(board->sequence(), before);
  EXPECT_EQ(runXclipOut("UTF8_STRING"), "héllo 😀 世界");
  EXPECT_EQ(runXclipOut("text/plain;charset=utf-8"), "héllo 😀 世界");
  std::string targets = runXclipOut("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  // Our own contents read back without a round trip through the server.
  EXPECT_EQ(board->readText(), "héllo 😀 世界");
}

TEST_F(ClipboardX11, OthersTextAndFilesAreSeen) {
  // Taken before xclip starts; read afterwards, it could already include the change and the wait
  // would time out.
  auto seq = board->sequence();
  std::string big(600 * 1024, 'q');
  // Three bytes in UTF-8, making 614,403 in total. Placed last, it exposes a transfer that loses
  // its tail.
  big += "尾";
  auto owner = xclipIn("UTF8_STRING", big);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(eventually([&] { return board->sequence() != seq; }));
  EXPECT_EQ(board->readText(), big);
  EXPECT_TRUE(board->readFiles().empty());
  owner.reset();

  // The old owner's exit is a change too: wait for the new contents.
  owner = xclipIn("text/uri-list", "# comment\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/srv/%E4%B8%AD\r\nhttp://x/y\r\n");
  ASSERT_TRUE(eventually([&] { return !board->readFiles().empty(); }));
  // The comment line and the http entry are dropped, `localhost` counts as this machine, and the
  // escapes are decoded as UTF-8 bytes.
  EXPECT_EQ(board->readFiles(), (std::vector<std::string>{"/tmp/a b.txt", "/srv/中"}));
  owner.reset();

  // The first line names the operation and must not come back as a path.
  owner = xclipIn("x-special/gnome-copied-files", "copy\nfile:///home/u/x.png");
  ASSERT_TRUE(eventually([&] { return board->readFiles() == std::vector<std::string>{"/home/u/x.png"}; }));
}

TEST_F(ClipboardX11, PicturesAreOfferedAsPngAndBmp) {
  // Large enough that both answers go out in INCR steps.
  ClipPicture pic{400, 300, Bytes(400 * 300 * 4)};
  // Blue follows the pixel index, green the row (1600 bytes each), red the byte offset. Pixel x=3,
  // y=2 starts at i=3212 and gets 50, 2, 180, 255, so swapped channels or shifted rows show up.
  for (std::size_t i = 0; i < pic.bgra.size(); i += 4) {
    pic.bgra[i] = std::uint8_t(i / 4 % 251);
    pic.bgra[i + 1] = std::uint8_t(i / 1600 % 253);
    pic.bgra[i + 2] = std::uint8_t(i % 7 * 30);
    pic.bgra[i + 3] = 255;
  }
  ASSERT_TRUE(board->writePicture(pic));
  std::string bmp = runXclipOut("image/bmp");
  Bytes want = bmpFile(pic);
  // Fatal on purpose of the next check: std::equal walks want.size() bytes of `bmp` and would run
  // past a shorter one.
  ASSERT_EQ(bmp.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(bmp.data())));
  std::string png = runXclipOut("image/png");
  // Compared after decoding, since the same picture can be compressed into different PNG bytes.
  auto back = clip::decodePicture(asBytes(png));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width, 400);
  EXPECT_EQ(back->bgra, pic.bgra);
}

TEST_F(ClipboardX11, OthersPicturesAreReadAsPng) {
  EXPECT_TRUE(board->readPicturePng().empty());
  // Large enough to come in INCR steps.
  std::string png(300 * 1024, '\0');
  // Not a real PNG: the bytes run 0, 13, 26 and so on. Equality below therefore shows that a
  // foreign image/png is passed on unchanged, not decoded first.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = char(i * 13 % 256);
  auto seq = board->sequence();
  auto owner = xclipIn("image/png", png);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(eventually([&] { return board->sequence() != seq; }));
  Bytes got = board->readPicturePng();
  EXPECT_EQ(std::string(got.begin(), got.end()), png);
  EXPECT_TRUE(board->readText().empty());
  owner.reset();

  // Ours reads back as the PNG we offer.
  ClipPicture pic{2, 2, Bytes(16, 200)};
  ASSERT_TRUE(board->writePicture(pic));
  auto back = clip::decodePicture(board->readPicturePng());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->bgra, pic.bgra);
}

// A program that offers only a bitmap: read as PNG of the same picture.
TEST_F(ClipboardX11, OthersBitmapsAreReadAsPng) {
  ClipPicture pic{30, 20, Bytes(30 * 20 * 4)};
  // The first pixel is 0, 7, 14, 255. The fourth bytes are opaque because a bitmap whose fourth
  // bytes are all zero reads back as 255.
  for (std::size_t i = 0; i < pic.bgra.size(); ++i) pic.bgra[i] = std::uint8_t(i % 4 == 3 ? 255 : i * 7);
  Bytes bmp = bmpFile(pic);
  auto seq = board->sequence();
  auto owner = xclipIn("image/bmp", std::string(bmp.begin(), bmp.end()));
  ASSERT_TRUE(owner);
  ASSERT_TRUE(eventually([&] { return board->sequence() != seq; }));
  auto back = clip::decodePicture(board->readPicturePng());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->bgra, pic.bgra);
}

TEST(BmpPictures, RowOrdersDepthsAndRefusals) {
  ClipPicture pic{3, 2, Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}};
  Bytes bmp = bmpFile(pic);
  auto back = pictureFromBmp(bmp);
  ASSERT_TRUE(back);
  ClipPicture opaque = pic;
  for (std::size_t i = 3; i < opaque.bgra.size(); i += 4) opaque.bgra[i] = 255;
  EXPECT_EQ(back->bgra, opaque.bgra);  // an all-zero fourth byte is padding

  // 24 bits, top-down (negative height), rows padded to four bytes.
  Bytes top(54 + 2 * 12, 0);
  // Little-endian fields: pixel data at 54, a 40-byte info header, width 3, one plane, 24 bits.
  // Three pixels take 9 bytes, padded to 12 a row.
  top[0] = 'B', top[1] = 'M', top[10] = 54, top[14] = 40, top[18] = 3, top[26] = 1, top[28] = 24;
  for (int i = 22; i < 26; ++i) top[std::size_t(i)] = 0xff;  // height -1 ...
  top[22] = 0xfe;                                              // ... made -2
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) top[54 + std::size_t(y) * 12 + std::size_t(x) * 3 + std::size_t(c)] = std::uint8_t(y * 100 + x * 10 + c);
  auto t = pictureFromBmp(top);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->height, 2);
  EXPECT_EQ((Bytes(t->bgra.begin(), t->bgra.begin() + 4)), (Bytes{0, 1, 2, 255}));
  // The result has four bytes a pixel, so row 1 starts at 12. Finding 100 there shows the first
  // stored row stayed on top.
  EXPECT_EQ((Bytes(t->bgra.begin() + 12, t->bgra.begin() + 16)), (Bytes{100, 101, 102, 255}));

  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"not a bitmap", [](Bytes& b) { b[0] = 'P'; }},
      {"16 bits", [](Bytes& b) { b[28] = 16; }},
      {"compressed", [](Bytes& b) { b[30] = 1; }},
      {"too wide", [](Bytes& b) { b[18] = 0x01, b[19] = 0x40, b[20] = 0; }},  // 16385
      {"no width", [](Bytes& b) { b[18] = 0; }},
      {"data offset past the end", [](Bytes& b) { b[10] = 200; }},
      {"header only", [](Bytes& b) { b.resize(20); }},
  };
  for (const Case& c : cases) {
    // A fresh copy of the valid bitmap for each case, so a refusal can only come from that case's
    // own change.
    Bytes b = bmp;
    c.spoil(b);
    EXPECT_FALSE(pictureFromBmp(b)) << c.what;
  }
}

TEST_F(ClipboardX11, OurFilesAreOfferedAsACopy) {
  ASSERT_TRUE(board->writeFiles({"/tmp/a b.txt", "/srv/中"}));
  EXPECT_EQ(runXclipOut("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///srv/%E4%B8%AD\r\n");
  // Unlike the URI list, lines here are split by a bare line feed and the last one has no
  // terminator.
  EXPECT_EQ(runXclipOut("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///srv/%E4%B8%AD");
  EXPECT_EQ(board->readFiles(), (std::vector<std::string>{"/tmp/a b.txt", "/srv/中"}));
  EXPECT_FALSE(board->writeFiles({}));

  // Someone else copies: our offer is gone.
  auto seq = board->sequence();
  auto owner = xclipIn("UTF8_STRING", "theirs");
  ASSERT_TRUE(eventually([&] { return board->sequence() != seq; }));
  // The new owner offers text only, so the paths we wrote must not linger.
  EXPECT_TRUE(board->readFiles().empty());
  EXPECT_EQ(board->readText(), "theirs");
}

TEST(UriLists, OnlyLocalFilePaths) {
  // A foreign host, the single-slash form, an escaped NUL and a line without a scheme are dropped;
  // the incomplete escape `%2` is kept literally.
  EXPECT_EQ(pathsFromUris("file:///a\nfile://otherhost/b\nfile:/c\nfile:///d%2\nfile:///e%00f\ncut"),
            (std::vector<std::string>{"/a", "/d%2"}));
  std::string many;
  for (int i = 0; i < 1100; i++) many += "file:///f" + std::to_string(i) + "\n";
  // The result is capped: 1100 valid lines give 1000 paths.
  EXPECT_EQ(pathsFromUris(many).size(), 1000u);
}

}  // namespace
}  // namespace omb::host::linux_impl
