#pragma once
// What a peer link needs from the host's Agent. The Agent fills one of these
// into its p2pLanes (see README.md); tests fill it with recorders and a fake
// clock.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"

namespace omb::host {

struct p2pEnv {
  // Agent::sendJSON: "p2p.*" messages go over the server WebSocket.
  // Called from the WebRTC event thread and from offer tasks; must not block long.
  std::function<void(const Json&)> sendJSON;
  // Agent::onP2PMessage, for every message on the media and control channels
  // of every lane; runs on the WebRTC event thread, one message at a time.
  std::function<void(bool isText, ByteView msg)> onP2PMessage;
  // Agent::forceFull: the streaming loop sends a full frame next.
  std::function<void()> forceFull;
  // Unix milliseconds (congestion episodes, log rate limits). Default: system clock.
  std::function<std::int64_t()> nowMs;
  // Runs `fn` once after `ms` on some task (the 3-second disconnection rule,
  // the second prediction wave). Default: a detached sleeping thread.
  std::function<void(std::int64_t ms, std::function<void()> fn)> after;
  // Runs `fn` on a task of its own (one per "p2p.offer"). Default: a detached thread.
  std::function<void(std::function<void()> fn)> spawn;
  // ICE servers ("stun:host:port"); the stack uses the first. Empty in tests.
  std::vector<std::string> stunServers;
  // Milliseconds slept per wait for local candidates before answering (18 rounds).
  int candWaitStepMs = 50;
};

// Fills unset clock, timer and task hooks with the real ones.
void fillDefaults(p2pEnv& env);

}  // namespace omb::host
