#include "host/platform/linux/sound_pulse.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>

namespace omb::host::linux_impl {
namespace {

constexpr const char* kNoDevice = "没有默认音频输出设备（无声卡，或远程会话里没有音频端点）";

// Owns the library's thread, the connection and the stream; everything is
// torn down under the loop's lock before the thread stops.
class PulseCapture final : public SoundCapture {
 public:
  ~PulseCapture() override {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    disarmTimer();
    if (st_) {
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

  Result<void> open(const PulseOptions& o) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return Error{"连接声音服务失败: 无法创建事件循环"};
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Ombervale host");
    if (!ctx_) return Error{"连接声音服务失败: 无法创建连接"};
    pa_context_set_state_callback(ctx_, &PulseCapture::wake, this);
    // Never start a sound server of our own: without one there is no sound.
    if (pa_context_connect(ctx_, o.server.empty() ? nullptr : o.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return Error{std::string("连接声音服务失败: ") + pa_strerror(pa_context_errno(ctx_))};
    if (pa_threaded_mainloop_start(ml_) < 0) return Error{"连接声音服务失败: 无法启动事件循环"};

    Lock lk(ml_);
    armTimer(o.connectTimeoutMs);
    if (!waitFor([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }))
      return Error{failText("连接声音服务失败")};

    // The default sink, its format and its monitor.
    auto* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<PulseCapture*>(u);
          if (i && i->default_sink_name) self->sinkName_ = i->default_sink_name;
          self->gotServer_ = true;
          pa_threaded_mainloop_signal(self->ml_, 0);
        },
        this);
    if (op) pa_operation_unref(op);
    if (!op || !waitFor([&] { return gotServer_; })) return Error{failText("读取声音服务信息失败")};
    if (sinkName_.empty()) return Error{kNoDevice};
    op = pa_context_get_sink_info_by_name(
        ctx_, sinkName_.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* self = static_cast<PulseCapture*>(u);
          if (i && !self->gotSink_) {
            self->spec_ = i->sample_spec;
            if (i->monitor_source_name) self->monitor_ = i->monitor_source_name;
          }
          if (eol) self->gotSink_ = true;
          pa_threaded_mainloop_signal(self->ml_, 0);
        },
        this);
    if (op) pa_operation_unref(op);
    if (!op || !waitFor([&] { return gotSink_; })) return Error{failText("读取默认输出设备失败")};
    if (monitor_.empty()) return Error{kNoDevice};

    // The sink's own rate and channels as float: no conversion in the server.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, spec_.rate, spec_.channels};
    fmt_ = SoundFormat{int(ss.rate), int(ss.channels), SampleKind::f32, 4};
    if (!pa_sample_spec_valid(&ss))
      return Error{"不支持的混音格式（采样率 " + std::to_string(fmt_.rate) + " / 声道 " +
                   std::to_string(fmt_.channels) + "）"};
    st_ = pa_stream_new(ctx_, "系统声音回传", &ss, nullptr);
    if (!st_) return Error{failText("打开 loopback 录音失败")};
    pa_stream_set_state_callback(st_, &PulseCapture::wakeStream, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except:
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &ss));  // 10 ms packets
    // Not moved elsewhere when the sink goes away: the fallback could be a
    // microphone. The stream fails instead and the run ends.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(st_, monitor_.c_str(), &attr, flags) < 0)
      return Error{failText("打开 loopback 录音失败")};
    armTimer(o.connectTimeoutMs);
    if (!waitFor([&] { return pa_stream_get_state(st_) == PA_STREAM_READY; }))
      return Error{failText("启动音频采集失败")};
    disarmTimer();
    return {};
  }

  SoundFormat format() const override { return fmt_; }

  Result<bool> read(SoundPacket& into) override {
    Lock lk(ml_);
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return Error{"声音服务已断开"};
    if (pa_stream_get_state(st_) != PA_STREAM_READY) return Error{"录音已中断（输出设备被移除或声音服务重启）"};
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(st_, &data, &n) < 0)
      return Error{std::string("读取录音失败: ") + pa_strerror(pa_context_errno(ctx_))};
    if (n == 0) return false;
    std::size_t frameBytes = std::size_t(fmt_.channels) * 4;
    into.silent = data == nullptr;
    if (into.silent) {
      into.data.clear();
      into.frames = std::uint32_t(n / frameBytes);
    } else {
      // A partial frame waits in `carry_` for the rest.
      const auto* p = static_cast<const std::uint8_t*>(data);
      into.data.assign(carry_.begin(), carry_.end());
      into.data.insert(into.data.end(), p, p + n);
      std::size_t whole = into.data.size() / frameBytes * frameBytes;
      carry_.assign(into.data.begin() + std::ptrdiff_t(whole), into.data.end());
      into.data.resize(whole);
      into.frames = std::uint32_t(whole / frameBytes);
    }
    pa_stream_drop(st_);
    return true;
  }

 private:
  struct Lock {
    pa_threaded_mainloop* m;
    explicit Lock(pa_threaded_mainloop* ml) : m(ml) { pa_threaded_mainloop_lock(m); }
    ~Lock() { pa_threaded_mainloop_unlock(m); }
  };

  static void wake(pa_context*, void* u) { pa_threaded_mainloop_signal(static_cast<PulseCapture*>(u)->ml_, 0); }
  static void wakeStream(pa_stream*, void* u) {
    pa_threaded_mainloop_signal(static_cast<PulseCapture*>(u)->ml_, 0);
  }
  static void timedOut(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
    auto* self = static_cast<PulseCapture*>(u);
    self->expired_ = true;
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  pa_mainloop_api* ctxApi() { return pa_threaded_mainloop_get_api(ml_); }

  void armTimer(int ms) {
    expired_ = false;
    pa_usec_t at = pa_rtclock_now() + pa_usec_t(ms) * PA_USEC_PER_MSEC;
    if (!timer_) timer_ = pa_context_rttime_new(ctx_, at, &PulseCapture::timedOut, this);
    else pa_context_rttime_restart(ctx_, timer_, at);
  }
  void disarmTimer() {
    if (timer_) ctxApi()->time_free(timer_);
    timer_ = nullptr;
  }

  // Waits under the loop's lock until `done`, the connection or stream
  // failed, or the time-out; true for `done`.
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

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* st_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool expired_ = false;
  bool gotServer_ = false, gotSink_ = false;
  std::string sinkName_, monitor_;
  pa_sample_spec spec_{};
  SoundFormat fmt_;
  Bytes carry_;
};

}  // namespace

Result<std::unique_ptr<SoundCapture>> openPulseLoopback(const PulseOptions& opts) {
  auto cap = std::make_unique<PulseCapture>();
  if (auto r = cap->open(opts); !r) return r.error();
  return std::unique_ptr<SoundCapture>(std::move(cap));
}

}  // namespace omb::host::linux_impl
