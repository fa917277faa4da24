// One host per session: the named mutex "Local\Ombervale-Host-<sid>", held
// for the life of the process. A later start wakes the running one by
// posting the show-panel request to its tray window, which shows the panel
// itself; windows of other sessions live in other window stations, so a
// start finds only its own session's tray.
#include <windows.h>

#include "common/platform/windows/unique_handle.h"
#include "common/platform/windows/wide_text.h"
#include "host/platform/windows/session_rules.h"
#include "host/platform/windows/session_windows.h"
#include "host/platform/windows/tray_window.h"

namespace omb::host::win32 {
namespace {

using omb::win::UniqueHandle;

class WindowsInstanceLock final : public InstanceLock {
 public:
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
        return true;
    }
    return true;
  }

  bool wakeRunning(const std::string&) override {
    HWND w = ::FindWindowW(win32::kTrayWindowClass, nullptr);
    return w && ::PostMessageW(w, win32::kShowPanelMessage, 0, 0);
  }

  // The request reaches the tray's window, not this object: nothing calls
  // `fn` here.
  void onWake(std::function<void()>) override {}

 private:
  UniqueHandle mutex_;
};

}  // namespace

std::unique_ptr<InstanceLock> makeInstanceLock() { return std::make_unique<WindowsInstanceLock>(); }

}  // namespace omb::host::win32
