// Everything runs on one UI thread with its own message loop: the hidden
// tray window (icon callbacks, the menu, the 1 s timer, closures posted by
// other threads) and the panel. Other threads only post; balloons and the
// icon's removal go to the shell directly.
#include "host/platform/windows/tray_win32.h"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "host/platform/windows/clipboard_win32.h"
#include "host/platform/windows/panel_gdi.h"
#include "common/platform/windows/wide_text.h"
#include "host/tray/panel_layout.h"
#include "host/tray/panel_texts.h"

namespace omb::host::win32 {
namespace {

namespace t = omb::host::tray;

// Handled in the same switch as `kTrayCallbackMessage` and `kShowPanelMessage`, so its value must
// differ from theirs.
constexpr UINT kRunPosted = WM_APP + 3;
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kIconId = 1;

// Copies `s` into a fixed WCHAR field, cut to fit with its NUL (never
// between the two halves of a surrogate pair).
template <std::size_t N>
void copyField(WCHAR (&field)[N], const std::wstring& s) {
  // One place is kept for the NUL: 70 units going into a field of 64 are cut to 63. If the 63rd is
  // the first half of a pair, 62 remain.
  std::size_t n = std::min(s.size(), N - 1);
  if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  std::wmemcpy(field, s.data(), n);
  field[n] = L'\0';
}

class Win32Tray final : public TrayUi {
 public:
  ~Win32Tray() override { stop(); }

  // Starts the UI thread and blocks until `run` reports through the promise; an empty string means
  // success. `events` is kept by address and must outlive the thread. It must also be able to
  // answer `snapshot()` already, as `run` asks for it while the caller is still waiting here.
  bool start(TrayEvents& events, bool showPanel, std::string* error) override {
    if (th_.joinable()) {
      *error = "界面已启动";
      return false;
    }
    std::promise<std::string> ready;
    auto started = ready.get_future();
    th_ = std::thread([this, &events, showPanel, p = std::move(ready)]() mutable { run(events, showPanel, p); });
    std::string err = started.get();
    if (!err.empty()) {
      // `run` has returned or is about to after reporting an error. Joining leaves `th_` empty, so
      // `start` may be tried again.
      th_.join();
      *error = err;
      return false;
    }
    return true;
  }

  // `WM_CLOSE` makes the tray window destroy itself, `WM_DESTROY` removes the icon and posts the
  // quit message, and the loop in `run` ends. A second call finds nothing to close or join. It
  // must not be called on the UI thread, which cannot join itself.
  void stop() override {
    {
      std::lock_guard lk(mu_);
      if (tray_) PostMessageW(tray_, WM_CLOSE, 0, 0);
    }
    if (th_.joinable()) th_.join();
  }

  bool iconShown() override { return iconShown_.load(); }
  int dpi() override { return dpi_.load(); }

  void showPanel() override {
    post([this] { show(); });
  }
  void hidePanel() override {
    post([this] {
      if (panel_) ShowWindow(panel_, SW_HIDE);
    });
  }
  void repaint() override {
    post([this] {
      if (panel_ && IsWindowVisible(panel_)) InvalidateRect(panel_, nullptr, FALSE);
    });
  }
  void setTooltip(const std::string& text) override {
    post([this, w = omb::win::toWide(text)] {
      // Kept even while no icon is shown, because `addIcon` takes its text from here.
      tip_ = w;
      if (!iconShown_) return;
      NOTIFYICONDATAW nid = iconData();
      nid.uFlags = NIF_TIP;
      copyField(nid.szTip, tip_);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    });
  }

  void balloon(const std::string& title, const std::string& text) override {
    if (!iconShown_) return;
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_INFO;
    copyField(nid.szInfoTitle, omb::win::toWide(title));
    copyField(nid.szInfo, omb::win::toWide(text));
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void removeIcon() override {
    // The exchange lets one caller alone delete the icon: `WM_DESTROY` calls this again after an
    // earlier removal, possibly one from another thread, and then finds nothing to do.
    if (!iconShown_.exchange(false)) return;
    NOTIFYICONDATAW nid = iconData();
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void warn(const std::string& title, const std::string& text) override {
    MessageBoxW(visiblePanel(), omb::win::toWide(text).c_str(), omb::win::toWide(title).c_str(), MB_OK | MB_ICONWARNING);
  }

  bool confirm(const std::string& title, const std::string& text) override {
    return MessageBoxW(panel_, omb::win::toWide(text).c_str(), omb::win::toWide(title).c_str(), MB_YESNO | MB_ICONWARNING) == IDYES;
  }

  bool copyText(const std::string& text, std::string* error) override {
    auto r = makeWin32Clipboard()->writeText(text);
    if (!r) *error = r.error().message;
    return r.ok();
  }

  void openPath(const std::string& path) override {
    // A folder opens in the file manager; a file is shown selected in its folder.
    std::wstring w = omb::win::toWide(path);
    std::error_code ec;
    // With the error code overload a missing or unreadable path counts as no folder instead of
    // throwing.
    bool dir = std::filesystem::is_directory(std::filesystem::path(w), ec);
    // Gives `explorer.exe "C:\logs"` for a folder and `explorer.exe /select,"C:\logs\a.txt"` for a
    // file.
    std::wstring cmd = L"explorer.exe " + std::wstring(dir ? L"\"" : L"/select,\"") + w + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      logf("托盘：打开 {} 失败", path);
      return;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

 private:
  // The shell knows the icon by window and id together, so adding, changing and deleting must all
  // start from this same pair.
  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = trayWnd_.load();
    nid.uID = kIconId;
    return nid;
  }

  HWND visiblePanel() const { return panel_ && IsWindowVisible(panel_) ? panel_ : nullptr; }

  // Queues `fn` for the UI thread. The message goes to the window, not the thread, so the inner
  // loops of an open menu or message box deliver it too. Before `run` sets `tray_` and after its
  // loop ends, `fn` is dropped without running.
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (!tray_) return;
    posted_.push_back(std::move(fn));
    PostMessageW(tray_, kRunPosted, 0, 0);
  }

  void runPosted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu_);
      // The queue is taken whole and run without the lock, so a closure may itself call `post`.
      // After three quick posts the first message can run all three, and the other two find the
      // queue empty.
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }

  bool addIcon() {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = icon_;
    copyField(nid.szTip, tip_);
    // Also runs when Explorer restarts, so the flag then follows the new attempt: a failed one
    // turns off later balloons and tooltip changes.
    iconShown_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    return iconShown_;
  }

  // Bottom right of the work area; above the taskbar when the work area
  // reaches the bottom of the screen anyway.
  void place() {
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    RECT wa{0, 0, sw, sh};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &wa, 0)) wa = RECT{0, 0, sw, sh};
    // The bar is used only if it lies in the lower half and spans the full width: on 1920x1080
    // with its top at 1040, the bottom moves from 1080 to 1040.
    if (wa.bottom >= sh) {
      RECT bar;
      HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
      if (taskbar && GetWindowRect(taskbar, &bar) && bar.top > sh / 2 && bar.left <= 0 && bar.right >= sw)
        wa.bottom = bar.top;
    }
    RECT r;
    GetWindowRect(panel_, &r);
    t::Point p = t::panelPosition({wa.left, wa.top, wa.right, wa.bottom}, r.right - r.left, r.bottom - r.top);
    SetWindowPos(panel_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void show() {
    if (!panel_) return;
    // Placed before it is shown, so the panel does not appear at its old spot and jump.
    place();
    ShowWindow(panel_, SW_SHOWNORMAL);
    SetForegroundWindow(panel_);
    InvalidateRect(panel_, nullptr, FALSE);
    UpdateWindow(panel_);
  }

  void popupMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const TrayMenuItem& item : events_->menu()) {
      // Id 0 marks a separator. It could not serve as a command, because `TrackPopupMenu` returns
      // 0 when the menu is dismissed.
      if (item.id == 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING | (item.checkable && item.checked ? MF_CHECKED : MF_UNCHECKED);
      AppendMenuW(menu, flags, UINT_PTR(item.id), omb::win::toWide(item.text).c_str());
    }
    POINT pt;
    GetCursorPos(&pt);
    // The menu closes properly only when its owner is in the foreground, and
    // after one more message.
    SetForegroundWindow(tray_);
    // `TPM_RETURNCMD` makes the call wait and return the chosen id instead of posting
    // `WM_COMMAND`; other messages are still dispatched meanwhile.
    int id = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, tray_, nullptr);
    PostMessageW(tray_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // Reported only after the menu is gone, so a handler that takes long or opens a dialog does
    // not hold it.
    if (id > 0) events_->menuChosen(id);
  }

  LRESULT trayMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // The id is 0 if registering the name failed; without the second test the `WM_NULL` posted by
    // `popupMenu` would then match.
    if (msg == taskbarCreated_ && msg != 0) {
      // Explorer started again: its notification area has forgotten us.
      if (iconShown_) addIcon();
      return 0;
    }
    switch (msg) {
      case kTrayCallbackMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_LBUTTONDBLCLK: events_->iconActivated(); break;
          case WM_RBUTTONUP: popupMenu(); break;
        }
        return 0;
      case kShowPanelMessage: show(); return 0;
      case kRunPosted: runPosted(); return 0;
      case WM_TIMER:
        if (wp == kTimerId) events_->tick();
        return 0;
      case WM_DESTROY:
        KillTimer(h, kTimerId);
        // Done while the window still exists and `trayWnd_` is still set, as the shell needs that
        // handle to find the icon.
        removeIcon();
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  int regionAtPx(LPARAM lp) const {
    // Regions are laid out for 96 dpi, so pixels are scaled back: at 144 dpi, x = 300 becomes 300
    // * 96 / 144 = 200.
    int d = t::effectiveDpi(dpi_);
    return t::regionAt(GET_X_LPARAM(lp) * 96 / d, GET_Y_LPARAM(lp) * 96 / d);
  }

  void setHover(int region) {
    // Mouse moves arrive far more often than the region changes; this keeps them from repainting
    // the panel each time.
    if (region == hover_) return;
    hover_ = region;
    InvalidateRect(panel_, nullptr, FALSE);
  }

  void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT rc;
    GetClientRect(h, &rc);
    // Drawn off screen and copied in one go: no flicker.
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bmp = CreateCompatibleBitmap(dc, rc.right, rc.bottom);
    // If either object is missing nothing is drawn, but `EndPaint` still marks the area as
    // painted, so Windows does not keep sending `WM_PAINT`.
    if (mem && bmp) {
      HGDIOBJ old = SelectObject(mem, bmp);
      painter_->paint(mem, events_->snapshot(), hover_, icon_);
      BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
      // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
      // back first.
      SelectObject(mem, old);
    }
    if (bmp) DeleteObject(bmp);
    if (mem) DeleteDC(mem);
    EndPaint(h, &ps);
  }

  LRESULT panelMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_PAINT: paint(h); return 0;
      // Claims the background as erased; `paint` covers the whole client area, and a separate
      // erase would flash.
      case WM_ERASEBKGND: return 1;
      case WM_MOUSEMOVE: {
        if (!tracking_) {
          // A request for `WM_MOUSELEAVE` is used up when that message comes, so it is made anew
          // on the next move in. If it fails, `tracking_` stays false and the next move tries
          // again.
          TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, h, 0};
          tracking_ = TrackMouseEvent(&tme) != FALSE;
        }
        setHover(regionAtPx(lp));
        return 0;
      }
      case WM_MOUSELEAVE:
        tracking_ = false;
        setHover(0);
        return 0;
      case WM_LBUTTONDOWN:
        if (regionAtPx(lp) == t::kNone) {
          // Dragged like a caption.
          ReleaseCapture();
          // The default handling then moves the window as if its title bar had been grabbed;
          // `ReleaseCapture` comes first so that it can take the mouse.
          SendMessageW(h, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        }
        return 0;
      case WM_LBUTTONUP:
        if (int r = regionAtPx(lp); r != t::kNone) events_->panelButton(r);
        return 0;
      case WM_CLOSE:
        // Closing only hides: the host keeps running in the tray.
        ShowWindow(h, SW_HIDE);
        events_->panelClosed();
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  template <LRESULT (Win32Tray::*Handler)(HWND, UINT, WPARAM, LPARAM)>
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // The object arrives as the last argument of `CreateWindowExW` and is stored with the window.
    // Messages sent before that find no object and get the default handling.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    return self ? (self->*Handler)(h, msg, wp, lp) : DefWindowProcW(h, msg, wp, lp);
  }

  void run(TrayEvents& events, bool showAtStart, std::promise<std::string>& ready) {
    events_ = &events;
    HDC screen = GetDC(nullptr);
    // Read once: the panel's size, the painter and the hit test all use this value until the
    // thread ends.
    int dpi = t::effectiveDpi(screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96);
    if (screen) ReleaseDC(nullptr, screen);
    dpi_ = dpi;
    logf("托盘：开始初始化 dpi={} show={}", dpi, showAtStart);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

    WNDCLASSEXW tc{};
    tc.cbSize = sizeof tc;
    tc.lpfnWndProc = &Win32Tray::proc<&Win32Tray::trayMessage>;
    tc.hInstance = inst;
    tc.lpszClassName = kTrayWindowClass;
    RegisterClassExW(&tc);
    HWND tray = CreateWindowExW(0, kTrayWindowClass, kTrayWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!tray) {
      logLine("托盘：消息窗口创建失败，界面不可用");
      UnregisterClassW(kTrayWindowClass, inst);
      ready.set_value("托盘：消息窗口创建失败，界面不可用");
      return;
    }
    logf("托盘：消息窗口 ok hwnd={:#x}", reinterpret_cast<std::uintptr_t>(tray));
    // Set before `addIcon`, which builds its request from this handle.
    trayWnd_ = tray;
    SetTimer(tray, kTimerId, 1000, nullptr);

    WNDCLASSEXW pc{};
    pc.cbSize = sizeof pc;
    pc.style = CS_HREDRAW | CS_VREDRAW;
    pc.lpfnWndProc = &Win32Tray::proc<&Win32Tray::panelMessage>;
    pc.hInstance = inst;
    pc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    pc.lpszClassName = kPanelWindowClass;
    RegisterClassExW(&pc);
    // Created before the panel window, whose `WM_PAINT` uses it without a check.
    painter_ = std::make_unique<PanelPainter>(dpi);
    HWND panel = CreateWindowExW(WS_EX_TOOLWINDOW, kPanelWindowClass, omb::win::toWide(t::kAppTitle).c_str(),
                                 WS_POPUP | WS_SYSMENU, 0, 0, t::scaled(t::kPanelW, dpi), t::scaled(t::kPanelH, dpi),
                                 nullptr, nullptr, inst, this);
    // Without a panel the tray still runs: `start` succeeds, and showing or hiding the panel does
    // nothing.
    if (panel)
      logf("托盘：主窗口 ok hwnd={:#x}", reinterpret_cast<std::uintptr_t>(panel));
    else
      logLine("托盘：主窗口创建失败");

    // The executable's own icon when it has one, else the generated figure.
    HICON made = nullptr;
    // A loaded resource icon is shared and must not be destroyed. `made` stays null in that case,
    // so the cleanup at the end destroys only an icon generated here.
    icon_ = LoadIconW(inst, MAKEINTRESOURCEW(1));
    if (!icon_) icon_ = made = makeTrayIcon();
    tip_ = omb::win::toWide(t::tooltipText(events.snapshot()));
    addIcon();
    {
      // From here on `post` accepts work. This precedes the ready signal, so a caller back from
      // `start` does not have its first posts dropped.
      std::lock_guard lk(mu_);
      tray_ = tray;
      panel_ = panel;
    }
    if (showAtStart) show();
    ready.set_value("");

    MSG m;
    // Ends on the quit message, which returns 0, and also on an error, which returns -1.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    {
      std::lock_guard lk(mu_);
      // Closes the queue before the panel goes. Posts still waiting are discarded, and later ones
      // see a null `tray_`.
      tray_ = nullptr;
      posted_.clear();
    }
    // The panel goes before its painter and icon, which its messages use, and before its class,
    // which cannot be unregistered while a window of it exists.
    if (panel_) DestroyWindow(panel_);
    panel_ = nullptr;
    trayWnd_ = nullptr;
    painter_.reset();
    if (made) DestroyIcon(made);
    icon_ = nullptr;
    UnregisterClassW(kPanelWindowClass, inst);
    UnregisterClassW(kTrayWindowClass, inst);
  }

  std::thread th_;
  std::mutex mu_;
  HWND tray_ = nullptr;  // under mu_: where posts go while the loop runs
  std::deque<std::function<void()>> posted_;
  std::atomic<HWND> trayWnd_{nullptr};  // for the shell calls of any thread
  std::atomic<bool> iconShown_{false};
  std::atomic<int> dpi_{96};
  // UI thread only.
  TrayEvents* events_ = nullptr;
  HWND panel_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tip_;
  std::unique_ptr<PanelPainter> painter_;
  UINT taskbarCreated_ = 0;
  int hover_ = 0;
  bool tracking_ = false;
};

}  // namespace

std::unique_ptr<TrayUi> makeWin32Tray() { return std::make_unique<Win32Tray>(); }

}  // namespace omb::host::win32
