// Playback through PulseAudio's threaded loop: the server asks for bytes and
// the write callback pulls exactly that many from the source, so the only
// buffering besides the jitter buffer is the device's own `latencyMs`.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/audio_message.h"
#include "viewer/audio/sound_output.h"

namespace omb::viewer {
namespace {

class PulseOutput final : public SoundOutput {
 public:
  explicit PulseOutput(SoundSource& src) : src_(src) {}

  ~PulseOutput() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    disarmTimer();
    if (st_) {
      pa_stream_set_write_callback(st_, nullptr, nullptr);
      pa_stream_set_state_callback(st_, nullptr, nullptr);
      pa_stream_disconnect(st_);
      pa_stream_unref(st_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  Result<void> open(const SoundOutputOptions& o) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return Error{"连接声音服务失败: 无法创建事件循环"};
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Ombervale viewer");
    if (!ctx_) return Error{"连接声音服务失败: 无法创建连接"};
    pa_context_set_state_callback(ctx_, &PulseOutput::wakeCtx, this);
    if (pa_context_connect(ctx_, o.server.empty() ? nullptr : o.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return Error{std::string("连接声音服务失败: ") + pa_strerror(pa_context_errno(ctx_))};
    if (pa_threaded_mainloop_start(ml_) < 0) return Error{"连接声音服务失败: 无法启动事件循环"};
    pa_threaded_mainloop_lock(ml_);
    armTimer(o.connectTimeoutMs);
    auto r = connectLocked(o);
    disarmTimer();
    pa_threaded_mainloop_unlock(ml_);
    return r;
  }

  bool healthy() override {
    pa_threaded_mainloop_lock(ml_);
    bool ok = pa_context_get_state(ctx_) == PA_CONTEXT_READY && st_ &&
              pa_stream_get_state(st_) == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(ml_);
    return ok;
  }

 private:
  Result<void> connectLocked(const SoundOutputOptions& o) {
    if (!waitFor([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }))
      return Error{failText("连接声音服务失败")};
    pa_sample_spec ss{PA_SAMPLE_S16LE, std::uint32_t(kAudioRate), 1};
    st_ = pa_stream_new(ctx_, "远端声音", &ss, nullptr);
    if (!st_) return Error{std::string("打开放音失败: ") + pa_strerror(pa_context_errno(ctx_))};
    pa_stream_set_state_callback(st_, &PulseOutput::wakeStream, this);
    pa_stream_set_write_callback(st_, &PulseOutput::onWrite, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.tlength = std::uint32_t(pa_usec_to_bytes(pa_usec_t(o.latencyMs) * PA_USEC_PER_MSEC, &ss));
    attr.minreq = std::uint32_t(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &ss));
    attr.prebuf = 0;  // the jitter buffer decides when sound starts
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(st_, o.device.empty() ? nullptr : o.device.c_str(), &attr, flags, nullptr,
                                   nullptr) < 0)
      return Error{failText("打开放音失败")};
    if (!waitFor([&] { return pa_stream_get_state(st_) == PA_STREAM_READY; })) return Error{failText("打开放音失败")};
    return {};
  }

  // One deadline for the whole open; the loop's own timer wakes the wait.
  void armTimer(int ms) {
    expired_ = false;
    timer_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + pa_usec_t(ms) * PA_USEC_PER_MSEC, &PulseOutput::timedOut,
                                   this);
  }
  void disarmTimer() {
    if (timer_) pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
    timer_ = nullptr;
  }
  static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    self->expired_ = true;
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  // Waits under the loop's lock until `done`, a failure or the deadline;
  // true for `done`.
  template <class F>
  bool waitFor(F done) {
    for (;;) {
      if (done()) return true;
      if (expired_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return false;
      if (st_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(st_))) return false;
      pa_threaded_mainloop_wait(ml_);
    }
  }

  std::string failText(const char* what) {
    if (expired_) return std::string(what) + ": 超时";
    return std::string(what) + ": " + pa_strerror(pa_context_errno(ctx_));
  }

  static void wakeCtx(pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<PulseOutput*>(u)->ml_, 0); }
  static void wakeStream(pa_stream*, void* u) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(u)->ml_, 0);
  }
  static void onWrite(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    while (nbytes >= 2) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n < 2) return;
      n &= ~std::size_t(1);
      self->src_.pull(static_cast<std::int16_t*>(data), n / 2);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= std::min(nbytes, n);
    }
  }

  SoundSource& src_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* st_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool expired_ = false;
};

}  // namespace

Result<std::unique_ptr<SoundOutput>> openSoundOutput(SoundSource& source, const SoundOutputOptions& opts) {
  auto out = std::make_unique<PulseOutput>(source);
  if (auto r = out->open(opts); !r) return r.error();
  return std::unique_ptr<SoundOutput>(std::move(out));
}

}  // namespace omb::viewer
