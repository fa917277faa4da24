#pragma once
// The host's real PulseAudio back end pointed at a test's own server, with a
// count of the recordings open.
#include <atomic>
#include <memory>
#include <string>

#include "host/core/platform.h"
#include "host/files/volumes.h"
#include "host/input/input_injector.h"
#include "host/platform/linux/sound_pulse.h"
#include "host/video/capture_platform.h"

namespace omb::host::test {

// The real back end against the test's server, counting open recordings.
class PulseDevices final : public DeviceFactory {
 public:
  explicit PulseDevices(std::string server) : server_(std::move(server)) {}
  std::atomic<int> alive{0};
  std::unique_ptr<video::CapturePlatform> capture() override { return nullptr; }
  std::unique_ptr<InputInjector> input(std::string*) override { return nullptr; }
  std::unique_ptr<files::VolumeLister> volumes() override { return nullptr; }
  Result<std::unique_ptr<SoundCapture>> openLoopback() override {
    auto r = linux_impl::openPulseLoopback({.server = server_, .connectTimeoutMs = 3000});
    if (!r) return r.error();
    return std::unique_ptr<SoundCapture>(std::make_unique<Counted>(std::move(*r), alive));
  }

 private:
  struct Counted final : SoundCapture {
    std::unique_ptr<SoundCapture> in;
    std::atomic<int>& n;
    Counted(std::unique_ptr<SoundCapture> c, std::atomic<int>& k) : in(std::move(c)), n(k) { n++; }
    ~Counted() override { n--; }
    SoundFormat format() const override { return in->format(); }
    Result<bool> read(SoundPacket& p) override { return in->read(p); }
  };
  std::string server_;
};

}  // namespace omb::host::test
