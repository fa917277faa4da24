#pragma once
// A fake desktop and a rig that runs the H.264 loop against it with a fake
// host (sleeps advance its clock; it records what it was sent) and
// process-less encoders.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/h264/h264_stream.h"
#include "host/video/capture_platform.h"
#include "host/video/capturer.h"
#include "tests/host_video/fake_stream_host.h"

namespace omb::h264::test {

struct FakeScreen {
  int w = 64, h = 48;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 48 * 4, 0);
  std::atomic<int> copies{0};
  bool changing = false;  // every grab differs from the last
  // When on, the platform tells a still screen: a test that changes `pixels`
  // also sets `drawn`.
  bool tracksDamage = false;
  std::atomic<bool> drawn{true};
};

class FakePlatform final : public video::CapturePlatform {
 public:
  explicit FakePlatform(FakeScreen& s) : s_(s) {}
  video::DesktopRect virtualDesktop() override { return {0, 0, s_.w, s_.h}; }
  video::DesktopRect primaryScreen() override { return {0, 0, s_.w, s_.h}; }
  std::optional<std::string> createSurface(int w, int h) override {
    surf_.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    return std::nullopt;
  }
  bool copy(int, int, int, int) override {
    int n = ++s_.copies;
    s_.drawn = false;
    if (s_.changing) s_.pixels[0] = std::uint8_t(n);
    std::copy(s_.pixels.begin(), s_.pixels.begin() + std::ptrdiff_t(std::min(surf_.size(), s_.pixels.size())),
              surf_.begin());
    return true;
  }
  bool mayHaveChanged() override { return !s_.tracksDamage || s_.changing || s_.drawn; }
  const std::uint8_t* surfacePixels() override { return surf_.empty() ? nullptr : surf_.data(); }
  void releaseSurface() override { surf_.clear(); }
  bool inputDesktopReachable() override { return true; }
  std::optional<video::Point> cursorPos() override { return video::Point{5, 6}; }

 private:
  FakeScreen& s_;
  std::vector<std::uint8_t> surf_;
};

struct StreamRig final : EncoderFactory {
  FakeScreen screen;
  video::test::FakeStreamHost host;
  std::unique_ptr<video::Capturer> cap;
  FFmpegLocator loc{[] {
    ProbeSettings s;
    s.searchPath = false;
    return s;
  }()};
  H264State st;
  video::VideoFlags& flags = host.vflags;
  std::atomic<std::int64_t>& clock = host.now;
  const std::int64_t t0 = 1'000'000;

  std::mutex& mu = host.mu;  // guards what follows and the host's controls, mode and messages
  video::StreamControls& ctrl = host.ctrl;
  std::vector<std::int64_t> encodersAt;  // clock at each encoder start
  std::vector<std::shared_ptr<h264Encoder>> encoders;
  std::vector<std::string>& json = host.json;
  std::string& mode = host.mode;
  std::atomic<int> writes{0};
  bool failWrites = false;
  std::string startError;
  // Replaces the process-less encoders (`fakeEncoder` stays available).
  std::function<NewEncoderResult(const EncoderArgs&)> newEncoder;

  std::atomic<std::uint64_t>& backlog = host.backlog;
  std::atomic<std::uint64_t>& budget = host.budget;
  std::int64_t endAt = 0;
  std::function<void(std::int64_t t)> script;  // called once per pass with the clock

  StreamRig() {
    clock = t0;
    host.mode = "h264";
    host.ctrl = video::StreamControls{.fps = 20, .scale = 100, .quality = 70, .pref = "smooth"};
    cap = video::NewCapturer(std::make_unique<FakePlatform>(screen), host.clock).cap;
    host.onRunning = [this] {
      if (script) script(clock.load());
      return clock.load() < endAt;
    };
    // Units are refused unless a test takes them.
    host.onMedia = [](ByteView, bool) { return false; };
  }

  H264Parts parts() { return H264Parts{.state = st, .locator = loc, .cap = cap.get(), .encoders = this}; }

  NewEncoderResult start(const EncoderArgs& a) override { return newEncoder ? newEncoder(a) : fakeEncoder(a); }

  NewEncoderResult fakeEncoder(const EncoderArgs& a) {
    std::lock_guard lk(mu);
    if (!startError.empty()) return {nullptr, startError};
    auto e = std::make_shared<h264Encoder>(a.sw, a.sh, a.dw, a.dh, host.clock);
    e->onWrite = [this](ByteView) -> std::optional<std::string> {
      ++writes;
      std::lock_guard lk2(mu);
      if (failWrites) return std::string("broken pipe");
      return std::nullopt;
    };
    encoders.push_back(e);
    encodersAt.push_back(clock.load());
    return {e, {}};
  }

  bool run(std::int64_t forMs) {
    endAt = clock.load() + forMs;
    return streamLoopH264(host, parts());
  }
  std::vector<std::int64_t> startsSinceT0() {
    std::lock_guard lk(mu);
    std::vector<std::int64_t> v;
    for (auto t : encodersAt) v.push_back(t - t0);
    return v;
  }
};

}  // namespace omb::h264::test
