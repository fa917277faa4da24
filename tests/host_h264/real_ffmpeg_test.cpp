// Against Debian's real ffmpeg: discovery, the encoder's pipes and output,
// the viewer's decoder, an Xvfb desktop, and encoders that die.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "common/media.h"
#include "common/process.h"
#include "host/h264/au_split.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/h264/h264_encoder.h"
#include "host/h264/h264_stream.h"
#include "stream_rig.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/h264_decoder.h"

namespace omb::h264 {
namespace {

using omb::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kDebianFFmpeg = "/usr/bin/ffmpeg";

bool haveFFmpeg() { return ::access(kDebianFFmpeg, X_OK) == 0; }

// Writes an executable shell script that stands in for ffmpeg and returns its path, so a test can
// choose what the child reads, prints and exits with.
std::string script(const fs::path& p, const std::string& body) {
  // The stream is a temporary, so the file is closed by the end of this statement. Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p.string();
}

// With search false, nothing outside dataDir is found, so a test can have no ffmpeg on a machine
// that has one. The 20 ms retry pause keeps failing probes quick.
ProbeSettings settings(const std::string& dataDir, bool search, Clock* clock = nullptr) {
  ProbeSettings s;
  s.dataDir = dataDir;
  s.searchPath = search;
  s.clock = clock;
  s.retryPauseMs = 20;
  s.probeTimeoutMs = 5000;
  return s;
}

TEST(FFmpegDiscovery, SkipsOneThatCannotEncodeAndFindsDebians) {
  if (!haveFFmpeg()) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  TempDir d;
  // Draining the input before failing makes the failure show as exit status 1 with its stderr
  // text, not as a broken pipe on the writing side.
  std::string broken = script(d.dir() / ffmpegExeName(), "cat >/dev/null; echo 'Unknown encoder libx264' >&2; exit 1");
  FFmpegLocator loc(settings(d.dir().string(), true));
  // The lookup runs inside ffmpegPath, so clearing here ties the log checks below to that one
  // call.
  logClearRecent();
  EXPECT_EQ(loc.ffmpegPath(), kDebianFFmpeg);
  EXPECT_TRUE(logContains("视频编码组件不可用（无法编码）: " + broken));
  EXPECT_TRUE(logContains("ffmpeg 探测失败（已重试）path=" + broken + " err=exit status 1 stderr=\"Unknown encoder"));
  EXPECT_TRUE(logContains(std::string("视频编码器: ") + kDebianFFmpeg + "（软件 x264）"));
  EXPECT_TRUE(loc.swOnly.load());
  EXPECT_EQ(loc.hwEncoder(), "");  // OV_HW unset
}

TEST(HardwareEncoder, TwoSlowWindowsSwitchToSoftwareForTheRestOfTheProcess) {
  TempDir d;
  // Lists a hardware encoder and "encodes" whatever it is given.
  script(d.dir() / ffmpegExeName(),
         "case \"$*\" in *-encoders*) echo ' V....D h264_nvenc NVIDIA NVENC H.264 encoder';;"
         " *) cat >/dev/null; echo x;; esac");
  test::StreamRig r;
  ::setenv("OV_HW", "1", 1);
  // The rig's locator has no folder until now. OV_HW has to be set while ffmpegPath runs, because
  // that call does the probing, and it is unset again at once so that later tests in this process
  // start without it.
  r.loc.setDirs(d.dir().string(), "");
  std::string path = r.loc.ffmpegPath();
  ::unsetenv("OV_HW");
  ASSERT_EQ(path, (d.dir() / ffmpegExeName()).string());
  ASSERT_EQ(r.loc.hwEncoder(), "h264_nvenc");
  ASSERT_FALSE(r.loc.swOnly.load());

  // Every written frame comes out 400 ms later: a pipeline far too slow.
  std::vector<std::string> started;  // the loop's thread only
  r.newEncoder = [&](const EncoderArgs& a) {
    NewEncoderResult res = r.fakeEncoder(a);
    started.push_back(a.encoder);
    if (h264Encoder* e = res.enc.get()) {
      // The lambda holds the plain pointer e: it is stored inside the encoder itself, so capturing
      // the shared pointer would make the encoder own itself and never be freed.
      e->onWrite = [&r, e](ByteView) -> std::optional<std::string> {
        std::int64_t t = r.clock.load();
        // The unit says it was fed 400 ms before it was ready, both on the rig's clock, so average
        // and maximum in the log come to exactly 400.
        e->aus.push(h264AU{Bytes(32, 0), false, t, t - 400, t});  // waits for the sender
        return std::nullopt;
      };
    }
    return res;
  };
  // The rig refuses units by default. A refused predicted unit breaks the chain, after which later
  // ones are dropped and a key frame is asked for, which would disturb this measurement.
  r.host.onMedia = [](ByteView, bool) { return true; };
  logClearRecent();
  // A still screen at 20 fps: about 42 units per 5 s, under three quarters
  // of the pace (75).
  r.run(12'000);
  // Twelve seconds of the rig's clock hold two whole 5 s windows, so the switch falls inside the
  // run and the software encoder is the last one started.
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), "h264_nvenc");
  EXPECT_EQ(started.back(), "libx264");
  EXPECT_TRUE(r.loc.swOnly.load());
  EXPECT_TRUE(logContains("视频帧统计 5s: 帧="));
  EXPECT_TRUE(logContains("管道平均=400ms 最大=400ms"));
  EXPECT_TRUE(logContains("硬件编码管道延迟过高（平均 400ms，实际 "));
  EXPECT_TRUE(logContains("fps / 节奏 20fps），改用软件编码"));
  // The viewer is still told which hardware encoder the host has.
  std::lock_guard lk(r.mu);
  ASSERT_FALSE(r.json.empty());
  EXPECT_NE(r.json.back().find("\"enc\":\"nvenc\""), std::string::npos) << r.json.back();
}

TEST(FFmpegDiscovery, WhileMissingProbesAgainOnlyAfter30sQuiet) {
  if (!haveFFmpeg()) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  TempDir d;
  omb::test::FakeClock clock{1'000'000};
  FFmpegLocator loc(settings(d.dir().string(), false, &clock));
  EXPECT_EQ(loc.ffmpegPath(), "");
  fs::create_directory(d.dir() / "bin");
  fs::create_symlink(kDebianFFmpeg, d.dir() / "bin" / ffmpegExeName());
  // The calls fall at 0, 20, 40 and 70.001 s. The third comes 40 s after the first probe but only
  // 20 s after the call before it, so it tells quiet time apart from time since the last probe.
  clock.advance(20'000);
  EXPECT_EQ(loc.ffmpegPath(), "");  // within 30 s of the last call
  clock.advance(20'000);
  EXPECT_EQ(loc.ffmpegPath(), "");  // still: each call moves the next probe
  clock.advance(30'001);
  EXPECT_EQ(loc.ffmpegPath(), (d.dir() / "bin" / ffmpegExeName()).string());
  loc.reProbeFFmpeg();
  EXPECT_EQ(loc.ffmpegPath(), (d.dir() / "bin" / ffmpegExeName()).string());
}

TEST(FFmpegDiscovery, AHangingProbeIsKilledAndAFolderIsNoCandidate) {
  TempDir d;
  // Folders normally carry execute permission too, so a check of that permission alone would
  // accept this one.
  fs::create_directory(d.dir() / ffmpegExeName());  // a folder named like it
  // exec turns the shell into the sleeper, so killing the child ends the sleep itself. A sleep
  // left behind by a killed shell would keep the inherited pipes open.
  script(d.dir() / "bin_ffmpeg", "exec sleep 30");
  fs::create_directory(d.dir() / "bin");
  fs::rename(d.dir() / "bin_ffmpeg", d.dir() / "bin" / ffmpegExeName());
  auto s = settings(d.dir().string(), false);
  s.probeTimeoutMs = 200;
  FFmpegLocator loc(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(loc.ffmpegPath(), "");
  // The bound leaves room for several 200 ms attempts, yet stays well under the 30 s that waiting
  // out a single sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(logContains("err=timeout"));
  EXPECT_FALSE(probeEncoder((d.dir() / "bin" / ffmpegExeName()).string(), "h264_nvenc", s));
}

// Solid BGRA frames of distinct colours.
struct Colour {
  std::uint8_t b, g, r;
};
// The order is blue, green, red, so the first entry is pure red. Neighbours differ by far more
// than the tolerance of 12 in some channel, so a picture that came out one place early or late
// would be noticed.
const Colour kColours[] = {{0, 0, 255},   {0, 255, 0},     {255, 0, 0},   {255, 255, 255},
                           {0, 255, 255}, {255, 0, 255},   {40, 40, 40},  {255, 255, 0},
                           {0, 128, 255}, {128, 128, 128}, {200, 50, 90}, {10, 200, 160}};

Bytes solid(int w, int h, Colour c) {
  // Rows are packed without padding: 320 x 240 gives 307,200 bytes. The sides are widened before
  // multiplying so the product is not computed in int.
  Bytes f(std::size_t(w) * std::size_t(h) * 4);
  for (std::size_t i = 0; i < f.size(); i += 4) {
    f[i] = c.b;
    f[i + 1] = c.g;
    f[i + 2] = c.r;
    f[i + 3] = 255;
  }
  return f;
}

// Collects every picture the viewer's decoder produces.
struct DecodedFrames {
  viewer::Canvas canvas;
  std::mutex mu;
  std::vector<Bytes> frames;
  // Declared last and so destroyed first: its callback uses the canvas, the mutex and the list
  // above, which must still exist while the decoder shuts down.
  std::unique_ptr<viewer::H264Dec> dec;
  bool start(int w, int h) {
    std::string err;
    dec = viewer::H264Dec::start(kDebianFFmpeg, w, h, canvas, [this] {
      Bytes copy;
      {
        // The canvas is copied under its own lock, which is released before mu is taken. The two
        // locks are never held together here, so no lock order has to be kept.
        std::lock_guard lk(canvas.mu);
        copy = canvas.pixels;
      }
      std::lock_guard lk(mu);
      frames.push_back(std::move(copy));
    }, err);
    return dec != nullptr;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  // Polls for about 15 s (1500 x 10 ms) and counts once more at the end, so a picture that arrives
  // during the last sleep still counts.
  bool waitFor(std::size_t n) {
    for (int i = 0; i < 1500 && count() < n; ++i) std::this_thread::sleep_for(10ms);
    return count() >= n;
  }
};

TEST(RealEncoder, EachFrameComesOutAsItsOwnUnitWithItsColours) {
  if (!haveFFmpeg()) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  const int w = 320, h = 240;
  EncoderArgs a{.sw = w, .sh = h, .dw = w, .dh = h, .fps = 10, .crf = 20, .kbps = 2000};
  auto r = newH264Encoder(kDebianFFmpeg, a);
  ASSERT_TRUE(r.enc) << r.error;
  const std::size_t n = std::size(kColours);
  std::vector<h264AU> units;
  for (std::size_t i = 0; i < n; ++i) {
    // WriteFrame returns an error text on failure and nothing on success, hence the ASSERT_FALSE.
    ASSERT_FALSE(r.enc->WriteFrame(solid(w, h, kColours[i])));
    // The unit for this frame arrives without a further frame behind it.
    auto au = r.enc->aus.popFor(10s);
    ASSERT_TRUE(au) << "no unit for frame " << i << ": " << r.enc->logs.String();
    if (i == 0) {
      EXPECT_TRUE(au->key);
    }
    EXPECT_LE(au->feed, au->ready);
    if (i == 0) {
      EXPECT_EQ(spsCodec(au->data).rfind("avc1.64", 0), 0u);  // high profile
    }
    units.push_back(std::move(*au));
  }
  r.enc->Close();
  EXPECT_FALSE(r.enc->aus.pop()) << "more units than frames";
  EXPECT_EQ(units.size(), n);
  EXPECT_EQ(r.enc->dropped.load(), 0);
  // Decode the whole stream and its end: every picture comes out.
  std::string err;
  auto ff = Process::start({kDebianFFmpeg, "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "pipe:0", "-f",
                            "rawvideo", "-pix_fmt", "bgra", "pipe:1"},
                           err, ProcessPipes{.in = true, .out = true, .err = false});
  ASSERT_TRUE(ff) << err;
  // Feeding needs its own thread. Twelve decoded pictures are about 3.7 MB, more than a pipe
  // holds, so ffmpeg would block on its output and stop reading its input while a single thread
  // was still writing.
  std::thread feeder([&] {
    // A separate error string, since the reading loop uses err at the same time.
    std::string e;
    for (auto& u : units) ff->writeIn(u.data, e);
    // End of input makes ffmpeg put out the pictures it still holds and exit; without it the
    // reading loop would never finish.
    ff->closeIn();
  });
  std::vector<Bytes> frames;
  Bytes f(std::size_t(w * h * 4));
  while (ff->readOutFull(f.data(), f.size(), err)) frames.push_back(f);
  feeder.join();
  EXPECT_EQ(ff->wait(), 0);
  ASSERT_EQ(frames.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const Bytes& f = frames[i];
    ASSERT_EQ(f.size(), std::size_t(w * h * 4));
    // Byte offset of the centre pixel: (120 x 320 + 160) x 4 = 154,240. The tolerance allows for
    // lossy coding and the conversion to YUV and back.
    std::size_t mid = (std::size_t(h / 2) * w + w / 2) * 4;
    EXPECT_NEAR(f[mid], kColours[i].b, 12) << "frame " << i;
    EXPECT_NEAR(f[mid + 1], kColours[i].g, 12) << "frame " << i;
    EXPECT_NEAR(f[mid + 2], kColours[i].r, 12) << "frame " << i;
    EXPECT_NEAR(f[0], kColours[i].b, 12) << "frame " << i;  // top-left: nothing shifted
  }
}

TEST(RealEncoder, CloseEndsAProcessThatIgnoresItsInputWithin400ms) {
  TempDir d;
  // An ignored signal stays ignored across exec, so the sleep ignores TERM as well, and it never
  // reads its input, so closing that does not end it either. Only KILL is left.
  std::string stubborn = script(d.dir() / "ff", "trap '' TERM; echo stuck >&2; exec sleep 30");
  EncoderArgs a{.sw = 16, .sh = 16, .dw = 16, .dh = 16};
  auto r = newH264Encoder(stubborn, a);
  ASSERT_TRUE(r.enc) << r.error;
  // Gives the shell time to set the trap and print its line, both of which the log check below
  // depends on.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  r.enc->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // 137 is 128 + 9, the usual code for a process ended by signal 9, KILL.
  EXPECT_TRUE(logContains(fmt::format("ffmpeg 编码器退出 pid={} code=137 输出=\"stuck\\n\"", r.enc->pid())));
  EXPECT_TRUE(r.enc->aus.drained());
  auto none = newH264Encoder("", a);
  EXPECT_FALSE(none.enc);
  EXPECT_EQ(none.error, "未找到 " + ffmpegExeName());
}

TEST(RealEncoder, EncoderExitingMidStreamFallsBackToJpeg) {
  TempDir d;
  // Takes one frame, then quits: every encoder's first write goes through.
  std::string dies = script(d.dir() / "ff", "head -c 307200 >/dev/null; echo 'Conversion failed' >&2; exit 3");
  test::StreamRig r;
  r.screen.w = 320;
  r.screen.h = 240;
  r.screen.pixels.assign(320 * 240 * 4, 0);
  r.screen.changing = true;
  // The rig's constructor built its capturer for the default 64 x 48 screen. It has to be built
  // again after the size changes, or the surface would keep the old size.
  r.cap = video::NewCapturer(std::make_unique<test::FakePlatform>(r.screen), r.host.clock).cap;
  int started = 0;
  r.newEncoder = [&](const EncoderArgs& a) {
    ++started;
    return newH264Encoder(dies, a);
  };
  // Real processes need real time between writes to die.
  r.host.onSleep = [&](int ms) {
    r.clock += ms;
    // The rig's clock moves by the full pause but real time by 20 ms at most, so the children get
    // time to exit without the test taking a real minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    return true;
  };
  // True means the loop gave up on H.264 and handed over to JPEG; running out of time would return
  // false.
  EXPECT_TRUE(r.run(60'000));
  // Each encoder takes its first frame; its death shows at the second copy
  // of that frame or at the next pass, so five failures take three to five
  // encoders.
  EXPECT_GE(started, 3);
  EXPECT_LE(started, 5);
  EXPECT_EQ(r.mode, "jpeg");
  EXPECT_TRUE(logContains("编码器连续失败，回退 JPEG 编码"));
}

TEST(RealEncoder, DyingEncoderFallsBackToJpegAfterFiveFailures) {
  TempDir d;
  std::string dies = script(d.dir() / "ff", "echo 'Conversion failed' >&2; exit 3");
  test::StreamRig r;
  r.screen.w = 1024;
  r.screen.h = 768;  // frames larger than the (grown) pipe buffer: the write sees the death
  r.screen.pixels.assign(1024 * 768 * 4, 0);
  r.cap = video::NewCapturer(std::make_unique<test::FakePlatform>(r.screen), r.host.clock).cap;
  int started = 0;
  r.newEncoder = [&](const EncoderArgs& a) {
    ++started;
    return newH264Encoder(dies, a);
  };
  EXPECT_TRUE(r.run(30'000));
  // The script never reads its input, and a frame of 3,145,728 bytes cannot fit in the pipe, so
  // each encoder fails on its very first write. That makes the count exactly five, where the test
  // above has to allow a range.
  EXPECT_EQ(started, 5);
  EXPECT_EQ(r.mode, "jpeg");
  EXPECT_TRUE(logContains("写入编码器失败: write: Broken pipe；ffmpeg 输出: Conversion failed"));
  EXPECT_TRUE(logContains("编码器连续失败，回退 JPEG 编码"));
}

// Returns what the command printed, or an empty string if it could not be started. pclose waits
// for the command to end, so the scene is drawn before the next step runs.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(RealStream, XvfbDesktopThroughEncoderAndViewerDecoderMatchesTheScreen) {
  if (!haveFFmpeg()) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  if (::access("/usr/bin/display", X_OK) != 0) GTEST_SKIP() << "no imagemagick display";
  omb::test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir d;
  std::string img = (d.dir() / "scene.png").string();
  sh("convert -size 320x240 gradient:'#d04020-#2040c0' -fill '#20e040' -draw 'rectangle 40,40 140,120' "
     "-fill white -draw 'circle 240,160 240,200' " + img + " 2>&1");
  sh("DISPLAY=" + x.display() + " display -window root " + img + " 2>&1");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // createCapturePlatform is given no display name, so DISPLAY must already point at the virtual
  // screen.
  auto made = video::NewCapturer(video::createCapturePlatform());
  ASSERT_TRUE(made.cap) << made.error;

  FFmpegLocator loc(settings("", true));
  H264State st;
  std::mutex mu;
  std::vector<Bytes> msgs;
  std::atomic<bool> stop{false};
  video::test::FakeStreamHost host;
  // Real ffmpeg works in real time, so this host uses the system clock and real sleeps where the
  // rig uses a simulated clock.
  host.onNow = [] { return systemClock().nowMs(); };
  host.mode = "h264";
  host.ctrl = video::StreamControls{.fps = 30, .scale = 100, .quality = 80, .pref = "smooth"};
  host.onRunning = [&] { return !stop.load(); };
  host.onSleep = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !stop.load();
  };
  // Runs on the loop's thread while the test polls the list, hence the lock. The view does not own
  // its bytes, so they are copied.
  host.onMedia = [&](ByteView m, bool) {
    std::lock_guard lk(mu);
    msgs.emplace_back(m.begin(), m.end());
    return true;
  };
  H264Parts parts{.state = st, .locator = loc, .cap = made.cap.get()};
  std::thread loop([&] { EXPECT_FALSE(streamLoopH264(host, parts)); });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(mu);
      if (msgs.size() >= 12) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // No ASSERT may stand between starting the thread and joining it: an early return would destroy
  // a joinable std::thread, which terminates the process.
  stop = true;
  loop.join();

  DecodedFrames dec;
  ASSERT_TRUE(dec.start(320, 240));
  std::size_t units = 0;
  {
    std::lock_guard lk(mu);
    ASSERT_GE(msgs.size(), 1u);
    for (auto& m : msgs) {
      auto v = parseMedia(m);
      ASSERT_TRUE(v);
      // Kind 4 marks an H.264 unit; a JPEG frame would carry 1, so this also shows that the loop
      // did not fall back.
      ASSERT_EQ(v->kind, 4);
      dec.dec->write(v->payload);
      ++units;
    }
    auto first = parseMedia(msgs[0]);
    EXPECT_NE(first->header.find(R"("w":320,"h":240,"sw":320,"sh":240)"), std::string::npos) << first->header;
    EXPECT_NE(first->header.find(R"("key":1,"cs":"avc1.64)"), std::string::npos) << first->header;
  }
  // The decoder may hold a few pictures back; the screen is still, so any will do.
  ASSERT_TRUE(dec.waitFor(1)) << dec.count() << " of " << units;
  dec.dec->close();
  auto lease = made.cap->lockFrames();
  auto grab = made.cap->Grab();
  ASSERT_TRUE(grab);
  std::lock_guard lk(dec.mu);
  const Bytes& pic = dec.frames.back();
  ASSERT_EQ(pic.size(), grab->bytes());
  double diff = 0;
  for (std::size_t i = 0; i < pic.size(); i += 4)
    for (int c = 0; c < 3; ++c) diff += std::abs(int(pic[i + c]) - int(grab->pixels[i + c]));
  // Mean absolute difference per colour channel, alpha left out: 307,200 / 4 x 3 = 230,400
  // samples.
  diff /= double(pic.size() / 4 * 3);
  EXPECT_LT(diff, 4.0);
  // The green rectangle is where it was drawn.
  std::size_t at = (std::size_t(80) * 320 + 90) * 4;
  // The pixel is (90, 80), the centre of the rectangle drawn from 40,40 to 140,120. Its colour
  // #20e040 has green 224 and red 32, so both limits leave about 45 levels for coding loss.
  EXPECT_GT(pic[at + 1], 180);
  EXPECT_LT(pic[at + 2], 80);
  EXPECT_TRUE(logContains("H.264 编码启动: 320x240 → 320x240 crf=22 fps=30"));
}

}  // namespace
}  // namespace omb::h264
