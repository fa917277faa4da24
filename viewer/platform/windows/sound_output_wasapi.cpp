// Playback through WASAPI in shared mode, event-driven on a thread of its
// own: each time the device asks, the free part of its buffer is filled from
// the source through the mix-format converter, so the only buffering besides
// the jitter buffer is the device's own `latencyMs`. Everything COM is made,
// used and released on that thread, whatever apartment the caller is in.
// There is no sound server to name here: `server` and `connectTimeoutMs`
// have nothing to act on.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"
#include "host/audio/wave_format.h"
#include "common/platform/windows/com.h"
#include "viewer/audio/sound_output.h"
#include "viewer/platform/windows/mix_converter.h"

namespace omb::viewer {
namespace {

using win::UniqueHandle;
using win32::ComApartment;
using win32::ComRef;
using win32::CoTaskFree;

constexpr const char* kOpenFailed = "打开放音失败";
// How long the device may stay quiet before the stream is asked directly
// whether it still works (a lost device may stop signalling).
constexpr DWORD kQuietCheckMs = 500;

Error failed(const char* step, HRESULT hr) {
  return Error{fmt::format("{}: {} 0x{:08X}", kOpenFailed, step, static_cast<unsigned long>(hr))};
}

// One render stream, opened and driven on the playback thread.
class RenderStream {
 public:
  explicit RenderStream(SoundSource& src) : src_(src) {}
  ~RenderStream() {
    if (started_) client_->Stop();
  }
  RenderStream(const RenderStream&) = delete;
  RenderStream& operator=(const RenderStream&) = delete;

  Result<void> open(const SoundOutputOptions& o) {
    ComRef<IMMDeviceEnumerator> devices;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  devices.putVoid());
    if (FAILED(hr)) return failed("创建音频设备枚举器", hr);
    ComRef<IMMDevice> device;
    if (o.device.empty()) {
      hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
      if (FAILED(hr) || !device) return Error{fmt::format("{}: 没有音频输出设备", kOpenFailed)};
    } else {
      // An endpoint id of a recording device is no output either.
      hr = devices->GetDevice(win::toWide(o.device).c_str(), device.put());
      ComRef<IMMEndpoint> endpoint;
      EDataFlow flow = eCapture;
      if (FAILED(hr) || !device || FAILED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.putVoid())) ||
          FAILED(endpoint->GetDataFlow(&flow)) || flow != eRender)
        return Error{fmt::format("{}: 找不到音频输出设备 \"{}\"", kOpenFailed, o.device)};
    }
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.putVoid());
    if (FAILED(hr)) return failed("打开音频客户端", hr);
    WAVEFORMATEX* raw = nullptr;
    if (FAILED(hr = client_->GetMixFormat(&raw)) || !raw) return failed("读取混音格式", hr);
    std::unique_ptr<WAVEFORMATEX, CoTaskFree> mix(raw);
    std::size_t size = sizeof(WAVEFORMATEX) + (mix->wFormatTag == WAVE_FORMAT_PCM ? 0 : mix->cbSize);
    host::SoundFormat f = audio::parseWaveFormat(ByteView(reinterpret_cast<const std::uint8_t*>(mix.get()), size));
    if (f.rate <= 0 || f.channels <= 0 || f.kind == host::SampleKind::unsupported)
      return Error{fmt::format("{}: 不支持的混音格式（采样率 {} / 声道 {}）", kOpenFailed, f.rate, f.channels)};
    REFERENCE_TIME buffer = REFERENCE_TIME(std::max(o.latencyMs, 1)) * 10000;  // 100 ns units
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                             buffer, 0, mix.get(), nullptr);
    if (FAILED(hr)) return failed("初始化音频客户端", hr);
    ready_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!ready_.valid()) return failed("创建事件", HRESULT_FROM_WIN32(GetLastError()));
    if (FAILED(hr = client_->SetEventHandle(ready_.get()))) return failed("设置事件", hr);
    if (FAILED(hr = client_->GetBufferSize(&frames_))) return failed("读取缓冲区大小", hr);
    if (FAILED(hr = client_->GetService(__uuidof(IAudioRenderClient), render_.putVoid())))
      return failed("获取放音接口", hr);
    conv_.emplace(f);
    // Full before it starts, so the first period does not play a gap.
    if (FAILED(hr = fill())) return failed("写入声音", hr);
    if (FAILED(hr = client_->Start())) return failed("启动放音", hr);
    started_ = true;
    return {};
  }

  HANDLE ready() const { return ready_.get(); }

  // Tops the device's buffer up from the source.
  HRESULT fill() {
    UINT32 queued = 0;
    HRESULT hr = client_->GetCurrentPadding(&queued);
    if (FAILED(hr)) return hr;
    UINT32 free = frames_ - std::min(queued, frames_);
    if (free == 0) return S_OK;
    BYTE* data = nullptr;
    if (FAILED(hr = render_->GetBuffer(free, &data))) return hr;
    conv_->render(src_, data, free);
    return render_->ReleaseBuffer(free, 0);
  }

 private:
  SoundSource& src_;
  UniqueHandle ready_;  // before client_: closed only once the client that signals it is released
  ComRef<IAudioClient> client_;
  ComRef<IAudioRenderClient> render_;
  UINT32 frames_ = 0;
  std::optional<MixConverter> conv_;
  bool started_ = false;
};

class WasapiOutput final : public SoundOutput {
 public:
  explicit WasapiOutput(SoundSource& src) : src_(src) {}

  ~WasapiOutput() override {
    if (!thread_.joinable()) return;
    SetEvent(stop_.get());
    thread_.join();  // the source is not called after this
  }

  Result<void> open(const SoundOutputOptions& o) {
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_.valid()) return failed("创建事件", HRESULT_FROM_WIN32(GetLastError()));
    std::promise<Result<void>> opened;
    auto result = opened.get_future();
    thread_ = std::thread([this, o, &opened] { play(o, opened); });
    auto r = result.get();
    if (!r) thread_.join();
    return r;
  }

  bool healthy() override { return healthy_.load(); }

 private:
  // The playback thread: opens, says how that went, then serves the device
  // until told to stop or the stream breaks (device unplugged, disabled or
  // its format changed: AUDCLNT_E_DEVICE_INVALIDATED and the like).
  void play(const SoundOutputOptions& o, std::promise<Result<void>>& opened) {
    ComApartment com;
    if (FAILED(com.result())) return opened.set_value(failed("CoInitializeEx", com.result()));
    RenderStream stream(src_);
    if (auto r = stream.open(o); !r) return opened.set_value(r);
    healthy_ = true;
    opened.set_value({});  // `opened` is gone after this
    HANDLE waits[] = {stop_.get(), stream.ready()};
    for (;;) {
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, kQuietCheckMs);
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_FAILED || FAILED(stream.fill())) {
        healthy_ = false;
        break;
      }
    }
  }

  SoundSource& src_;
  UniqueHandle stop_;
  std::atomic<bool> healthy_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SoundOutput>> openSoundOutput(SoundSource& source, const SoundOutputOptions& opts) {
  auto out = std::make_unique<WasapiOutput>(source);
  if (auto r = out->open(opts); !r) return r.error();
  return std::unique_ptr<SoundOutput>(std::move(out));
}

}  // namespace omb::viewer
