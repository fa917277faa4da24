#pragma once
// A topmost borderless window that paints the capture tests' pattern at its
// place on the desktop, and a message pump that waits for what the screen
// should show.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/host_video/capture_pattern.h"

namespace omb::test {

// Pumps this thread's messages until `done` answers true or `limit` passes.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

class PatternWindow {
 public:
  PatternWindow(int x, int y, int w, int h, int salt) : x_(x), y_(y), w_(w), h_(h) {
    draw(salt);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PatternWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OmbPatternWindow";
    RegisterClassW(&wc);  // a second window finds it registered
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, x, y, w, h, nullptr,
                            nullptr, wc.hInstance, this);
    if (!hwnd_) error_ = GetLastError();
    if (hwnd_) {
      ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
      UpdateWindow(hwnd_);
    }
  }
  ~PatternWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  DWORD error() const { return error_; }
  // Paints the pattern again with another salt.
  void redraw(int salt) {
    draw(salt);
    InvalidateRect(hwnd_, nullptr, FALSE);
    UpdateWindow(hwnd_);
  }
  // Whether `pixels` (a w × h desktop picture, BGRX) shows this window's
  // pattern at every 7th row and 5th column.
  bool shownIn(const std::uint8_t* pixels, int w, int h) const {
    if (!pixels) return false;
    for (int y = y_; y < y_ + h_ && y < h; y += 7)
      for (int x = x_; x < x_ + w_ && x < w; x += 5)
        for (int c = 0; c < 3; ++c)
          if (pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4 + std::size_t(c)] !=
              video::test::pat(x, y, c, salt_))
            return false;
    return true;
  }

 private:
  void draw(int salt) {
    salt_ = salt;
    bits_.assign(std::size_t(w_) * std::size_t(h_) * 4, 0);
    for (int j = 0; j < h_; ++j)
      for (int i = 0; i < w_; ++i)
        for (int c = 0; c < 3; ++c)
          bits_[(std::size_t(j) * std::size_t(w_) + std::size_t(i)) * 4 + std::size_t(c)] =
              video::test::pat(x_ + i, y_ + j, c, salt);
  }

  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<PatternWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_PAINT && self) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      bi.bmiHeader.biWidth = self->w_;
      bi.bmiHeader.biHeight = -self->h_;
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      SetDIBitsToDevice(dc, 0, 0, DWORD(self->w_), DWORD(self->h_), 0, 0, 0, UINT(self->h_), self->bits_.data(), &bi,
                        DIB_RGB_COLORS);
      EndPaint(h, &ps);
      return 0;
    }
    if (msg == WM_ERASEBKGND) return 1;
    return DefWindowProcW(h, msg, wp, lp);
  }

  int x_, y_, w_, h_;
  int salt_ = 0;
  std::vector<std::uint8_t> bits_;
  HWND hwnd_ = nullptr;
  DWORD error_ = 0;
};

}  // namespace omb::test
