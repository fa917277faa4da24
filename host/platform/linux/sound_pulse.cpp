/*
 * Records what the default output device is playing by opening a PulseAudio stream on that sink's
 * monitor source. `open` runs the steps in order: connect, ask the server for its default sink,
 * ask that sink for its format and monitor, then start the stream. PulseAudio's callbacks fill in
 * the members and signal the loop, while the opening thread waits on it with a timeout. After that
 * `read` is polled for packets of whole float frames. Stream and shared members are touched under
 * the loop's lock.
 */
#include "host/platform/linux/sound_pulse.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>

#include "common/platform/linux/pulse_loop.h"

namespace omb::host::linux_impl {
namespace {

constexpr const char* kNoDevice = "没有默认音频输出设备（无声卡，或远程会话里没有音频端点）";

// The stream is torn down under the loop's lock before the connection and
// its thread go.
class PulseCapture final : public SoundCapture {
 public:
  // The state callback is removed first, as it would otherwise still fire with a pointer to
  // `loop_` during the disconnect. The lock is released when this body ends, before the members,
  // `loop_` among them, are destroyed.
  ~PulseCapture() override {
    if (!loop_.started()) return;
    pulse::PulseLoop::Lock lk(loop_);
    if (st_) {
      pa_stream_set_state_callback(st_, nullptr, nullptr);
      pa_stream_disconnect(st_);
      pa_stream_unref(st_);
    }
  }

  Result<void> open(const PulseOptions& o) {
    if (auto r = loop_.start("Ombervale host", o.server); !r) return r;
    pa_context* ctx = loop_.context();
    pulse::PulseLoop::Lock lk(loop_);
    // This one timeout covers the connection and both queries; the stream gets a fresh one further
    // down.
    loop_.armTimer(o.connectTimeoutMs);
    if (!loop_.waitFor([&] { return loop_.contextReady(); })) return Error{loop_.failText("连接声音服务失败")};

    // The default sink, its format and its monitor.
    auto* op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* self = static_cast<PulseCapture*>(u);
          if (i && i->default_sink_name) self->sinkName_ = i->default_sink_name;
          // Set even when the server sends no info, so that the wait ends; the empty sink name
          // then produces the "no device" error.
          self->gotServer_ = true;
          self->loop_.signal();
        },
        this);
    // This gives up only our reference to the operation; the request itself goes on and its
    // callback still runs.
    if (op) pa_operation_unref(op);
    if (!op || !loop_.waitFor([&] { return gotServer_; })) return Error{loop_.failText("读取声音服务信息失败")};
    if (sinkName_.empty()) return Error{kNoDevice};
    op = pa_context_get_sink_info_by_name(
        ctx, sinkName_.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* self = static_cast<PulseCapture*>(u);
          // PulseAudio calls this once with the sink and once more with `eol` set, which also
          // happens on an error, so `eol` alone ends the wait. The strings are copied because `i`
          // is valid only during the call.
          if (i && !self->gotSink_) {
            self->spec_ = i->sample_spec;
            if (i->monitor_source_name) self->monitor_ = i->monitor_source_name;
          }
          if (eol) self->gotSink_ = true;
          self->loop_.signal();
        },
        this);
    if (op) pa_operation_unref(op);
    if (!op || !loop_.waitFor([&] { return gotSink_; })) return Error{loop_.failText("读取默认输出设备失败")};
    if (monitor_.empty()) return Error{kNoDevice};

    // The sink's own rate and channels as float: no conversion in the server.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, spec_.rate, spec_.channels};
    // Filled before the validity check so that the error text can quote the rejected rate and
    // channels.
    fmt_ = SoundFormat{int(ss.rate), int(ss.channels), SampleKind::f32, 4};
    if (!pa_sample_spec_valid(&ss))
      return Error{"不支持的混音格式（采样率 " + std::to_string(fmt_.rate) + " / 声道 " +
                   std::to_string(fmt_.channels) + "）"};
    st_ = pa_stream_new(ctx, "系统声音回传", &ss, nullptr);
    if (!st_) return Error{loop_.failText("打开 loopback 录音失败")};
    pa_stream_set_state_callback(st_, &pulse::PulseLoop::wakeStream, &loop_);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // server defaults, except:
    // At 48000 Hz stereo this is 480 frames of 8 bytes, 3840 bytes.
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &ss));  // 10 ms packets
    // Not moved elsewhere when the sink goes away: the fallback could be a
    // microphone. The stream fails instead and the run ends.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(st_, monitor_.c_str(), &attr, flags) < 0)
      return Error{loop_.failText("打开 loopback 录音失败")};
    loop_.armTimer(o.connectTimeoutMs);
    if (!loop_.waitFor([&] { return pa_stream_get_state(st_) == PA_STREAM_READY; }, st_))
      return Error{loop_.failText("启动音频采集失败")};
    loop_.disarmTimer();
    return {};
  }

  SoundFormat format() const override { return fmt_; }

  // True means `into` holds a packet, false that nothing is queued yet, and an error that the
  // connection or the stream is gone.
  Result<bool> read(SoundPacket& into) override {
    pulse::PulseLoop::Lock lk(loop_);
    if (!loop_.contextReady()) return Error{"声音服务已断开"};
    if (pa_stream_get_state(st_) != PA_STREAM_READY) return Error{"录音已中断（输出设备被移除或声音服务重启）"};
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(st_, &data, &n) < 0)
      return Error{std::string("读取录音失败: ") + pa_strerror(pa_context_errno(loop_.context()))};
    // Nothing was peeked, so there is nothing to drop either; `pa_stream_drop` belongs only after
    // a peek that returned a length.
    if (n == 0) return false;
    std::size_t frameBytes = std::size_t(fmt_.channels) * 4;
    // A length without data is a hole in the recording. It is passed on as silence with its frame
    // count and no bytes, so the timeline keeps its length.
    into.silent = data == nullptr;
    if (into.silent) {
      into.data.clear();
      into.frames = std::uint32_t(n / frameBytes);
    } else {
      // A partial frame waits in `carry_` for the rest.
      const auto* p = static_cast<const std::uint8_t*>(data);
      into.data.assign(carry_.begin(), carry_.end());
      into.data.insert(into.data.end(), p, p + n);
      // For stereo a frame is 8 bytes: 5 carried bytes plus 30 new ones make 35, of which 32 go
      // out as 4 frames and 3 are carried on.
      std::size_t whole = into.data.size() / frameBytes * frameBytes;
      carry_.assign(into.data.begin() + std::ptrdiff_t(whole), into.data.end());
      into.data.resize(whole);
      into.frames = std::uint32_t(whole / frameBytes);
    }
    // `data` points into the stream's own buffer, so the fragment is released only after it has
    // been copied.
    pa_stream_drop(st_);
    return true;
  }

 private:
  pulse::PulseLoop loop_;
  pa_stream* st_ = nullptr;
  bool gotServer_ = false, gotSink_ = false;
  std::string sinkName_, monitor_;
  pa_sample_spec spec_{};
  SoundFormat fmt_;
  Bytes carry_;
};

}  // namespace

Result<std::unique_ptr<SoundCapture>> openPulseLoopback(const PulseOptions& opts) {
  auto cap = std::make_unique<PulseCapture>();
  // On failure `cap` goes out of scope here, and its destructor undoes whatever part of the
  // opening had succeeded.
  if (auto r = cap->open(opts); !r) return r.error();
  return std::unique_ptr<SoundCapture>(std::move(cap));
}

}  // namespace omb::host::linux_impl
