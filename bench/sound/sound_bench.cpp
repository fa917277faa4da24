// CPU of the host's sound path per second of sound: 48 kHz stereo float in
// 10 ms packets, mixed to mono, resampled to 16 kHz and cut into 644-byte
// messages, against the baseline of summing the same bytes once. The goal
// is at most 2 % of a core.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/audio_message.h"
#include "host/audio/loop_capture.h"

namespace {

using omb::host::SampleKind;
using omb::host::SoundFormat;
using omb::host::SoundPacket;

constexpr int kRate = 48000, kCh = 2, kSeconds = 120;
constexpr std::uint32_t kFrames = kRate / 100;

double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Hands out the same prepared packet `ticks` times, one per read.
class Synthetic final : public omb::host::SoundCapture {
 public:
  explicit Synthetic(const omb::Bytes& pkt) : pkt_(pkt) {}
  int left = 0;
  SoundFormat format() const override { return {kRate, kCh, SampleKind::f32, 4}; }
  omb::Result<bool> read(SoundPacket& into) override {
    if (left == 0) return false;
    left--;
    into.data = pkt_;
    into.frames = kFrames;
    into.silent = false;
    return true;
  }

 private:
  const omb::Bytes& pkt_;
};

}  // namespace

int main() {
  omb::Bytes pkt(kFrames * kCh * 4);
  for (std::uint32_t i = 0; i < kFrames; i++)
    for (int c = 0; c < kCh; c++) {
      float v = float(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / kRate));
      std::memcpy(pkt.data() + (i * kCh + c) * 4, &v, 4);
    }
  const int ticks = kSeconds * 100;

  // Baseline: one pass over the same bytes.
  double t0 = threadCpuMs();
  volatile float sink = 0;
  for (int t = 0; t < ticks; t++) {
    omb::Bytes copy = pkt;
    float s = 0;
    for (std::size_t i = 0; i + 4 <= copy.size(); i += 4) {
      float v;
      std::memcpy(&v, copy.data() + i, 4);
      s += v;
    }
    sink = sink + s;
  }
  double base = threadCpuMs() - t0;

  auto src = std::make_unique<Synthetic>(pkt);
  Synthetic* s = src.get();
  auto cap = omb::audio::LoopCapture::open(std::move(src));
  if (!cap) {
    std::fprintf(stderr, "open: %s\n", cap.error().message.c_str());
    return 1;
  }
  std::vector<std::int16_t> pending;
  omb::Bytes msg;
  std::uint32_t seq = 0;
  std::size_t messages = 0;
  t0 = threadCpuMs();
  for (int t = 0; t < ticks; t++) {
    s->left = 1;
    (void)(*cap)->grab(pending);
    std::size_t off = 0;
    for (; pending.size() - off >= omb::kAudioSamples; off += omb::kAudioSamples, messages++)
      omb::encodeAudioMessage(++seq, pending.data() + off, msg);
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(off));
  }
  double pump = threadCpuMs() - t0;

  double perSecond = pump / kSeconds;  // ms of CPU per s of sound
  std::printf("sound path: %d s of 48 kHz stereo -> %zu messages\n", kSeconds, messages);
  std::printf("  pump     %8.2f ms CPU  (%.3f %% of a core)\n", pump, perSecond / 10.0);
  std::printf("  baseline %8.2f ms CPU  (read the same bytes once)\n", base);
  std::printf("  ratio pump/baseline %.1f ; goal <= 2 %% of a core: %s\n", base > 0 ? pump / base : 0.0,
              perSecond / 10.0 <= 2.0 ? "met" : "NOT met");
  return 0;
}
