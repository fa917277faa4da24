#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "common/process.h"
#include "tests/support/eventually.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/decode/h264_decoder.h"

using namespace omb;
using namespace omb::viewer;
using namespace std::chrono_literals;
using omb::test::eventually;

namespace {

// A short Annex B stream made by the real FFmpeg; empty when it is missing.
Bytes testStream(int w, int h, int frames) {
  std::string ff = ffmpegPath();
  if (ff.empty()) return {};
  std::string err;
  auto p = Process::start({ff, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                               ":rate=10",
                           "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                           "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f",
                           "h264", "pipe:1"},
                          err, {.in = false, .out = true, .err = false});
  if (!p) return {};
  Bytes out;
  std::uint8_t buf[4096];
  while (std::size_t n = p->readOut(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
  return p->wait() == 0 ? out : Bytes{};
}

}  // namespace

namespace {

// The "-name value" options of one side of "-i" (lone flags are skipped).
struct SideOptions {
  std::map<std::string, std::string> values;
};

std::pair<SideOptions, SideOptions> splitAtInput(const std::vector<std::string>& args,
                                                 std::string& input, std::string& output) {
  std::pair<SideOptions, SideOptions> sides;
  SideOptions* side = &sides.first;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size() && !args[i + 1].starts_with('-');
    if (a == "-i" && hasValue) {
      input = args[++i];
      side = &sides.second;
    } else if (!a.starts_with('-')) {
      output = a;
    } else if (hasValue) {
      side->values[a] = args[++i];
    }
  }
  return sides;
}

}  // namespace

// The decoder must read raw H.264 from stdin without buffering ahead, and
// write single-threaded BGRA pictures of the unit's size to stdout; the
// order of options within a side is free.
TEST(ViewerH264, DecoderArgsReadLowLatencyH264AndWriteBgraOfTheUnitSize) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{64, 48}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::string input, output;
    auto [in, out] = splitAtInput(h264DecoderArgs(w, h), input, output);
    EXPECT_EQ(input, "pipe:0");
    EXPECT_EQ(output, "pipe:1");
    EXPECT_EQ(in.values["-f"], "h264");
    EXPECT_EQ(in.values["-flags"], "low_delay");
    EXPECT_EQ(in.values["-probesize"], "32");
    EXPECT_EQ(in.values["-analyzeduration"], "0");
    EXPECT_EQ(in.values["-loglevel"], "error");
    EXPECT_EQ(out.values["-threads"], "1");
    EXPECT_EQ(out.values["-f"], "rawvideo");
    EXPECT_EQ(out.values["-pix_fmt"], "bgra");
    EXPECT_EQ(out.values["-vf"], "scale=" + std::to_string(w) + ":" + std::to_string(h));
  }
}

TEST(ViewerH264, UnitsEndWithADelimiter) {
  const Bytes aud = {0, 0, 0, 1, 9, 0xF0};
  const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  Bytes withAud = aud;
  withAud.insert(withAud.end(), slice.begin(), slice.end());
  Bytes want = slice;
  want.insert(want.end(), aud.begin(), aud.end());
  EXPECT_EQ(delimitUnit(withAud), want);
  EXPECT_EQ(delimitUnit(slice), want);  // no leading delimiter: only the trailing one
  Bytes short3 = {0, 0, 1, 9, 0x10, 0, 0, 1, 0x41, 0x9a};
  Bytes want3 = {0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 9, 0xF0};
  EXPECT_EQ(delimitUnit(short3), want3);
  EXPECT_EQ(delimitUnit({}), aud);
  EXPECT_EQ(delimitUnit(Bytes{0, 0, 0, 1}), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 9, 0xF0}));
}

// A lone unit reaches the canvas without waiting for the next one: on a still
// screen the next unit may be long in coming.
TEST(ViewerH264, LoneUnitIsShownWithoutTheNextOne) {
  Bytes stream = testStream(64, 48, 1);
  if (stream.empty()) GTEST_SKIP() << "ffmpeg with libx264 not available";
  Canvas canvas;
  FrameDecoder dec(canvas, {});
  dec.handleFrame(buildMedia(kKindH264, R"({"w":64,"h":48,"key":1,"ts":5})", stream), nullptr);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(canvas.mu);
    return canvas.hasPicture();
  }));
}

TEST(ViewerH264, ErrRingKeepsNewest2048Bytes) {
  ErrRing r;
  r.write(asBytes("  start "));
  EXPECT_EQ(r.str(), "start");
  std::string big(3000, 'x');
  big += "tail";
  r.write(asBytes(big));
  std::string s = r.str();
  EXPECT_EQ(s.size(), 2048u);
  EXPECT_TRUE(s.ends_with("tail"));
  for (int i = 0; i < 100; ++i) r.write(asBytes("0123456789abcdefghij0123456789"));
  EXPECT_EQ(r.str().size(), 2048u);
}

// Real FFmpeg: key-frame wait, decoding into the canvas, stop.
TEST(ViewerH264, RealStreamWaitsForAKeyFrameThenDecodesIntoTheCanvas) {
  Bytes stream = testStream(64, 48, 8);
  if (stream.empty()) GTEST_SKIP() << "ffmpeg with libx264 not available";
  Canvas canvas;
  std::atomic<int> repaints{0};
  FrameDecoder dec(canvas, {.repaint = [&] { ++repaints; }});
  int keyReqs = 0;
  FrameOrigin origin{.requestKey = [&] { ++keyReqs; }};
  // A non-key unit first: dropped with a key-frame request.
  dec.handleFrame(buildMedia(kKindH264, R"({"w":64,"h":48,"key":0})", Bytes{0, 0, 0, 1, 0x41}),
                  &origin);
  EXPECT_EQ(keyReqs, 1);
  EXPECT_EQ(dec.frames(), 0u);
  dec.handleFrame(buildMedia(kKindH264, R"({"w":64,"h":48,"key":1,"ts":5})", stream), &origin);
  EXPECT_EQ(dec.frames(), 1u);
  EXPECT_TRUE(eventually([&] { return repaints.load() >= 3; }));
  {
    std::lock_guard lk(canvas.mu);
    ASSERT_EQ(canvas.width, 64);
    ASSERT_EQ(canvas.height, 48);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) lit += canvas.pixels[i + 1] > 40;
    EXPECT_GT(lit, canvas.pixels.size() / 16);  // the test pattern, not black
  }
  EXPECT_TRUE(dec.h264Running());
  logClearRecent();
  dec.onVideoMode("jpeg");
  EXPECT_FALSE(dec.h264Running());
  EXPECT_FALSE(logContains("H.264 解码器退出"));  // a chosen stop is quiet
}

TEST(ViewerH264, DeadDecoderIsReplacedAtNextUnit) {
  Canvas canvas;
  FrameDecoder dec(canvas, {.ffmpegPath = [] { return std::string("/bin/false"); }});
  Bytes unit = buildMedia(kKindH264, R"({"w":32,"h":32,"key":1})", Bytes{0, 0, 0, 1, 0x65});
  logClearRecent();
  dec.handleFrame(unit, nullptr);
  EXPECT_TRUE(logContains("H.264 解码器启动 32x32"));
  EXPECT_TRUE(eventually([] { return logContains("H.264 解码器退出"); }));
  EXPECT_FALSE(dec.h264Running());
  logClearRecent();
  dec.handleFrame(unit, nullptr);  // starts a fresh process
  EXPECT_TRUE(logContains("H.264 解码器启动 32x32"));
  // Absurd sizes never start a process.
  logClearRecent();
  dec.stopH264();
  dec.handleFrame(buildMedia(kKindH264, R"({"w":100000,"h":100000,"key":1})", Bytes{1}), nullptr);
  EXPECT_FALSE(logContains("H.264 解码器启动"));
}

TEST(ViewerH264, NoDecoderAsksForJpegOncePerProcess) {
  Canvas canvas;
  FrameDecoder dec(canvas, {.ffmpegPath = [] { return std::string(); }});
  int sent = 0;
  std::string last;
  FrameOrigin origin{.sendRaw = [&](std::string t) { ++sent, last = t; }};
  Bytes unit = buildMedia(kKindH264, R"({"w":32,"h":32,"key":1})", Bytes{0, 0, 0, 1, 0x65});
  dec.handleFrame(unit, nullptr);  // no session: nothing sent, not used up
  dec.handleFrame(unit, &origin);
  dec.handleFrame(unit, &origin);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(last, R"({"codec":"jpeg","t":"video.cap"})");
}
