// The viewer's WASAPI sound output: the converter to the device's mix format
// on its own, and the output on whatever audio Wine has. With a device (a
// PulseAudio null sink behind Wine's driver) the output opens, drains the
// source at the device's pace from any apartment, stops pulling once
// destroyed, is heard on the sink and notices the device going away; a
// device that is not there, or is no output, is a clear error.
#include <windows.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "common/platform/windows/wide_text.h"
#include "common/platform/windows/com.h"
#include "viewer/audio/sound_output.h"
#include "viewer/platform/windows/mix_converter.h"

namespace omb::viewer {
namespace {

using namespace std::chrono_literals;
using host::SampleKind;
using host::SoundFormat;

// Counts up from 0 (sample i has the value i % 20000, so the output shows
// which input it came from), or a 1 kHz tone at half scale; waits for a count
// with a deadline.
struct CountingSource final : SoundSource {
  explicit CountingSource(bool tone = false) : tone(tone) {}
  const bool tone;
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t n = 0;
  void pull(std::int16_t* out, std::size_t k) override {
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < k; i++, n++)
      out[i] = tone ? std::int16_t(std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * double(n) / 16000)))
                    : std::int16_t(n % 20000);
    cv.notify_all();
  }
  std::int64_t count() {
    std::lock_guard lk(mu);
    return n;
  }
  bool waitFor(std::int64_t target, std::chrono::steady_clock::duration deadline = 15s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, deadline, [&] { return n >= target; });
  }
};

float sampleAt(const SoundFormat& f, const std::vector<std::uint8_t>& b, std::size_t frame, int ch) {
  const std::uint8_t* p = b.data() + (frame * std::size_t(f.channels) + std::size_t(ch)) * std::size_t(f.bytesPer);
  switch (f.kind) {
    case SampleKind::f32: {
      float v;
      std::memcpy(&v, p, 4);
      return v * 32768.0f;
    }
    case SampleKind::s16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleKind::s32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return float(v) / 65536.0f;
    }
    default:
      return 0;
  }
}

struct ConvCase {
  SoundFormat mix;
  std::vector<std::size_t> periods;  // frames asked for, one call each
};

TEST(MixConverter, PullsWhatThePeriodsSpanAndInterpolatesOnTheFrontPair) {
  const ConvCase cases[] = {
      {{48000, 2, SampleKind::f32, 4}, {480, 480, 441, 1, 7, 1056}},
      {{44100, 2, SampleKind::f32, 4}, {441, 441, 3, 1000, 17}},
      {{48000, 6, SampleKind::s16, 2}, {480, 333, 1}},
      {{16000, 1, SampleKind::s32, 4}, {160, 1, 319}},
      {{8000, 1, SampleKind::s16, 2}, {80, 81, 5}},  // fewer frames than samples: every other one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mix.rate << " Hz " << c.mix.channels << " ch kind " << int(c.mix.kind));
    MixConverter conv(c.mix);
    CountingSource src;
    std::size_t total = 0;
    std::vector<float> out;  // channel 0 of every frame
    for (std::size_t frames : c.periods) {
      std::vector<std::uint8_t> buf(frames * std::size_t(c.mix.channels) * std::size_t(c.mix.bytesPer), 0xAB);
      conv.render(src, buf.data(), frames);
      total += frames;
      // Exactly the input the frames so far span, whatever the split.
      EXPECT_EQ(src.count(), std::int64_t(total * 16000 / std::size_t(c.mix.rate)));
      // The front pair carries it; the other channels are silent.
      for (std::size_t f = 0; f < frames; f++) {
        float v = sampleAt(c.mix, buf, f, 0);
        for (int ch = 1; ch < c.mix.channels; ch++)
          ASSERT_EQ(sampleAt(c.mix, buf, f, ch), ch < 2 ? v : 0.0f) << "frame " << f << " channel " << ch;
        out.push_back(v);
      }
    }
    // Output frame k sits at input position k × 16000 / rate, two samples
    // late (the pair it interpolates between is kept across calls).
    const double step = 16000.0 / c.mix.rate;
    for (std::size_t k = 0; k < out.size(); k++) {
      double want = std::max(0.0, double(k) * step - 2);
      ASSERT_NEAR(out[k], want, 0.5) << "frame " << k;
    }
  }
}

TEST(MixConverter, KeepsTheLevelAndLimitsNothingInRange) {
  struct Level final : SoundSource {
    std::int16_t v;
    explicit Level(std::int16_t x) : v(x) {}
    void pull(std::int16_t* out, std::size_t k) override { std::fill(out, out + k, v); }
  };
  for (std::int16_t v : {std::int16_t(-32768), std::int16_t(-1), std::int16_t(12345), std::int16_t(32767)}) {
    for (SoundFormat f : {SoundFormat{48000, 2, SampleKind::f32, 4}, SoundFormat{48000, 2, SampleKind::s16, 2},
                          SoundFormat{44100, 1, SampleKind::s32, 4}}) {
      MixConverter conv(f);
      Level src(v);
      std::vector<std::uint8_t> buf(std::size_t(960 * f.channels * f.bytesPer));
      conv.render(src, buf.data(), 960);
      EXPECT_EQ(sampleAt(f, buf, 959, 0), float(v)) << v << " kind " << int(f.kind);
      EXPECT_EQ(sampleAt(f, buf, 959, f.channels - 1), float(v)) << v << " kind " << int(f.kind);
    }
  }
}

// Set when the test runs with an output device (a sound server for Wine).
bool deviceExpected() {
  char v[8];
  return GetEnvironmentVariableA("OMB_SOUND_DEVICE", v, sizeof v) > 0;
}

// The ids of the active endpoints of one direction.
std::vector<std::string> endpointIds(EDataFlow flow) {
  std::vector<std::string> ids;
  std::thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    {
      win32::ComRef<IMMDeviceEnumerator> devices;
      win32::ComRef<IMMDeviceCollection> all;
      UINT n = 0;
      if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                     devices.putVoid())) &&
          SUCCEEDED(devices->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put())) && SUCCEEDED(all->GetCount(&n)))
        for (UINT i = 0; i < n; i++) {
          win32::ComRef<IMMDevice> d;
          LPWSTR id = nullptr;
          if (SUCCEEDED(all->Item(i, d.put())) && SUCCEEDED(d->GetId(&id))) {
            ids.push_back(win::fromWide(id));
            CoTaskMemFree(id);
          }
        }
    }
    CoUninitialize();
  }).join();
  return ids;
}

TEST(WasapiPlayback, ANamedDeviceIsUsedWhenItIsAnOutput) {
  struct Case {
    std::string id;
    bool opens;
  };
  std::vector<Case> cases = {{"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", false}};
  for (const auto& id : endpointIds(eRender)) cases.push_back({id, true});
  for (const auto& id : endpointIds(eCapture)) cases.push_back({id, false});
  if (deviceExpected()) {
    EXPECT_GE(cases.size(), 3u) << "an output and its monitor";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    CountingSource src;
    auto out = openSoundOutput(src, {.server = {}, .device = c.id, .latencyMs = 30});
    if (c.opens) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_TRUE(src.waitFor(1600)) << "the device never asked for sound";
      EXPECT_TRUE((*out)->healthy());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "打开放音失败: 找不到音频输出设备 \"" + c.id + "\"");
      EXPECT_EQ(src.count(), 0);
    }
  }
}

// Opens on the default output and checks what an open output must do; when
// this machine has none, the error must say so plainly.
void playOnTheDefaultOutput() {
  CountingSource src;
  auto out = openSoundOutput(src, {.server = {}, .device = {}, .latencyMs = 30});
  if (!out) {
    const std::string& m = out.error().message;
    EXPECT_EQ(m.rfind("打开放音失败: ", 0), 0u) << m;
    EXPECT_FALSE(deviceExpected()) << m;
    EXPECT_EQ(src.count(), 0);
    std::printf("no output here: %s\n", m.c_str());
    return;
  }
  EXPECT_TRUE((*out)->healthy());
  // One second of sound is pulled at the device's pace: not as fast as the
  // source can give, and without stalling (Wine's device runs somewhat slow,
  // hence the wide upper end).
  ASSERT_TRUE(src.waitFor(1600)) << "the device never asked for sound";
  auto t0 = std::chrono::steady_clock::now();
  std::int64_t n0 = src.count();
  ASSERT_TRUE(src.waitFor(n0 + 16000));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(took, 600ms);
  EXPECT_LT(took, 5s);
  std::printf("1 s of sound pulled in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE((*out)->healthy());
  out->reset();
  std::int64_t after = src.count();
  // Another output on the same device plays half a second: the first is not
  // asked for anything meanwhile.
  CountingSource other;
  auto second = openSoundOutput(other, {.server = {}, .device = {}, .latencyMs = 30});
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(other.waitFor(8000));
  EXPECT_EQ(src.count(), after);
}

TEST(WasapiPlayback, PlaysAtTheDevicesPaceAndStopsPullingOnceDestroyed) { playOnTheDefaultOutput(); }

TEST(WasapiPlayback, OpensFromAWindowThreadsApartmentToo) {
  std::thread([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    playOnTheDefaultOutput();
    CoUninitialize();
  }).join();
}

// The script around this run kills the sound server once the mark file
// exists: the output must notice, and still close cleanly.
TEST(WasapiDeviceLoss, ADeviceThatGoesAwayIsNoticed) {
  char mark[MAX_PATH];
  DWORD len = GetEnvironmentVariableA("OMB_SOUND_MARK", mark, sizeof mark);
  if (len == 0 || len >= sizeof mark) GTEST_SKIP() << "needs a device that the script around takes away";
  CountingSource src;
  auto out = openSoundOutput(src, {.server = {}, .device = {}, .latencyMs = 30});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(src.waitFor(1600));
  EXPECT_TRUE((*out)->healthy());
  HANDLE f = CreateFileA(mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(f);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((*out)->healthy() && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_FALSE((*out)->healthy()) << "the device went away unnoticed";
  std::int64_t n = src.count();
  out->reset();
  EXPECT_EQ(src.count(), n) << "pulled after the device was gone";
}

// Plays a 1 kHz tone at half scale for 1.5 s; the script around this run
// records the sink and checks that it was heard.
TEST(WasapiHeard, PlaysAToneForTheRecorder) {
  if (!deviceExpected()) GTEST_SKIP() << "needs an output device";
  CountingSource src(true);
  auto out = openSoundOutput(src, {.server = {}, .device = {}, .latencyMs = 30});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(src.waitFor(24000));
  EXPECT_TRUE((*out)->healthy());
}

}  // namespace
}  // namespace omb::viewer
