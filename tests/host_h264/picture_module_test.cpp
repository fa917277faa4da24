// The picture module as the agent sees it: its loops run with the
// generation's host, its probe and bitrate roles reach the link, the viewer
// and the controller.
#include <gtest/gtest.h>

#include <mutex>

#include "common/log.h"
#include "common/media.h"
#include "host/wiring/picture_module.h"
#include "tests/host_video/fake_capture.h"
#include "tests/host_video/fake_stream_host.h"

namespace omb::host {
namespace {

// Sleeping moves the time forward instead of waiting, so code that measures with nowMs or monoMs
// sees the full interval pass at once. It reports true, meaning not interrupted, and ignores the
// stop signal. The fields are atomic so that other threads may read them.
class FakeClock final : public Clock {
 public:
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::atomic<int> sleeps{0};
  std::int64_t nowMs() override { return now.load(); }
  std::int64_t monoMs() override { return now.load(); }
  bool sleepFor(std::int64_t ms, const StopSignal*) override {
    ++sleeps;
    now += ms;
    return true;
  }
};

// Every role the module is made with, recording what it was asked.
struct Roles final : PeerLinks, FileSink, InputSink, ControlSender, video::ControlsSource, h264::InstallHost {
  LinkState link;
  double filler = 0;  // probe bytes on the link; drains at once
  int probes = 0;
  std::vector<Json> control;
  std::vector<std::pair<int, int>> heals;
  // 20 frames a second, full scale, quality 80.
  video::StreamControls ctrl{20, 100, 80, "smooth"};
  int installSleeps = 0;

  // PeerLinks
  void onSignal(const Json&) override {}
  void sessionGranted(std::optional<TurnServer>) override {}
  void closeAll() override {}
  void noteRTT(std::int64_t) override {}
  bool sendText(const std::string&) override { return false; }
  bool sendFileText(const std::string&) override { return false; }
  LinkSend sendMedia(ByteView, bool, std::uint64_t) override { return LinkSend::noLink; }
  std::uint64_t buffered() override { return link.buffered; }
  LinkState state() override { return link; }
  // Counts each message but accepts only one that is longer than 9 bytes and starts with the probe
  // kind, so a malformed probe is refused like a failed send.
  bool sendProbe(ByteView msg) override {
    ++probes;
    return msg.size() > 9 && msg[0] == kKindProbe;
  }
  bool sendFileBinary(ByteView) override { return false; }
  std::uint64_t mediaBudget() override { return 0; }
  // FileSink
  void onMessage(const std::string&, const Json&) override {}
  void onChunk(ByteView) override {}
  void sessionEnded() override {}
  bool busy() override { return false; }
  std::int64_t busyAt() override { return 0; }
  // InputSink
  void mouse(const Json&) override {}
  void key(const Json&) override {}
  void releaseModifiers() override {}
  void releaseMouseButtons() override {}
  std::pair<int, int> cursor() override { return {-1, -1}; }
  // Records the size passed in, which lets a test check that it is the capture's size.
  void healStuckMouseButton(int w, int h) override { heals.emplace_back(w, h); }
  // ControlSender
  void sendJSON(const Json& m) override { control.push_back(m); }
  // ControlsSource
  video::StreamControls controls() override { return ctrl; }
  // InstallHost: a session that never ends, on a host shutting down.
  std::string appDataDir() override { return "/nonexistent"; }
  std::string serverURL() override { return "http://127.0.0.1:9"; }
  bool sessionActive() override { return true; }
  void setMode(const std::string&) override {}
  void requestFullFrame() override {}
  void startStream() override {}
  void sendJSON(const std::string&) override {}
  // Returning false means the host is stopping. With sessionActive always true, the installer gets
  // as far as its first pause and leaves there, before it would contact the server.
  bool sleep(int) override {
    ++installSleeps;
    return false;
  }
};

// Keeps an FFmpeg on the machine's search path from being picked up, since the tests below count
// on there being no encoder.
h264::ProbeSettings noSearch() {
  h264::ProbeSettings s;
  s.searchPath = false;
  return s;
}

// Builds the module with Roles standing in for each of its partners at once. pic is declared last
// and so destroyed first, while the screen, clock, roles, flags, locator and installer it was made
// with still exist.
struct ModuleRig {
  video::test::FakeScreen screen;
  FakeClock clock;
  Roles roles;
  video::VideoFlags flags;
  h264::FFmpegLocator locator{noSearch()};
  h264::FFmpegInstaller installer{locator};
  std::unique_ptr<PictureModule> pic;

  explicit ModuleRig(bool capture = true) {
    logInit({.prefix = "host", .toStderr = false});
    screen.resize(100, 70);
    screen.fill(0, 0, 100, 70, 40);
    std::unique_ptr<video::CapturePlatform> platform;
    // With capture set to false the pointer stays null, which is how the module is told that there
    // is nothing to capture.
    if (capture) platform = std::make_unique<video::test::FakeCapturePlatform>(screen);
    pic = std::make_unique<PictureModule>(PictureDeps{.locator = locator,
                                                      .installer = installer,
                                                      .install = roles,
                                                      .links = roles,
                                                      .files = roles,
                                                      .input = &roles,
                                                      .control = roles,
                                                      .controls = roles,
                                                      .flags = flags,
                                                      .clock = clock,
                                                      .capture = std::move(platform)});
  }
};

TEST(PictureModule, LoopsStreamTheCaptureToTheGenerationsHost) {
  ModuleRig r;
  EXPECT_EQ(r.pic->captureSize(), (std::pair<int, int>{100, 70}));
  video::test::FakeStreamHost host;
  host.mode = "h264";  // no FFmpeg: the picture stays JPEG
  int passes = 0;
  // Ends the loop: true for passes 0, 1 and 2, then false. Without such a limit streamLoop would
  // not return.
  host.onRunning = [&] { return passes++ < 3; };
  std::vector<std::uint8_t> kinds;
  // The first byte of a media message is its kind. Returning true tells the stream that the
  // message was accepted.
  host.onMedia = [&](ByteView m, bool) {
    kinds.push_back(m[0]);
    return true;
  };
  r.pic->streamLoop(host);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], kKindFrame);
  ASSERT_FALSE(host.json.empty());
  EXPECT_EQ(host.json[0], R"({"h":70,"t":"agent.screen","w":100})");
  EXPECT_EQ(host.vflags.scrW.load(), 100);

  // One statistics tick: the line for the viewer, a stuck button healed at the capture size.
  host.json.clear();
  host.mode = "jpeg";
  int ticks = 0;
  // The first pause succeeds and the second reports a stop, which leaves room for just one line of
  // statistics.
  host.onSleep = [&](int) { return ticks++ < 1; };
  r.pic->statLoop(host);
  ASSERT_EQ(host.json.size(), 1u);
  Json stat = parseObject(host.json[0]).value_or(Json());
  EXPECT_EQ(stat["t"], "stat");
  EXPECT_EQ(stat["sw"], 100);
  EXPECT_EQ(stat["enc"], "x264");
  EXPECT_EQ(r.roles.heals, (std::vector<std::pair<int, int>>{{100, 70}}));
}

TEST(PictureModule, WithoutACaptureTheStreamIdlesUntilTheGenerationStops) {
  ModuleRig r(false);
  EXPECT_EQ(r.pic->captureSize(), (std::pair<int, int>{0, 0}));
  video::test::FakeStreamHost host;
  host.maxKbpsValue = 1200;  // the session's limit caps the bitrate the send budget reads
  int sleeps = 0;
  // The fifth pause returns false. Counting exactly 5 afterwards shows that the loop leaves at the
  // first refusal and doesn't pause again.
  host.onSleep = [&](int) { return ++sleeps < 5; };
  r.pic->streamLoop(host);
  EXPECT_EQ(sleeps, 5);
  EXPECT_EQ(host.mediaOffers.load(), 0);
  EXPECT_EQ(r.pic->bitrateKbps(), 1200);
}

TEST(PictureModule, ProbeRunsOverTheReadyLinkOnTheModulesClock) {
  ModuleRig r;
  // The link in Roles starts out not ready, so the answer is a single error message and no probe
  // traffic is sent.
  r.pic->bandwidthProbe();  // no link
  ASSERT_EQ(r.roles.control.size(), 1u);
  EXPECT_EQ(r.roles.control[0]["error"], "no_p2p");
  EXPECT_EQ(r.roles.probes, 0);

  r.roles.control.clear();
  r.roles.link = LinkState{true, true, false, 0};
  // Taken before the run, so that the difference below measures only the time the probe slept on
  // the fake clock.
  std::int64_t t0 = r.clock.now;
  r.pic->bandwidthProbe();
  ASSERT_EQ(r.roles.control.size(), 2u);
  EXPECT_EQ(r.roles.control[0]["t"], "bw.start");
  EXPECT_EQ(r.roles.control[1]["t"], "bw.end");
  EXPECT_EQ(r.roles.control[1]["mbps"], 8);
  // The flag holds hundredths of a megabit: 800 here is the 8 that was sent to the viewer.
  EXPECT_EQ(r.flags.bwMbps.load(), 800);
  EXPECT_FALSE(r.flags.bwBusy.load());
  // Five steps of 125 messages each, 625 in all.
  EXPECT_EQ(r.roles.probes, 5 * 125);
  EXPECT_EQ(r.clock.now - t0, 12'500);  // five steps of 2.5 s, on the fake clock
}

TEST(PictureModule, BitrateAndEncoderRolesReachTheirParts) {
  ModuleRig r;
  EXPECT_EQ(r.pic->bitrateKbps(), 3000);
  // 3000 less a quarter is 2250.
  r.pic->noteLag(300);  // over 220 ms: the target drops a quarter
  EXPECT_EQ(r.pic->recentLag(), 300);
  EXPECT_EQ(r.pic->bitrateKbps(), 2250);
  // 3000 ms is past the 2500 ms for which a lag reading counts.
  r.clock.now += 3000;
  EXPECT_EQ(r.pic->recentLag(), 0);  // stale after 2.5 s

  EXPECT_FALSE(r.pic->encoderPresent());
  EXPECT_FALSE(r.pic->h264Disabled());
  r.flags.h264Broken = true;
  r.flags.h264BrokenAt = r.clock.now.load();
  EXPECT_TRUE(r.pic->h264Disabled());
  // Moves the clock by exactly 30 minutes, and H.264 is allowed again at that very moment, not one
  // step later. h264Broken itself stays set by the test; it is the age of h264BrokenAt that lifts
  // the block.
  r.clock.now += 30LL * 60 * 1000;
  EXPECT_FALSE(r.pic->h264Disabled());

  // No encoder has been started in this rig, so the request has nothing to act on and both figures
  // below read 0.
  r.pic->requestKey();
  EXPECT_EQ(r.pic->meanUnitBytes(), 0);
  EXPECT_EQ(r.pic->lastKeyKiB(), 0);
  // The installer waits for the session to end; a host shutting down ends the wait.
  r.pic->installEncoder();
  // One pause, refused, and the installer gives up. The flag checked next must be clear again, or
  // it would go on reporting an installation in progress.
  EXPECT_EQ(r.roles.installSleeps, 1);
  EXPECT_FALSE(r.installer.ffInstalling.load());
}

}  // namespace
}  // namespace omb::host
