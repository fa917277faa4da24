// Playback through PulseAudio's threaded loop: the server asks for bytes and
// the write callback pulls exactly that many from the source, so the only
// buffering besides the jitter buffer is the device's own `latencyMs`.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/audio_message.h"
#include "common/platform/linux/pulse_loop.h"
#include "viewer/audio/sound_output.h"

namespace omb::viewer {
namespace {

class PulseOutput final : public SoundOutput {
 public:
  explicit PulseOutput(SoundSource& src) : src_(src) {}

  // The callbacks are removed first, under the loop lock, so none reaches src_ or this object
  // during the teardown. This also cleans up after an open() that failed halfway, when st_ may or
  // may not be set.
  ~PulseOutput() override {
    if (!loop_.started()) return;
    pulse::PulseLoop::Lock lk(loop_);
    if (st_) {
      pa_stream_set_write_callback(st_, nullptr, nullptr);
      pa_stream_set_state_callback(st_, nullptr, nullptr);
      pa_stream_disconnect(st_);
      pa_stream_unref(st_);
    }
  }

  Result<void> open(const SoundOutputOptions& o) {
    if (auto r = loop_.start("Ombervale viewer", o.server); !r) return r;
    pulse::PulseLoop::Lock lk(loop_);
    loop_.armTimer(o.connectTimeoutMs);  // one deadline for the whole open
    auto r = connectLocked(o);
    loop_.disarmTimer();
    return r;
  }

  bool healthy() override {
    pulse::PulseLoop::Lock lk(loop_);
    return loop_.contextReady() && st_ && pa_stream_get_state(st_) == PA_STREAM_READY;
  }

 private:
  // The caller holds the loop lock. On failure a stream already made stays in st_ for the
  // destructor to release.
  Result<void> connectLocked(const SoundOutputOptions& o) {
    if (!loop_.waitFor([&] { return loop_.contextReady(); })) return Error{loop_.failText("连接声音服务失败")};
    pa_sample_spec ss{PA_SAMPLE_S16LE, std::uint32_t(kAudioRate), 1};
    st_ = pa_stream_new(loop_.context(), "远端声音", &ss, nullptr);
    if (!st_) return Error{loop_.failText("打开放音失败")};
    // Set before connecting, so the wait for READY below misses no state change.
    pa_stream_set_state_callback(st_, &pulse::PulseLoop::wakeStream, &loop_);
    pa_stream_set_write_callback(st_, &PulseOutput::onWrite, this);
    pa_buffer_attr attr;
    // All bits set is PulseAudio's mark for "server's choice"; the fields not filled in below keep
    // it.
    std::memset(&attr, 0xff, sizeof attr);
    // A sample is 2 bytes, so at 48000 Hz a latency of 40 ms would be 1920 samples, or 3840 bytes.
    attr.tlength = std::uint32_t(pa_usec_to_bytes(pa_usec_t(o.latencyMs) * PA_USEC_PER_MSEC, &ss));
    attr.minreq = std::uint32_t(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &ss));
    attr.prebuf = 0;  // the jitter buffer decides when sound starts
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(st_, o.device.empty() ? nullptr : o.device.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0)
      return Error{loop_.failText("打开放音失败")};
    if (!loop_.waitFor([&] { return pa_stream_get_state(st_) == PA_STREAM_READY; }, st_))
      return Error{loop_.failText("打开放音失败")};
    return {};
  }

  // Runs on the loop thread. PulseAudio may hand out a smaller buffer than asked for, hence the
  // loop.
  static void onWrite(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    while (nbytes >= 2) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n < 2) return;
      // Half a sample cannot be written: 3841 bytes become 3840, and the 1 left over ends the
      // loop.
      n &= ~std::size_t(1);
      // pull() has to fill all n / 2 samples, because the whole block is written next.
      self->src_.pull(static_cast<std::int16_t*>(data), n / 2);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // The min keeps the unsigned count from wrapping if the buffer was larger than asked for.
      nbytes -= std::min(nbytes, n);
    }
  }

  // Not owned; it must outlive this object, since the loop thread pulls from it.
  SoundSource& src_;
  pulse::PulseLoop loop_;
  pa_stream* st_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<SoundOutput>> openSoundOutput(SoundSource& source, const SoundOutputOptions& opts) {
  auto out = std::make_unique<PulseOutput>(source);
  // On failure `out` is destroyed on return, which releases whatever open() had set up.
  if (auto r = out->open(opts); !r) return r.error();
  return std::unique_ptr<SoundOutput>(std::move(out));
}

}  // namespace omb::viewer
