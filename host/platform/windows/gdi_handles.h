#pragma once
// Owners of the GDI and desktop handles the capture and input back ends
// hold: each releases its handle the way Windows wants it released.
#include <windows.h>

#include <utility>

namespace omb::win32 {

template <class H, class Traits>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  ~Owned() { reset(); }
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, H{})) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, H{});
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  H get() const { return h_; }
  explicit operator bool() const { return h_ != H{}; }
  void reset(H h = H{}) {
    if (h_) Traits::close(h_);
    h_ = h;
  }

 private:
  H h_{};
};

struct ScreenDcTraits {
  static void close(HDC dc) { ReleaseDC(nullptr, dc); }
};
struct MemoryDcTraits {
  static void close(HDC dc) { DeleteDC(dc); }
};
struct GdiObjectTraits {
  static void close(HGDIOBJ o) { DeleteObject(o); }
};
struct DesktopTraits {
  static void close(HDESK d) { CloseDesktop(d); }
};

using ScreenDc = Owned<HDC, ScreenDcTraits>;    // GetDC(NULL)
using MemoryDc = Owned<HDC, MemoryDcTraits>;    // CreateCompatibleDC
using Bitmap = Owned<HGDIOBJ, GdiObjectTraits>; // CreateDIBSection
using Desktop = Owned<HDESK, DesktopTraits>;    // OpenInputDesktop

// Keeps a GDI object selected into a DC and puts back what was there before.
class Selection {
 public:
  Selection() = default;
  Selection(HDC dc, HGDIOBJ obj) : dc_(dc), old_(SelectObject(dc, obj)) {}
  ~Selection() { reset(); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  Selection& operator=(Selection&& o) noexcept {
    if (this != &o) {
      reset();
      dc_ = std::exchange(o.dc_, nullptr);
      old_ = std::exchange(o.old_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (dc_ && old_ && old_ != HGDI_ERROR) SelectObject(dc_, old_);
    dc_ = nullptr;
    old_ = nullptr;
  }

 private:
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

}  // namespace omb::win32
