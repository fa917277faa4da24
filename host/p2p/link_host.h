#pragma once
// What the peer links ask of the host, besides a `ControlSender` for the
// "p2p.*" messages that go over the server WebSocket: where their messages
// go, clocks and tasks, and a few settings. Tests pass recorders and a fake
// clock (tests/host_p2p/fake_env.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace omb::rtc {
class EventLoop;
}

namespace omb::host {

// Called from the WebRTC event thread, one message at a time; must not block
// for long.
class LinkHost {
 public:
  virtual ~LinkHost() = default;
  // Every message on the media and control channels of every lane.
  virtual void onP2PMessage(bool isText, ByteView msg) = 0;
  // A link became ready: the streaming loop sends a full frame next.
  virtual void requestFullFrame() = 0;
};

// Time and tasks for the links.
class LinkTimers {
 public:
  virtual ~LinkTimers() = default;
  // Unix milliseconds (congestion episodes, log rate limits).
  virtual std::int64_t nowMs() = 0;
  // Runs `fn` once after `ms` on some task (the 3-second disconnection rule,
  // the second prediction wave).
  virtual void after(std::int64_t ms, std::function<void()> fn) = 0;
  // Runs `fn` on a task of its own (one per "p2p.offer").
  virtual void spawn(std::function<void()> fn) = 0;
};

// The system clock, detached sleeping threads and detached tasks. The wiring
// may override single methods (its own clock, supervised tasks).
class SystemLinkTimers : public LinkTimers {
 public:
  std::int64_t nowMs() override;
  void after(std::int64_t ms, std::function<void()> fn) override;
  void spawn(std::function<void()> fn) override;
};

struct LinkSettings {
  // Runs the peer connections' callbacks; required for a link to start.
  std::shared_ptr<rtc::EventLoop> events;
  // ICE servers ("stun:host:port"); the stack uses the first. Empty in tests.
  std::vector<std::string> stunServers;
  // Milliseconds slept per wait for local candidates before answering (18 rounds).
  int candWaitStepMs = 50;
};

}  // namespace omb::host
