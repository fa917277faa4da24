/*
 * Builds a HostPlatform whose services answer from plain fields, so a test decides what the host
 * sees and checks what it asked for. FakePlatform hands the services over to the platform object
 * and keeps raw pointers to them for the test. Sound is added separately by withSound(): the
 * device factory and the recordings it opens share one script, and each recording works out from
 * the clock how many packets are due. Time in the recording moves only with that clock.
 */
#pragma once
// In-memory stand-ins for the host's platform services and clock.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/fake_clock.h"
#include "host/core/platform.h"
#include "tests/host_core/fake_clipboard.h"
#include "host/files/volumes.h"
#include "host/input/input_injector.h"
#include "host/video/capture_platform.h"
#include "host/platform/windows/session_texts_windows.h"

namespace omb::host::test {

using omb::test::FakeClock;

class FakeSession final : public SessionOps {
 public:
  // Taken only for activeState, which setActive() may change while the host runs. The other fields
  // are read without it and should be set beforehand.
  std::mutex mu;
  SessionIdentity ident{"3", "会话 3", "box\\ann"};
  // Left unset, enumerateSessions() returns no list at all, which is not the same as an empty
  // list.
  std::optional<std::vector<SessionRecord>> sessions;
  std::optional<bool> activeState = true;
  bool locked = false;
  std::atomic<int> lockedQueries{0};
  std::string host = "my pc";

  SessionIdentity currentSession() override { return ident; }
  std::optional<std::vector<SessionRecord>> enumerateSessions() override { return sessions; }
  // The session id is ignored: every session gets the same answer.
  std::optional<bool> sessionActive(const std::string&) override {
    std::lock_guard lk(mu);
    return activeState;
  }
  void setActive(std::optional<bool> a) {
    std::lock_guard lk(mu);
    activeState = a;
  }
  bool desktopLocked() override {
    lockedQueries++;
    return locked;
  }
  std::string hostName() override { return host; }
  SessionTexts texts() override { return windowsSessionTexts(); }
};

class FakeInstance final : public InstanceLock {
 public:
  // True makes acquire() fail as if another host had the lock; no error text is written.
  bool held = false;
  bool answerWake = true;
  std::atomic<int> wakes{0};
  bool acquire(const std::string&, std::string*) override { return !held; }
  bool wakeRunning(const std::string&) override {
    wakes++;
    return answerWake;
  }
  std::function<void()> wake;  // what a later start would call
  // The callback is only stored. The test plays the later start by calling `wake` itself.
  void onWake(std::function<void()> fn) override { wake = std::move(fn); }
};

class FakeSystem final : public SystemOps {
 public:
  std::mutex mu;
  std::vector<std::string> restarts;
  std::vector<int> exits;
  bool randomOK = true;
  std::string exe = "/opt/omb/host";

  std::string executablePath() override { return exe; }
  int processId() override { return 4321; }
  bool elevated() override { return false; }
  bool randomBytes(std::uint8_t* out, std::size_t n) override {
    // The same bytes on each call: 11, 48, 85 and so on, wrapping at 256, so byte 7 is 270 - 256 =
    // 14. The buffer is filled even when randomOK makes the call report failure.
    for (std::size_t i = 0; i < n; i++) out[i] = std::uint8_t(i * 37 + 11);
    return randomOK;
  }
  int cleanupStaleSiblings() override { return 0; }
  bool firewallOpen = true;
  bool ensureFirewallRules() override { return firewallOpen; }
  void launchRestart(const std::string& path, bool hidden) override {
    std::lock_guard lk(mu);
    restarts.push_back(hidden ? path + " -hidden" : path);
  }
  // Returns to the caller, unlike a real exit, so the code after the call still runs in a test.
  void exitProcess(int status) override {
    std::lock_guard lk(mu);
    exits.push_back(status);
  }
  int liveThreads() override { return 7; }
  double heapMiB() override { return 12.34; }
  std::string stackDump() override { return "stack-dump"; }
  bool isRegularFile(const std::string&) override { return true; }
  std::string osName() override { return "TestOS"; }
  std::size_t exitCount() {
    std::lock_guard lk(mu);
    return exits.size();
  }
};

// What the fake sound device "plays" and how it fails; shared by the device
// factory and every recording it opens.
struct FakeSoundScript {
  std::mutex mu;
  // `kind` and `bytesPer` have to agree, since read() sizes the buffer from bytesPer but copies 4
  // bytes for f32, 2 for s16 and 4 otherwise.
  SoundFormat fmt{48000, 2, SampleKind::f32, 4};
  // Sample of channel `ch` at frame `n` in -1..1; null: nothing plays (no packets).
  std::function<double(int ch, std::int64_t n)> wave;
  bool flagSilent = false;                // packets arrive flagged as silence
  std::optional<std::string> openError;   // openLoopback fails with it
  // Checked against the age of each recording, so one opened again works for the same span. 0
  // fails the first read.
  std::int64_t failAfterMs = -1;          // reads fail from this long after opening on
  std::atomic<int> opened{0}, alive{0}, maxAlive{0};  // opened: attempts
  std::atomic<std::int64_t> framesRead{0};
};

// A recording that collects 10 ms packets as the clock moves.
class FakeSoundCapture final : public SoundCapture {
 public:
  FakeSoundCapture(Clock& c, std::shared_ptr<FakeSoundScript> s) : clock_(c), s_(std::move(s)) {
    start_ = clock_.monoMs();
    int now = ++s_->alive;
    int prev = s_->maxAlive.load();
    // Raises the maximum without a lock. A failed exchange reloads `prev`, and the loop ends once
    // this count is stored or another thread has stored one at least as high.
    while (now > prev && !s_->maxAlive.compare_exchange_weak(prev, now)) {
    }
  }
  ~FakeSoundCapture() override { s_->alive--; }
  SoundFormat format() const override {
    std::lock_guard lk(s_->mu);
    return s_->fmt;
  }
  Result<bool> read(SoundPacket& into) override {
    std::lock_guard lk(s_->mu);
    std::int64_t elapsed = clock_.monoMs() - start_;
    if (s_->failAfterMs >= 0 && elapsed >= s_->failAfterMs) return Error{"声音服务已断开"};
    // Frames that should exist by now. At 48000 Hz, 25 ms gives 1200 frames and a packet is 480,
    // so two reads return true and 240 frames wait for the clock to move on.
    std::int64_t due = elapsed * s_->fmt.rate / 1000;
    std::int64_t pkt = s_->fmt.rate / 100;
    if (!s_->wave) {
      // Keeps pace while nothing plays, so a wave set later starts from the present instead of
      // delivering the silent stretch as a backlog.
      produced_ = due;
      return false;
    }
    // A rate under 100 makes the packet length 0, which would otherwise return empty packets
    // without end.
    if (pkt <= 0 || due - produced_ < pkt) return false;
    int ch = s_->fmt.channels, bp = s_->fmt.bytesPer;
    into.frames = std::uint32_t(pkt);
    into.silent = s_->flagSilent;
    into.data.assign(std::size_t(pkt * ch * bp), 0);
    for (std::int64_t i = 0; i < pkt; i++)
      for (int c = 0; c < ch; c++) {
        // Runs with the script's lock held, so `wave` must not take it. The frame number counts on
        // across packets, which keeps the signal continuous.
        double v = s_->wave(c, produced_ + i);
        // Samples are interleaved by frame: in stereo f32, channel 1 of frame 3 lies at (3 * 2 +
        // 1) * 4 = byte 28.
        auto* p = into.data.data() + (i * ch + c) * bp;
        if (s_->fmt.kind == SampleKind::f32) {
          float f = float(v);
          std::memcpy(p, &f, 4);
        } else if (s_->fmt.kind == SampleKind::s16) {
          // 1.0 becomes 32767 and -1.0 becomes -32767; `wave` must stay within that range to fit.
          auto x = std::int16_t(std::lround(v * 32767));
          std::memcpy(p, &x, 2);
        } else {
          auto x = std::int32_t(std::llround(v * 2147483647.0));
          std::memcpy(p, &x, 4);
        }
      }
    produced_ += pkt;
    s_->framesRead += pkt;
    return true;
  }

 private:
  Clock& clock_;
  std::shared_ptr<FakeSoundScript> s_;
  std::int64_t start_ = 0, produced_ = 0;
};

// No screen, input or volumes; the scripted sound device.
class FakeDevices final : public DeviceFactory {
 public:
  FakeDevices(Clock& c, std::shared_ptr<FakeSoundScript> s) : clock_(c), script_(std::move(s)) {}
  std::unique_ptr<video::CapturePlatform> capture() override { return nullptr; }
  std::unique_ptr<InputInjector> input(std::string* error) override {
    // Callers may pass null when they do not want the reason.
    if (error) *error = "none";
    return nullptr;
  }
  std::unique_ptr<files::VolumeLister> volumes() override { return nullptr; }
  Result<std::unique_ptr<SoundCapture>> openLoopback() override {
    // Counted before the error check, so failed attempts show up as well.
    script_->opened++;
    {
      std::lock_guard lk(script_->mu);
      if (script_->openError) return Error{*script_->openError};
    }
    return std::unique_ptr<SoundCapture>(std::make_unique<FakeSoundCapture>(clock_, script_));
  }

 private:
  Clock& clock_;
  std::shared_ptr<FakeSoundScript> script_;
};

struct FakePlatform {
  HostPlatform plat;
  FakeSession* session;
  FakeInstance* instance;
  FakeSystem* system;
  FakePlatform() {
    auto s = std::make_unique<FakeSession>();
    auto i = std::make_unique<FakeInstance>();
    auto y = std::make_unique<FakeSystem>();
    // The raw pointers are taken before the moves below, which leave the local owners null. They
    // stay valid for as long as the platform object, or whatever it is moved into, keeps the
    // services.
    session = s.get();
    instance = i.get();
    system = y.get();
    plat.session = std::move(s);
    plat.instance = std::move(i);
    plat.system = std::move(y);
  }
  // Adds the scripted sound device (and no other device).
  std::shared_ptr<FakeSoundScript> withSound(Clock& clock) {
    auto s = std::make_shared<FakeSoundScript>();
    // The factory keeps a reference to the clock, so the clock must outlive it and its recordings.
    // The returned script is shared with them and can be changed under its lock.
    plat.devices = std::make_unique<FakeDevices>(clock, s);
    return s;
  }
};

}  // namespace omb::host::test
