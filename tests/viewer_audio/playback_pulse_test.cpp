// The viewer's sound device against a real PulseAudio server started by the
// test: what the source gives is heard on the chosen sink at its level and
// pitch, and a server that goes away is noticed.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/audio_message.h"
#include "tests/support/eventually.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/tone.h"
#include "viewer/audio/sound_output.h"
#include "viewer/audio/sound_player.h"

namespace omb::viewer {
namespace {

using omb::test::NullSink;
using omb::test::PulseDaemon;

// The sample counter n carries on from one pull to the next, so the 1000 Hz tone has no phase jump
// at block edges, whatever sizes are asked for. It also tells a test how many samples were taken.
struct Sine final : SoundSource {
  std::atomic<std::int64_t> n{0};
  void pull(std::int16_t* out, std::size_t k) override {
    for (std::size_t i = 0; i < k; i++, n++)
      out[i] = std::int16_t(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * double(n) / kAudioRate)));
  }
};

TEST(Playback, TheSourceIsHeardOnTheChosenSink) {
  PulseDaemon d({{"hostout", 48000, 2}, {"viewerout", 48000, 2}});
  ASSERT_TRUE(d.ok()) << d.error();
  // Recording starts before the output opens, so the start of the tone can't be missed; the price
  // is some leading silence, skipped below.
  auto rec = d.record("viewerout.monitor", 16000);
  ASSERT_TRUE(rec);
  Sine src;
  auto out = openSoundOutput(src, {.server = d.server(), .device = "viewerout", .latencyMs = 30});
  ASSERT_TRUE(out) << out.error().message;
  // 1.5 s of recording; the first part may be silence before playback began.
  std::vector<std::uint8_t> raw(48000);
  std::string err;
  ASSERT_TRUE(rec->readOutFull(raw.data(), raw.size(), err)) << err;
  EXPECT_TRUE((*out)->healthy());
  std::vector<double> x;
  // Joins two bytes, low one first, and casts to 16 bits to get the sign back: 0x00, 0xC0 gives
  // 0xC000, which is -16384, or about -0.5.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) x.push_back(std::int16_t(raw[i] | raw[i + 1] << 8) / 32767.0);
  std::size_t a = 0;
  while (a < x.size() && std::abs(x[a]) < 0.1) a++;
  // Half a second of tone must remain, which also keeps the a + 800 start below inside the vector.
  ASSERT_LT(a + 8000, x.size()) << "tone not heard";
  // Skips 800 samples, 50 ms at 16000 Hz, so the onset doesn't disturb the measured pitch and
  // level.
  auto t = omb::test::medianTone({x.begin() + std::ptrdiff_t(a + 800), x.end()}, 16000, 1600);
  EXPECT_NEAR(t.hz, 1000, 10);
  EXPECT_NEAR(t.amp, 0.5, 0.5 * 0.03);
  // Resets the held pointer, not the result around it, so the output is gone before the count is
  // read.
  out->reset();
  EXPECT_GT(src.n.load(), 16000);
}

TEST(Playback, AServerThatGoesAwayIsNoticedAndNoServerIsAnError) {
  {
    PulseDaemon d({{"viewerout", 48000, 2}});
    ASSERT_TRUE(d.ok()) << d.error();
    Sine src;
    // Declared after src and d, so it is destroyed first, while the source it pulls from still
    // exists.
    auto out = openSoundOutput(src, {.server = d.server(), .device = {}, .latencyMs = 30});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE((*out)->healthy());
    d.kill();
    EXPECT_TRUE(omb::test::eventually([&] { return !(*out)->healthy(); }));
  }
  Sine src;
  auto out = openSoundOutput(src, {.server = "unix:/nonexistent/omb/native", .device = {}, .latencyMs = 30});
  ASSERT_FALSE(out);
  // Only the prefix is compared, since the reason after it depends on how the connection failed.
  EXPECT_NE(out.error().message.find("连接声音服务失败: "), std::string::npos);
}

TEST(Playback, AServerThatHangsFailsTheOpenAfterTheTimeOut) {
  PulseDaemon d({{"viewerout", 48000, 2}});
  ASSERT_TRUE(d.ok()) << d.error();
  // Accepts connections (the kernel does) but never answers.
  d.freeze(true);
  Sine src;
  auto out = openSoundOutput(src, {.server = d.server(), .device = {}, .latencyMs = 30, .connectTimeoutMs = 300});
  // Thawed before the assertions, because a failing ASSERT returns at once and would leave the
  // server frozen.
  d.freeze(false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "连接声音服务失败: 超时");
  // An open that timed out must not have taken a single sample from the source.
  EXPECT_EQ(src.n.load(), 0);
  // The same server, answering again, opens.
  auto again = openSoundOutput(src, {.server = d.server(), .device = {}, .latencyMs = 30, .connectTimeoutMs = 3000});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->healthy());
}

TEST(Playback, ThePlayerReportsAnOutputThatDied) {
  PulseDaemon d({{"viewerout", 48000, 2}});
  ASSERT_TRUE(d.ok()) << d.error();
  SoundPlayer p({.server = d.server(), .device = {}, .latencyMs = 30});
  EXPECT_TRUE(p.healthy()) << "stopped counts as healthy";
  // start() returns an error text, and an empty one means success.
  ASSERT_EQ(p.start(), "");
  EXPECT_TRUE(p.healthy());
  d.kill();
  EXPECT_TRUE(omb::test::eventually([&] { return !p.healthy(); }));
  p.stop();
  // Stopping clears the failure even though the server is still dead, and the failed start below
  // leaves the player in that same healthy, stopped state.
  EXPECT_TRUE(p.healthy());
  EXPECT_NE(p.start(), "") << "no server to open on";
  EXPECT_TRUE(p.healthy());
}

}  // namespace
}  // namespace omb::viewer
