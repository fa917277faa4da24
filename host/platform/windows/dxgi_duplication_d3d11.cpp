// Desktop duplication with Direct3D 11: one device on the adapter that owns
// the output, its duplication, and a CPU-readable staging texture the frame
// is copied through. Everything here runs on the DXGI capture worker.
#include "host/platform/windows/dxgi_duplication_d3d11.h"

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_5.h>

#include <cstring>
#include <string>

#include "common/platform/windows/wide_text.h"
#include "common/text.h"
#include "common/platform/windows/com.h"

namespace omb::video {
namespace {

using win32::ComRef;

// The single pixel format of the whole path: asked for in openDup, demanded of every frame in
// copyFrame and given to the staging texture. Its four bytes per pixel are the 4 in the row size
// there.
constexpr DXGI_FORMAT kBgra = DXGI_FORMAT_B8G8R8A8_UNORM;  // 87

// The Windows build number (0 when unknown); read once.
unsigned long windowsBuild() {
  // A function-local static: the lambda runs on the first call and later calls return the stored
  // number.
  static unsigned long build = [] {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // RtlGetVersion reports the running system's real version, where GetVersionEx may answer
    // according to the program's manifest.
    auto get = ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    OSVERSIONINFOW v{};
    // The size must be set before the call; it tells the function which structure it was given.
    v.dwOSVersionInfoSize = sizeof v;
    if (!get || get(&v) != 0) return 0ul;
    return static_cast<unsigned long>(v.dwBuildNumber);
  }();
  return build;
}

// Pointers and numbers in hexadecimal, as the traces print them.
std::string hex(const void* p) { return fmt::format("{:x}", reinterpret_cast<std::uintptr_t>(p)); }

// Keeps a DLL loaded for the life of the object. Function pointers taken from proc() are valid
// only that long.
class Module {
 public:
  explicit Module(const wchar_t* name) : h_(LoadLibraryW(name)) {}
  ~Module() {
    if (h_) FreeLibrary(h_);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  template <class F>
  F proc(const char* name) const {
    // Null both when the DLL did not load and when it lacks the name, so callers need only one
    // check.
    return h_ ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(h_, name))) : nullptr;
  }

 private:
  HMODULE h_;
};

using CreateFactory1 = HRESULT(WINAPI*)(REFIID, void**);
using CreateDevice = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT,
                                      UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

// Holds one duplicated output and what is needed to read it. open() fills device_, context_ and
// dup_ together; after that each round is acquire(), copyFrame(), releaseFrame(), with resource_
// carrying the frame from one to the next. COM is initialised for the constructing thread, so the
// object has to be destroyed on that same thread.
class D3D11Duplication final : public DesktopDuplication {
 public:
  explicit D3D11Duplication(const DxgiTrace& trace)
      : trace_(trace),
        comInit_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))),
        createFactory_(dxgiDll_.proc<CreateFactory1>("CreateDXGIFactory1")),
        createDevice_(d3d11Dll_.proc<CreateDevice>("D3D11CreateDevice")) {}

  // COM objects go first, while COM is still initialised and both DLLs are loaded; the Module
  // members unload only after this body. CoUninitialize pairs only with a CoInitializeEx that
  // succeeded.
  ~D3D11Duplication() override {
    releaseAll();
    if (comInit_) CoUninitialize();
  }
  D3D11Duplication(const D3D11Duplication&) = delete;
  D3D11Duplication& operator=(const D3D11Duplication&) = delete;

  // Starts from nothing each time: any earlier duplication is let go before adapters are searched.
  // The first adapter with an output that matches `want`, can be duplicated and passes `accept`
  // wins. On false nothing is held.
  bool open(const DesktopRect& want, const std::function<bool()>& accept) override {
    trace_("init: release dupl={} staging={} ctx={} dev={}", hex(dup_.get()), hex(staging_.get()),
           hex(context_.get()), hex(device_.get()));
    releaseAll();
    if (!createFactory_ || !createDevice_) return false;
    ComRef<IDXGIFactory1> factory;
    HRESULT hr = createFactory_(__uuidof(IDXGIFactory1), factory.putVoid());
    trace_("DXGIFactory1 -> {}", hex(factory.get()));
    if (FAILED(hr) || !factory) return false;
    for (UINT i = 0; i < 8; ++i) {
      ComRef<IDXGIAdapter1> adapter;
      // Enumeration fails past the last adapter, which normally ends the loop before its limit of
      // 8.
      if (factory->EnumAdapters1(i, adapter.put()) != S_OK || !adapter) break;
      if (tryAdapter(adapter.get(), want, accept)) return true;
    }
    return false;
  }

  bool isOpen() const override { return bool(dup_); }

  // Device, context and staging texture stay; only open() or destruction lets them go.
  void closeDuplication() override {
    resource_.reset();
    dup_.reset();
  }

  // Returns dxgi::kOk or the failing HRESULT as unsigned, a timeout included. After kOk the frame
  // stays held until releaseFrame(), and the duplication gives no further frame before that.
  std::uint32_t acquire(int timeoutMs) override {
    resource_.reset();
    if (!dup_) return std::uint32_t(DXGI_ERROR_INVALID_CALL);
    DXGI_OUTDUPL_FRAME_INFO info{};
    HRESULT hr = dup_->AcquireNextFrame(UINT(timeoutMs), &info, resource_.put());
    trace_("  AcquireNextFrame({}) hr=0x{:08X} res={}", timeoutMs, std::uint32_t(hr), hex(resource_.get()));
    if (SUCCEEDED(hr) && !resource_) {
      // A frame without a picture: give it back, nothing to copy.
      dup_->ReleaseFrame();
      return std::uint32_t(E_POINTER);
    }
    if (FAILED(hr)) resource_.reset();
    return SUCCEEDED(hr) ? dxgi::kOk : std::uint32_t(hr);
  }

  void dropResource() override { resource_.reset(); }

  void releaseFrame() override {
    resource_.reset();
    if (dup_) dup_->ReleaseFrame();
  }

  // `out` receives tightly packed rows, top row first, and is touched only once the texture is
  // mapped. Needs a frame from acquire().
  FrameCopy copyFrame(int w, int h, std::vector<std::uint8_t>& out) override {
    if (!resource_) return FrameCopy::noTexture;
    ComRef<ID3D11Texture2D> tex;
    if (FAILED(resource_->QueryInterface(__uuidof(ID3D11Texture2D), tex.putVoid())) || !tex) {
      return FrameCopy::noTexture;
    }
    D3D11_TEXTURE2D_DESC d{};
    tex->GetDesc(&d);
    // CopyResource needs equal sizes and compatible formats, and neither scales nor converts, so a
    // frame that differs is refused here.
    if (d.Format != kBgra || d.Width != UINT(w) || d.Height != UINT(h)) return FrameCopy::wrongFrame;
    // The staging texture is reused between frames and rebuilt only when the size changes. The
    // remembered size is zeroed first, so a failed creation is tried again on the next frame.
    if (!staging_ || stagingW_ != w || stagingH_ != h) {
      staging_.reset();
      stagingW_ = stagingH_ = 0;
      D3D11_TEXTURE2D_DESC sd{};
      sd.Width = UINT(w);
      sd.Height = UINT(h);
      sd.MipLevels = 1;
      sd.ArraySize = 1;
      sd.Format = kBgra;
      sd.SampleDesc.Count = 1;
      sd.SampleDesc.Quality = 0;
      sd.Usage = D3D11_USAGE_STAGING;
      sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      if (FAILED(device_->CreateTexture2D(&sd, nullptr, staging_.put())) || !staging_) return FrameCopy::noStaging;
      stagingW_ = w;
      stagingH_ = h;
    }
    // The copy is only queued on the GPU; Map without the do-not-wait flag blocks until it is
    // finished.
    context_->CopyResource(staging_.get(), tex.get());
    D3D11_MAPPED_SUBRESOURCE m{};
    if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &m))) return FrameCopy::mapFailed;
    // For 1920x1080 a row is 7680 bytes and the whole frame 8294400.
    std::size_t row = std::size_t(stagingW_) * 4;
    if (!m.pData || m.RowPitch < row) {
      context_->Unmap(staging_.get(), 0);
      return FrameCopy::mapFailed;
    }
    out.resize(row * std::size_t(stagingH_));
    const auto* src = static_cast<const std::uint8_t*>(m.pData);
    // The driver may pad rows. At width 1366 a row is 5464 bytes; with a pitch of 5632 each source
    // row starts 5632 bytes after the last, while the output advances by 5464.
    if (m.RowPitch == row) {
      std::memcpy(out.data(), src, out.size());
    } else {
      for (int y = 0; y < stagingH_; ++y) std::memcpy(out.data() + row * std::size_t(y), src + std::size_t(m.RowPitch) * std::size_t(y), row);
    }
    context_->Unmap(staging_.get(), 0);
    return FrameCopy::copied;
  }

 private:
  bool tryAdapter(IDXGIAdapter1* adapter, const DesktopRect& want, const std::function<bool()>& accept) {
    if (trace_.on()) {
      DXGI_ADAPTER_DESC1 d{};
      if (SUCCEEDED(adapter->GetDesc1(&d))) {
        trace_("adapter {} vendor={:04X} dev={:04X} {}", hex(adapter), d.VendorId, d.DeviceId,
               quoteText(omb::win::fromWide(d.Description)));
      }
    }
    ComRef<ID3D11Device> device;
    ComRef<ID3D11DeviceContext> context;
    // With an explicit adapter the driver type must be UNKNOWN; Direct3D rejects other types. The
    // device has to be on the adapter that owns the output for duplication to work.
    HRESULT hr = createDevice_(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, device.put(), nullptr, context.put());
    if (FAILED(hr) || !device || !context) {
      trace_("  D3D11CreateDevice(on adapter) hr=0x{:08X}", std::uint32_t(hr));
      return false;
    }
    for (UINT i = 0; i < 4; ++i) {
      ComRef<IDXGIOutput> output;
      if (adapter->EnumOutputs(i, output.put()) != S_OK || !output) break;
      ComRef<IDXGIOutput1> out1;
      if (FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), out1.putVoid())) || !out1) continue;
      output.reset();
      DXGI_OUTPUT_DESC d{};
      if (FAILED(out1->GetDesc(&d))) continue;
      const RECT& r = d.DesktopCoordinates;
      trace_("  out1={} attached={} rot={} rect=({},{},{},{}) want=({},{},{},{})", hex(out1.get()),
             int(d.AttachedToDesktop), int(d.Rotation), r.left, r.top, r.right, r.bottom, want.x, want.y,
             want.x + want.w, want.y + want.h);
      // Position and size must both match: a want of x 1920, y 0, 1920x1080 accepts only the
      // rectangle (1920,0,3840,1080).
      bool exact = r.left == want.x && r.top == want.y && r.right == want.x + want.w && r.bottom == want.y + want.h;
      // Duplication delivers a rotated output's picture unrotated, and copyFrame does not turn it,
      // so only identity rotation is taken.
      if (!d.AttachedToDesktop || d.Rotation != DXGI_MODE_ROTATION_IDENTITY || !exact) continue;
      ComRef<IDXGIOutputDuplication> dup = openDup(out1.get(), device.get());
      if (!dup) continue;
      device_ = std::move(device);
      context_ = std::move(context);
      dup_ = std::move(dup);
      // Asked after the members are set, so the callback can already use this object. The device
      // has been moved out of the local by now, so a refusal ends this adapter's search and open()
      // goes on to the next.
      if (!accept()) {
        releaseAll();
        return false;
      }
      return true;
    }
    return false;
  }

  // Returns an empty reference when the output can't be duplicated. An unknown build counts as 0
  // and goes straight to DuplicateOutput, which is also the fallback when DuplicateOutput1 fails.
  ComRef<IDXGIOutputDuplication> openDup(IDXGIOutput1* out1, ID3D11Device* device) {
    ComRef<IDXGIOutputDuplication> dup;
    if (windowsBuild() >= 17134) {
      ComRef<IDXGIOutput5> out5;
      if (SUCCEEDED(out1->QueryInterface(__uuidof(IDXGIOutput5), out5.putVoid())) && out5) {
        DXGI_FORMAT formats[] = {kBgra};
        HRESULT hr = out5->DuplicateOutput1(device, 0, 1, formats, dup.put());
        trace_("  DuplicateOutput1 hr=0x{:08X} dupl={}", std::uint32_t(hr), hex(dup.get()));
        if (SUCCEEDED(hr) && dup) return dup;
        dup.reset();
      }
    }
    HRESULT hr = out1->DuplicateOutput(device, dup.put());
    trace_("  DuplicateOutput hr=0x{:08X} dupl={}", std::uint32_t(hr), hex(dup.get()));
    if (FAILED(hr)) dup.reset();
    return dup;
  }

  void releaseAll() {
    resource_.reset();
    dup_.reset();
    staging_.reset();
    context_.reset();
    device_.reset();
    stagingW_ = stagingH_ = 0;
  }

  const DxgiTrace& trace_;
  bool comInit_;
  // Members initialise in declaration order, so both DLLs must stand above the function pointers
  // looked up in them.
  Module dxgiDll_{L"dxgi.dll"};
  Module d3d11Dll_{L"d3d11.dll"};
  CreateFactory1 createFactory_;
  CreateDevice createDevice_;
  ComRef<ID3D11Device> device_;
  ComRef<ID3D11DeviceContext> context_;
  ComRef<IDXGIOutputDuplication> dup_;
  ComRef<ID3D11Texture2D> staging_;
  ComRef<IDXGIResource> resource_;
  int stagingW_ = 0, stagingH_ = 0;
};

class D3D11DuplicationPlatform final : public DuplicationPlatform {
 public:
  bool remoteSession() override { return GetSystemMetrics(SM_REMOTESESSION) != 0; }
  // Keeps a reference to `trace`, which must outlive the returned object.
  std::unique_ptr<DesktopDuplication> createOnWorker(const DxgiTrace& trace) override {
    return std::make_unique<D3D11Duplication>(trace);
  }
};

}  // namespace

std::unique_ptr<DuplicationPlatform> createD3D11Duplication() { return std::make_unique<D3D11DuplicationPlatform>(); }

}  // namespace omb::video
