// Screen capture on Windows: GDI BitBlt of the virtual desktop into a
// top-down 32-bit DIB section, asked after DXGI desktop duplication (its own
// worker) has no frame to give.
#include <windows.h>

#include "common/clock.h"
#include "host/platform/windows/dxgi_duplication_d3d11.h"
#include "host/platform/windows/gdi_handles.h"
#include "host/video/capture_platform.h"
#include "host/video/dxgi_capture.h"

namespace omb::video {
namespace {

// Capture coordinates are physical pixels: without this a scaled display
// would hand us a smaller, stretched desktop.
void makeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto set = user32 ? reinterpret_cast<SetContext>(
                          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                    : nullptr;
  // -4: per-monitor aware, version 2.
  if (set && set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  SetProcessDPIAware();
}

class GdiCapturePlatform final : public CapturePlatform {
 public:
  GdiCapturePlatform(std::unique_ptr<DuplicationPlatform> dup, DxgiSettings settings)
      : dupPlatform_(std::move(dup)), dxgi_(*dupPlatform_, systemClock(), std::move(settings)) {}
  ~GdiCapturePlatform() override { releaseSurface(); }

  DesktopRect virtualDesktop() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  DesktopRect primaryScreen() override { return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

  std::optional<std::string> createSurface(int w, int h) override {
    releaseSurface();
    screen_.reset(GetDC(nullptr));
    if (!screen_) return std::string("GetDC 失败");
    mem_.reset(CreateCompatibleDC(screen_.get()));
    if (!mem_) return std::string("CreateCompatibleDC 失败");
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dib_.reset(CreateDIBSection(screen_.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib_ || !bits) return std::string("CreateDIBSection 失败");
    selected_ = win32::Selection(mem_.get(), dib_.get());
    bits_ = static_cast<const std::uint8_t*>(bits);
    w_ = w;
    h_ = h;
    return std::nullopt;
  }

  bool copy(int x, int y, int w, int h) override {
    if (!bits_ || w != w_ || h != h_) return false;
    if (!BitBlt(mem_.get(), 0, 0, w, h, screen_.get(), x, y, SRCCOPY)) return false;
    // The pixels are read straight from the section: let GDI finish first.
    GdiFlush();
    return true;
  }

  const char* copyName() const override { return "BitBlt"; }

  const std::uint8_t* surfacePixels() override { return bits_; }

  void releaseSurface() override {
    // The DIB is put out of the DC before either goes.
    selected_.reset();
    dib_.reset();
    mem_.reset();
    screen_.reset();
    bits_ = nullptr;
    w_ = h_ = 0;
  }

  std::optional<Frame> grabAccelerated(int x, int y, int w, int h) override { return dxgi_.grab(x, y, w, h); }

  bool inputDesktopReachable() override {
    win32::Desktop d(OpenInputDesktop(0, FALSE, 0x1FF));
    return bool(d);
  }

  std::optional<Point> cursorPos() override {
    POINT p;
    if (!GetCursorPos(&p)) return std::nullopt;
    return Point{p.x, p.y};
  }

 private:
  std::unique_ptr<DuplicationPlatform> dupPlatform_;
  DxgiCapture dxgi_;  // after its platform: stopped first
  win32::ScreenDc screen_;
  win32::MemoryDc mem_;
  win32::Bitmap dib_;
  win32::Selection selected_;
  const std::uint8_t* bits_ = nullptr;
  int w_ = 0, h_ = 0;
};

}  // namespace

std::unique_ptr<CapturePlatform> createCapturePlatform() {
  makeDpiAware();
  return std::make_unique<GdiCapturePlatform>(createD3D11Duplication(), DxgiSettings::fromEnvironment());
}

}  // namespace omb::video
