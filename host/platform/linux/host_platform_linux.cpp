/*
 * Puts together the platform services the host runs on, one factory call per service, with each
 * result stored in its own field. The devices are handed over as a factory, so screen capture,
 * input, volumes and loopback sound are created when its methods are called, not here.
 */
#include "common/log.h"
#include "host/files/volumes.h"
#include "host/input/input_injector.h"
#include "host/platform/linux/clipboard_x11.h"
#include "host/platform/linux/session_linux.h"
#include "host/platform/linux/sound_pulse.h"
#include "host/platform/linux/tray_qt.h"
#include "host/video/capture_platform.h"

namespace omb::host {
namespace {

// X11 for the screen and input (the display of $DISPLAY), the mount table for
// the file roots, PulseAudio for the sound.
class LinuxDevices final : public DeviceFactory {
 public:
  std::unique_ptr<video::CapturePlatform> capture() override { return video::createCapturePlatform(); }
  // The empty options name no display, so the injector connects to the one in $DISPLAY; failure
  // comes back as null with the reason in `error`.
  std::unique_ptr<InputInjector> input(std::string* error) override { return createInputInjector({}, error); }
  std::unique_ptr<files::VolumeLister> volumes() override { return files::createVolumeLister(); }
  Result<std::unique_ptr<SoundCapture>> openLoopback() override { return linux_impl::openPulseLoopback(); }
};

}  // namespace

HostPlatform createHostPlatform() {
  // Goes first so that a crash in a factory below is already reported.
  linux_impl::installCrashReport();
  HostPlatform p;
  p.session = linux_impl::makeSessionOps();
  p.instance = linux_impl::makeInstanceLock();
  p.system = linux_impl::makeSystemOps();
  p.devices = std::make_unique<LinuxDevices>();
  p.tray = linux_impl::makeQtTray();
  std::string why;
  p.clipboard = linux_impl::makeX11Clipboard(&why);
  // A missing clipboard does not stop the start: the field stays null, so its users must check it.
  if (!p.clipboard) logf("剪贴板共享不可用: {}", why);
  return p;
}

}  // namespace omb::host
