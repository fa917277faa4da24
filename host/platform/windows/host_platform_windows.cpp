// The host's platform services on Windows, assembled from the back ends of
// this folder.
#include "host/core/platform.h"
#include "host/files/volumes.h"
#include "host/input/input_injector.h"
#include "host/platform/windows/clipboard_win32.h"
#include "host/platform/windows/session_windows.h"
#include "host/platform/windows/sound_wasapi.h"
#include "host/platform/windows/tray_win32.h"
#include "host/video/capture_platform.h"

namespace omb::host {
namespace {

// GDI (with desktop duplication asked first) for the screen, SendInput for
// input, drive letters for the file roots, WASAPI loopback for the sound.
class WindowsDevices final : public DeviceFactory {
 public:
  std::unique_ptr<video::CapturePlatform> capture() override { return video::createCapturePlatform(); }
  std::unique_ptr<InputInjector> input(std::string* error) override { return createInputInjector({}, error); }
  std::unique_ptr<files::VolumeLister> volumes() override { return files::createVolumeLister(); }
  Result<std::unique_ptr<SoundCapture>> openLoopback() override { return win32::openWasapiLoopback(); }
};

}  // namespace

HostPlatform createHostPlatform() {
  win32::installCrashReport();
  HostPlatform p;
  p.session = win32::makeSessionOps();
  p.instance = win32::makeInstanceLock();
  p.system = win32::makeSystemOps();
  p.devices = std::make_unique<WindowsDevices>();
  p.tray = win32::makeWin32Tray();
  p.clipboard = win32::makeWin32Clipboard();
  return p;
}

}  // namespace omb::host
