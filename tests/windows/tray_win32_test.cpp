// The tray on the Windows desktop: the panel drawn into a bitmap and checked
// pixel by pixel at two DPIs, then the live tray: its windows, the icon, the
// panel on screen and what its clicks and the icon's messages report.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "host/platform/windows/clipboard_win32.h"
#include "host/platform/windows/panel_gdi.h"
#include "host/platform/windows/tray_win32.h"
#include "host/tray/panel_layout.h"
#include "host/tray/panel_texts.h"
#include "host/tray/tray_controller.h"
#include "host/tray/tray_icon.h"

namespace omb::host::win32 {
namespace {

namespace t = omb::host::tray;
namespace C = t::colour;

COLORREF cr(t::Rgb c) { return RGB(c.r, c.g, c.b); }

// A top-down 32-bit bitmap selected into a memory DC.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), dc_(CreateCompatibleDC(nullptr)) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bmp_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    old_ = SelectObject(dc_, bmp_);
  }
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bmp_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF at(int x, int y) const {
    GdiFlush();
    std::uint32_t v = bits_[std::size_t(y) * w_ + x];
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  // Pixels of the 96-DPI rectangle `r` (scaled) that are not `c`.
  int countOther(const t::Rect& r, int dpi, COLORREF c) const {
    t::Rect s = t::scaled(r, dpi);
    int n = 0;
    for (int y = s.t; y < s.b; ++y)
      for (int x = s.l; x < s.r; ++x) n += at(x, y) != c;
    return n;
  }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ old_ = nullptr;
  std::uint32_t* bits_ = nullptr;
};

UiSnapshot onlineSnapshot() {
  UiSnapshot s;
  s.online = true;
  s.code = "abcdefghij";
  s.serverURL = "https://relay.example";
  s.sharedDir = "C:\\share";
  s.logTail = {"one", "two"};
  return s;
}

TEST(Win32PanelPaint, LayoutColoursAtTwoDpis) {
  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    int w = t::scaled(t::kPanelW, dpi), h = t::scaled(t::kPanelH, dpi);
    PanelPainter painter(dpi);
    {
      Canvas c(w, h);
      painter.paint(c.dc(), onlineSnapshot(), 0, nullptr);
      auto at = [&](int x, int y) { return c.at(t::scaled(x, dpi), t::scaled(y, dpi)); };
      EXPECT_EQ(at(2, 2), cr(C::background));
      EXPECT_EQ(c.at(w - 1, h - 1), cr(C::background));
      EXPECT_EQ(at(455, 140), cr(C::statusCard));
      EXPECT_EQ(at(16, 125), cr(C::cardBorder));
      EXPECT_EQ(at(455, 300), cr(C::logCard));
      EXPECT_EQ(at(t::layout::statusDotX, t::layout::statusDotY), cr(C::online));
      EXPECT_EQ(at(24, 415), cr(C::accent));
      EXPECT_EQ(at(170, 415), cr(C::button));
      EXPECT_EQ(at(164, 415), cr(C::buttonBorder));
      EXPECT_EQ(at(420, 20), cr(C::background));  // the hide button without hover
      // The code is written in its box.
      EXPECT_GT(c.countOther(t::layout::code, dpi, cr(C::statusCard)), 50);
    }
    {
      Canvas c(w, h);
      UiSnapshot offline = onlineSnapshot();
      offline.online = false;
      painter.paint(c.dc(), offline, t::kCopy, nullptr);
      auto at = [&](int x, int y) { return c.at(t::scaled(x, dpi), t::scaled(y, dpi)); };
      EXPECT_EQ(at(t::layout::statusDotX, t::layout::statusDotY), cr(C::connecting));
      EXPECT_EQ(at(24, 415), cr(C::accentHover));
    }
    {
      Canvas c(w, h);
      painter.paint(c.dc(), onlineSnapshot(), t::kClose, nullptr);
      EXPECT_EQ(c.at(t::scaled(441, dpi), t::scaled(20, dpi)), cr(C::closeHover));
    }
  }
}

TEST(Win32PanelPaint, GeneratedIconCarriesItsPixels) {
  HICON icon = makeTrayIcon();
  ASSERT_NE(icon, nullptr);
  Canvas c(t::kIconSize, t::kIconSize);
  RECT all{0, 0, t::kIconSize, t::kIconSize};
  HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  FillRect(c.dc(), &all, black);
  DrawIconEx(c.dc(), 0, 0, icon, t::kIconSize, t::kIconSize, 0, nullptr, DI_NORMAL);
  EXPECT_EQ(c.at(0, 0), RGB(0, 0, 0));           // outside the rounded corner
  EXPECT_EQ(c.at(8, 12), RGB(255, 255, 255));    // the monitor's outline
  // The gradient: #3B8BFF at the top row, #1B5FD0 at the bottom.
  EXPECT_EQ(c.at(16, 0), RGB(0x3B, 0x8B, 0xFF));
  EXPECT_EQ(c.at(16, 31), RGB(0x1B, 0x5F, 0xD0));
  DestroyIcon(icon);
}

// Records what the tray reports, from its UI thread.
struct RecordingEvents final : TrayEvents {
  std::mutex mu;
  UiSnapshot shown = onlineSnapshot();
  std::vector<int> buttons;
  std::atomic<int> closed{0}, activated{0}, ticks{0};
  UiSnapshot snapshot() override {
    std::lock_guard lk(mu);
    return shown;
  }
  std::vector<TrayMenuItem> menu() override { return {{101, "打开主界面"}, {0, ""}, {104, "退出（断开所有连接）"}}; }
  std::atomic<int> chosen{0};
  void menuChosen(int id) override { chosen = id; }
  void panelButton(int region) override {
    std::lock_guard lk(mu);
    buttons.push_back(region);
  }
  void panelClosed() override { ++closed; }
  void iconActivated() override { ++activated; }
  void tick() override { ++ticks; }
  std::vector<int> pressed() {
    std::lock_guard lk(mu);
    return buttons;
  }
};

// Polls `done` for up to three seconds.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

COLORREF screenPixel(int x, int y) {
  HDC s = GetDC(nullptr);
  COLORREF c = GetPixel(s, x, y);
  ReleaseDC(nullptr, s);
  return c;
}

TEST(Win32Tray, IconPanelAndMessages) {
  RecordingEvents events;
  auto tray = makeWin32Tray();
  std::string err;
  ASSERT_TRUE(tray->start(events, true, &err)) << err;
  int dpi = tray->dpi();
  HWND trayWnd = FindWindowW(kTrayWindowClass, kTrayWindowTitle);
  HWND panel = FindWindowW(kPanelWindowClass, nullptr);
  ASSERT_NE(trayWnd, nullptr);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(tray->iconShown());
  EXPECT_EQ(GetWindowLongW(panel, GWL_STYLE) & (WS_POPUP | WS_SYSMENU), LONG(WS_POPUP | WS_SYSMENU));
  EXPECT_TRUE(GetWindowLongW(panel, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);

  // Shown at the bottom right of the work area, at its size for the DPI.
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(panel) != FALSE; }));
  RECT r, wa;
  GetWindowRect(panel, &r);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &wa, 0);
  EXPECT_EQ(r.right - r.left, t::scaled(t::kPanelW, dpi));
  EXPECT_EQ(r.bottom - r.top, t::scaled(t::kPanelH, dpi));
  EXPECT_EQ(r.right, wa.right - 20);
  EXPECT_LE(r.bottom, wa.bottom - 20);

  // Painted on screen; hovering the copy button lights it up.
  auto onPanel = [&](int x, int y) { return screenPixel(r.left + t::scaled(x, dpi), r.top + t::scaled(y, dpi)); };
  EXPECT_TRUE(waitFor([&] { return onPanel(2, 2) == cr(C::background); }));
  EXPECT_TRUE(waitFor([&] { return onPanel(24, 415) == cr(C::accent); }));
  LPARAM copyAt = MAKELPARAM(t::scaled(24, dpi), t::scaled(415, dpi));
  PostMessageW(panel, WM_MOUSEMOVE, 0, copyAt);
  EXPECT_TRUE(waitFor([&] { return onPanel(24, 415) == cr(C::accentHover); }));

  // A click on a button and on the icon reach the events.
  PostMessageW(panel, WM_LBUTTONUP, 0, copyAt);
  PostMessageW(panel, WM_LBUTTONUP, 0, MAKELPARAM(t::scaled(400, dpi), t::scaled(415, dpi)));
  PostMessageW(trayWnd, kTrayCallbackMessage, 1, WM_LBUTTONUP);
  ASSERT_TRUE(waitFor([&] { return events.activated == 1; }));
  EXPECT_EQ(events.pressed(), (std::vector<int>{t::kCopy, t::kQuit}));

  // Closing hides; the show request brings it back; hidePanel hides again.
  PostMessageW(panel, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return events.closed == 1; }));
  EXPECT_FALSE(IsWindowVisible(panel));
  EXPECT_TRUE(IsWindow(panel));
  PostMessageW(trayWnd, kShowPanelMessage, 0, 0);
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(panel) != FALSE; }));
  tray->hidePanel();
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(panel) == FALSE; }));

  // A right click opens the menu; the keyboard picks its first item.
  PostMessageW(trayWnd, kTrayCallbackMessage, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(menu); }));
  PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(waitFor([&] { return events.chosen == 101; })) << events.chosen;

  // The 1 s timer ticks.
  EXPECT_TRUE(waitFor([&] { return events.ticks >= 1; }));

  tray->removeIcon();
  EXPECT_FALSE(tray->iconShown());
  tray->stop();
  EXPECT_EQ(FindWindowW(kTrayWindowClass, kTrayWindowTitle), nullptr);
  EXPECT_FALSE(IsWindow(panel));
}

struct FixedHost final : PanelHost {
  UiSnapshot uiSnapshot() const override { return onlineSnapshot(); }
  FixedCodeChange toggleFixedCode() override { return {}; }
  void quitHost() override {}
};

// The tray's behaviour on the real desktop: the panel's buttons and the
// icon reach the controller, which answers through the tray and the
// clipboard.
TEST(Win32TrayController, ButtonsAndIconDriveTheDesktop) {
  FixedHost host;
  auto ui = makeWin32Tray();
  tray::TrayController ctl(host, *ui, tray::TrayFacts{});
  ASSERT_TRUE(ctl.start(true));
  int dpi = ui->dpi();
  HWND panel = FindWindowW(kPanelWindowClass, nullptr);
  HWND trayWnd = FindWindowW(kTrayWindowClass, kTrayWindowTitle);
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(panel) != FALSE; }));
  auto board = makeWin32Clipboard();
  ASSERT_TRUE(board->writeText("before"));

  // "复制连接码" puts the code on the clipboard.
  PostMessageW(panel, WM_LBUTTONUP, 0, MAKELPARAM(t::scaled(60, dpi), t::scaled(415, dpi)));
  EXPECT_TRUE(waitFor([&] { return board->readText() == "abcdefghij"; })) << board->readText();
  // The hide button hides; a double click on the icon shows it again.
  PostMessageW(panel, WM_LBUTTONUP, 0, MAKELPARAM(t::scaled(420, dpi), t::scaled(20, dpi)));
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(panel) == FALSE; }));
  PostMessageW(trayWnd, kTrayCallbackMessage, 1, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(panel) != FALSE; }));
}

}  // namespace
}  // namespace omb::host::win32
