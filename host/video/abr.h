#pragma once
// Adaptive bitrate: keeps quality, scale and frame-rate ceilings below the
// viewer's controls, lowering them when the path is overloaded and raising
// them step by step when it is calm.
//
// Threads: `noteSend` runs on the sending thread, `noteLag`/`noteRTT` on the
// message handler, `abrSecond` on `abrLoop`, readers (`encParams`, `encFPS`,
// `recentLag`) on the stream loops. `abrMu` guards the plain fields; the
// atomics are read without it. Lock order: `abrMu` before the link's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "host/video/stream_controls.h"

namespace omb::video {

// What the bitrate controller needs to know about the peer link.
struct PeerLinkState {
  bool exists = false;
  bool ready = false;
  bool congested = false;       // the link's own congestion flag
  std::uint64_t buffered = 0;   // bytes queued on its media channel
};

// The peer link as the controller reads it; thread-safe.
class AbrLink {
 public:
  virtual ~AbrLink() = default;
  virtual PeerLinkState linkState() = 0;
};

// The stream an evaluation steers, read by the loop that runs it.
struct AbrStream {
  bool degraded = false;  // desktop disconnected, capture degraded
  bool h264 = false;      // "h264" mode
};

class StreamHost;

inline constexpr std::int64_t kAbrTargetStart = 3'000'000;
inline constexpr std::int64_t kAbrTargetMin = 700'000;
inline constexpr std::int64_t kAbrTargetMax = 8'000'000;
inline constexpr std::int64_t kAbrStepGapMs = 3000;

struct Abr {
  // `link`: none, no peer link (the WebSocket path's own test decides).
  explicit Abr(Clock& clock = systemClock(), AbrLink* link = nullptr);

  // Guarded by abrMu.
  std::mutex abrMu;
  int abrQ = 0;
  int abrS = 0;
  int abrFPS = 0;  // 0: no ceiling
  std::int64_t abrTarget = kAbrTargetStart;
  int abrSlow = 0, abrFast = 0, abrCalm = 0;
  std::int64_t abrStepAt = 0;
  int congSec = 0, overSec = 0;
  int lastLag = 0, lastRTT = 0;
  std::int64_t fixedDrops = 0;
  bool focusDegraded = false;

  std::atomic<std::int64_t> lagAt{0}, lagCutAt{0}, rttAt{0}, rttBase{0};
  std::atomic<bool> congested{false};
  std::atomic<std::int64_t> congAt{0}, congSince{0};
  std::atomic<std::int32_t> fastW{0};
  std::atomic<std::int64_t> lastFixedDrop{0};
  std::atomic<bool> focused{false};  // set by the focus-priority message

  // Stream start and every controls message.
  void resetABR(const StreamControls& c);
  // Duration of one WebSocket media write.
  void noteSend(std::chrono::microseconds d);
  // Viewer feedback: one-way lag and round-trip time in ms.
  void noteLag(int lagMs);
  void noteRTT(int rttMs);
  bool isCongested();
  // One evaluation with `a` bytes handed to the transport in the last second.
  void abrSecond(std::int64_t a, const StreamControls& c, AbrStream s = {});
  // Focus came back: undo the gentle focused step down.
  void restoreForFocus(const StreamControls& c);

  // Readers for the stream loops.
  std::pair<int, int> encParams(const StreamControls& c);  // (quality, scale)
  int encFPS(const StreamControls& c, bool degraded);
  // `backlog`: media bytes waiting on the link.
  int turboQuality(int quality, std::uint64_t backlog);
  int recentLag();  // last lag when at most 2.5 s old, else 0

  // The once-a-second task of a stream generation, until its stop signal:
  // the rate comes from the host's transport counter.
  void abrLoop(StreamHost& host);
  // One tick of abrLoop (exposed for tests): the counter and the time now.
  void abrTick(std::int64_t bytes, std::int64_t nowMs, const StreamControls& c, AbrStream s = {});

 private:
  bool isCongestedRaw(std::int64_t now);  // the WebSocket path's own test
  void degradeFocused(int fps, int S, int Q, const std::string& pref);  // holds abrMu
  void qualityDown();
  void scaleDown();
  void fpsDown(int fps);
  void fpsUp(int fps);
  PeerLinkState link() { return link_ ? link_->linkState() : PeerLinkState{}; }

  Clock* clock_;
  AbrLink* link_;
  std::int64_t prevBytes_ = -1, prevTick_ = 0;
};

// Focus floors from the controls' quality and scale.
int qualityFloor(int q);
int scaleFloor(int s);

}  // namespace omb::video
