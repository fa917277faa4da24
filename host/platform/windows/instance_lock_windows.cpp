// One host per session: the named mutex "Local\Ombervale-Host-<sid>", held
// for the life of the process, and a hidden top-level window on a thread of
// its own to which a later start posts the show-panel request. Windows of
// other sessions live in other window stations, so a start finds only its
// own session's window.
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/session_rules.h"
#include "host/platform/windows/session_windows.h"

namespace omb::host::win {
namespace {

using omb::win::UniqueHandle;

constexpr UINT kStopMessage = WM_APP + 3;

class WindowsInstanceLock final : public InstanceLock {
 public:
  ~WindowsInstanceLock() override {
    if (th_.joinable()) {
      if (hwnd_) ::PostMessageW(hwnd_, kStopMessage, 0, 0);
      th_.join();
    }
  }

  bool acquire(const std::string& sid, std::string* error) override {
    std::wstring name = omb::win::toWide("Local\\Ombervale-Host-" + sid);
    if (name.empty()) return true;  // not expressible: start without the lock
    HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD code = ::GetLastError();
    switch (mutexOutcome(h != nullptr, code)) {
      case MutexOutcome::heldElsewhere:
        // Kept until this object goes, as the running one keeps its own.
        mutex_.reset(h);
        return false;
      case MutexOutcome::failed:
        if (h) ::CloseHandle(h);
        if (error) *error = "CreateMutexW: " + omb::win::errorText(code);
        return true;
      case MutexOutcome::acquired:
        mutex_.reset(h);
        startWakeWindow();
        return true;
    }
    return true;
  }

  bool wakeRunning(const std::string&) override {
    HWND w = ::FindWindowW(kWakeWindowClass, nullptr);
    return w && ::PostMessageW(w, kShowPanelMessage, 0, 0);
  }

  void onWake(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }

 private:
  static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsInstanceLock*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && msg == kShowPanelMessage) {
      self->woken();
      return 0;
    }
    if (msg == kStopMessage) {
      ::DestroyWindow(h);
      return 0;
    }
    if (msg == WM_DESTROY) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

  void woken() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    if (fn) fn();
  }

  // The window is made on its own thread and in place before acquire()
  // returns, so a start right after finds it.
  void startWakeWindow() {
    std::promise<HWND> made;
    auto ready = made.get_future();
    th_ = std::thread([this, &made] {
      HINSTANCE inst = ::GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &WindowsInstanceLock::wndProc;
      wc.hInstance = inst;
      wc.lpszClassName = kWakeWindowClass;
      // Already registered by an earlier lock of this process: reused.
      ::RegisterClassExW(&wc);
      HWND h = ::CreateWindowExW(0, kWakeWindowClass, kWakeWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, inst, this);
      made.set_value(h);
      if (!h) return;
      MSG m;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
    });
    hwnd_ = ready.get();
  }

  UniqueHandle mutex_;
  std::thread th_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

std::unique_ptr<InstanceLock> makeInstanceLock() { return std::make_unique<WindowsInstanceLock>(); }

}  // namespace omb::host::win
