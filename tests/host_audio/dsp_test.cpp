// The sound path's pieces without the agent: the 644-byte message, mixing
// every sample kind to mono, and the recording read in packets of any size
// coming out as a continuous 16 kHz tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "common/audio_message.h"
#include "host/audio/loop_capture.h"
#include "tests/support/tone.h"

namespace omb::host {
namespace {

TEST(AudioMessage, LayoutIsSeqLittleEndianThenSamples) {
  AudioBlock s{};
  s[0] = 1;
  s[1] = -2;
  s[319] = 0x1234;
  Bytes m;
  encodeAudioMessage(0x01020304, s.data(), m);
  ASSERT_EQ(m.size(), 644u);
  EXPECT_EQ((Bytes{m.begin(), m.begin() + 8}), (Bytes{4, 3, 2, 1, 1, 0, 0xFE, 0xFF}));
  EXPECT_EQ(m[642], 0x34);
  EXPECT_EQ(m[643], 0x12);
  auto d = decodeAudioMessage(m);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->seq, 0x01020304u);
  EXPECT_EQ(d->samples, s);
  for (std::size_t n : {0u, 4u, 643u, 645u, 1288u})
    EXPECT_FALSE(decodeAudioMessage(Bytes(n, 0))) << n;
}

TEST(AudioMix, AveragesChannelsOfEveryKind) {
  struct Case {
    SoundFormat f;
    Bytes data;
    std::uint32_t frames;
    bool silent;
    std::vector<float> want;
  };
  auto f32 = [](std::initializer_list<float> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  auto s16 = [](std::initializer_list<std::int16_t> v) {
    Bytes b(v.size() * 2);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  auto s32 = [](std::initializer_list<std::int32_t> v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  const std::vector<Case> cases = {
      {{48000, 2, SampleKind::f32, 4}, f32({0.5f, -0.25f, 1.0f, 1.0f}), 2, false, {0.125f, 1.0f}},
      {{44100, 2, SampleKind::s16, 2}, s16({16384, 0, -32768, -32768}), 2, false, {0.25f, -1.0f}},
      {{16000, 1, SampleKind::s32, 4}, s32({1 << 30, -(1 << 30)}), 2, false, {0.5f, -0.5f}},
      {{48000, 3, SampleKind::f32, 4}, f32({0.3f, 0.3f, 0.3f}), 1, false, {0.3f}},
      // A packet flagged silent yields zeros, whatever its bytes hold.
      {{48000, 2, SampleKind::f32, 4}, f32({0.9f, 0.9f, 0.9f, 0.9f}), 2, true, {0, 0}},
      // A packet shorter than its frame count: the missing frames are silence.
      {{48000, 2, SampleKind::f32, 4}, f32({0.5f, 0.5f, 0.5f}), 3, false, {0.5f, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    auto& c = cases[i];
    std::vector<float> out;
    audio::mixToMono(c.f, SoundPacket{c.data, c.frames, c.silent}, out);
    ASSERT_EQ(out.size(), c.want.size()) << i;
    for (std::size_t k = 0; k < out.size(); k++) EXPECT_NEAR(out[k], c.want[k], 1e-6) << i << "/" << k;
  }
}

TEST(AudioMix, FormatsWithoutAMatchingWidthAreRefused) {
  EXPECT_TRUE(audio::supportedFormat({48000, 2, SampleKind::f32, 4}));
  EXPECT_TRUE(audio::supportedFormat({8000, 1, SampleKind::s16, 2}));
  for (auto f : {SoundFormat{0, 2, SampleKind::f32, 4}, SoundFormat{48000, 0, SampleKind::f32, 4},
                 SoundFormat{48000, 2, SampleKind::s16, 4}, SoundFormat{48000, 2, SampleKind::f32, 8},
                 SoundFormat{48000, 2, SampleKind::unsupported, 4}})
    EXPECT_FALSE(audio::supportedFormat(f)) << f.rate << " " << f.channels << " " << int(f.kind);
}

// Packets of uneven sizes (as a sound server hands them over) leave no
// seam: 44.1 kHz stereo in, a clean 1 kHz tone at 16 kHz out, every input
// frame accounted for.
TEST(AudioCapture, UnevenPacketsResampleWithoutSeams) {
  struct Script final : SoundCapture {
    std::vector<std::uint32_t> sizes;
    std::size_t next = 0;
    std::int64_t frame = 0;
    SoundFormat format() const override { return {44100, 2, SampleKind::s16, 2}; }
    Result<bool> read(SoundPacket& p) override {
      if (next == sizes.size()) return false;
      p.frames = sizes[next++];
      p.silent = false;
      p.data.resize(p.frames * 4);
      for (std::uint32_t i = 0; i < p.frames; i++, frame++) {
        auto v = std::int16_t(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * double(frame) / 44100)));
        std::memcpy(p.data.data() + i * 4, &v, 2);
        std::memcpy(p.data.data() + i * 4 + 2, &v, 2);
      }
      return true;
    }
  };
  auto src = std::make_unique<Script>();
  Script* s = src.get();
  auto cap = audio::LoopCapture::open(std::move(src));
  ASSERT_TRUE(cap) << cap.error().message;
  std::vector<std::int16_t> out;
  std::int64_t total = 0;
  for (int round = 0; round < 400; round++) {
    s->sizes.assign({1, 441, 97, 0 == round % 7 ? 1000u : 13u});
    s->next = 0;
    ASSERT_TRUE((*cap)->grab(out));
    for (auto n : s->sizes) total += n;
  }
  // Every frame in: 16000/44100 of them out, less the filter's short delay.
  double want = double(total) * 16000 / 44100;
  EXPECT_NEAR(double(out.size()), want, 64);
  std::vector<double> x;
  for (std::size_t i = 320; i < out.size(); i++) x.push_back(out[i] / 32767.0);
  auto t = test::measureTone(x, 16000);
  EXPECT_NEAR(t.hz, 1000, 10);
  EXPECT_NEAR(t.amp, 0.5, 0.005);
  // And no click at any seam: neighbouring samples of a 1 kHz tone at this
  // level never differ by more than 2π·1000/16000·0.5.
  double worst = 0;
  for (std::size_t i = 1; i < x.size(); i++) worst = std::max(worst, std::abs(x[i] - x[i - 1]));
  EXPECT_LT(worst, 2 * std::numbers::pi * 1000 / 16000 * 0.5 * 1.02);
}

TEST(AudioCapture, ABrokenRecordingStillHandsOverWhatCameBefore) {
  struct Breaks final : SoundCapture {
    int reads = 0;
    SoundFormat format() const override { return {16000, 1, SampleKind::f32, 4}; }
    Result<bool> read(SoundPacket& p) override {
      if (++reads > 2) return Error{"gone"};
      p.frames = 320;
      p.silent = false;
      p.data.assign(320 * 4, 0);
      return true;
    }
  };
  auto cap = audio::LoopCapture::open(std::make_unique<Breaks>());
  ASSERT_TRUE(cap);
  std::vector<std::int16_t> out;
  auto r = (*cap)->grab(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "gone");
  EXPECT_GE(out.size(), 600u);
}

}  // namespace
}  // namespace omb::host
