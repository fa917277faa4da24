// The virtual desktop the Windows tests run on: its size, and that a window
// shown on it reads back through the screen DC (what capture tests rely on).
#include <windows.h>

#include <gtest/gtest.h>

namespace {

// Pumps this thread's messages until the screen shows `want` at (x, y), or
// two seconds have passed; the colour last read.
COLORREF waitForPixel(int x, int y, COLORREF want) {
  COLORREF c = CLR_INVALID;
  for (int i = 0; i < 200; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    HDC screen = GetDC(nullptr);
    c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    if (c == want) break;
    Sleep(10);
  }
  return c;
}

}  // namespace

TEST(WineDesktop, HasTheSizeOfTheTestDisplayAndShowsWhatIsDrawn) {
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);

  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = red;
  wc.lpszClassName = L"OmbDesktopTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 100, 100, 64, 64,
                           nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  UpdateWindow(w);
  EXPECT_EQ(waitForPixel(132, 132, RGB(255, 0, 0)), RGB(255, 0, 0));
  DestroyWindow(w);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  DeleteObject(red);
}
