// The single-instance lock of a session: the named mutex refuses a second
// instance (in this process and in another), and the later start's wake
// reaches the running one's tray window (here a stand-in of its class).
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "host/platform/windows/session_windows.h"
#include "host/platform/windows/tray_window.h"
#include "tests/windows/session_test_util.h"

namespace omb::host {
namespace {

using namespace std::chrono_literals;

// A session id of this run only: Wine's objects outlive a test that failed.
std::string uniqueSid(int n) { return std::to_string(::GetCurrentProcessId() * 10 + n); }

int runChildLock(const std::string& sid) {
  std::string err;
  auto p = Process::start({test::childPath(), "lock", sid}, err, {.in = false, .out = false, .err = false});
  if (!p) {
    ADD_FAILURE() << err;
    return -1;
  }
  int code = p->waitFor(20000);
  EXPECT_NE(code, -2) << "the lock child hangs";
  return code;
}

// The running instance's tray message window: its class, on a thread with
// a message loop, counting show-panel requests.
class TrayStandIn {
 public:
  TrayStandIn() {
    std::promise<HWND> made;
    auto ready = made.get_future();
    th_ = std::thread([this, &made] {
      HINSTANCE inst = ::GetModuleHandleW(nullptr);
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &TrayStandIn::proc;
      wc.hInstance = inst;
      wc.lpszClassName = omb::host::win32::kTrayWindowClass;
      ::RegisterClassExW(&wc);
      HWND h = ::CreateWindowExW(0, omb::host::win32::kTrayWindowClass, omb::host::win32::kTrayWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, inst,
                                 nullptr);
      if (h) ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      made.set_value(h);
      MSG m;
      while (h && ::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
      ::UnregisterClassW(omb::host::win32::kTrayWindowClass, inst);
    });
    hwnd_ = ready.get();
  }
  ~TrayStandIn() {
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    th_.join();
  }
  bool made() const { return hwnd_ != nullptr; }
  std::atomic<int> shows{0};

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<TrayStandIn*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == omb::host::win32::kShowPanelMessage && self && wp == 0 && lp == 0) {
      self->shows++;
      return 0;
    }
    if (msg == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(h, msg, wp, lp);
  }
  std::thread th_;
  HWND hwnd_ = nullptr;
};

TEST(WinInstance, SecondInstanceIsRefusedAndWakesTheFirst) {
  std::string sid = uniqueSid(1), err;
  auto first = win32::makeInstanceLock();
  ASSERT_TRUE(first->acquire(sid, &err));
  EXPECT_EQ(err, "");

  {
    // Refused without a tray to wake: the start ends quietly.
    EXPECT_EQ(runChildLock(sid), 2);
    TrayStandIn tray;
    ASSERT_TRUE(tray.made());
    // Another process of the same session: refused, and its wake arrives.
    EXPECT_EQ(runChildLock(sid), 0);
    EXPECT_TRUE(test::waitUntil([&] { return tray.shows == 1; }, 5000ms));
    // A second lock in this process is refused too.
    auto second = win32::makeInstanceLock();
    EXPECT_FALSE(second->acquire(sid, &err));
    EXPECT_TRUE(second->wakeRunning(sid));
    EXPECT_TRUE(test::waitUntil([&] { return tray.shows == 2; }, 5000ms));
  }

  // Another session's lock is independent.
  EXPECT_EQ(runChildLock(uniqueSid(2)), 1);

  // Gone with its holder: the next start gets it.
  first.reset();
  auto third = win32::makeInstanceLock();
  EXPECT_TRUE(third->acquire(sid, &err));
}

TEST(WinInstance, AMutexWeMayNotOpenCountsAsTaken) {
  // What an elevated instance's mutex looks like to a normal start: it
  // exists, and opening it is denied.
  std::string sid = uniqueSid(3), err;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring name = L"Local\\Ombervale-Host-" + std::wstring(sid.begin(), sid.end());
  HANDLE held = ::CreateMutexW(&sa, FALSE, name.c_str());
  ::LocalFree(sd);
  ASSERT_NE(held, nullptr);
  auto lock = win32::makeInstanceLock();
  EXPECT_FALSE(lock->acquire(sid, &err));
  EXPECT_EQ(err, "");
  ::CloseHandle(held);
}

}  // namespace
}  // namespace omb::host
