#pragma once
// The host one stream generation's loops talk to: the agent's answers for
// that generation's stop signal. Private to the agent (session_ctl.cpp makes
// one per `startStream`; the loops share it).
#include "host/core/agent.h"
#include "host/video/stream_host.h"

namespace omb::host {

class Agent::Generation final : public video::StreamHost {
 public:
  Generation(Agent& a, Signal stop) : a_(a), stop_(std::move(stop)) {}
  const Signal& stop() const { return stop_; }

  std::int64_t nowMs() override;
  video::StreamControls controls() override;
  std::string videoMode() override;
  void setMode(const std::string& mode) override;
  int maxKbps() override;
  video::VideoFlags& flags() override;
  bool running() override;
  bool superseded() override;
  void startStream() override;
  bool sleep(int ms) override;
  video::Wake sleepOrWake(int ms) override;
  bool waitSessionActive() override;
  bool waitViewerVisible() override;
  bool waitMediaPath() override;
  bool mediaPathOpen() override;
  bool sessionActive() override;
  bool noteCaptureBlocked(int consecutiveFailures) override;
  void clearCaptureBlocked() override;
  std::int64_t lastInputIt() override;
  bool viewerPaused() override;
  bool sessionPaused() override;
  bool keepDisconnected() override;
  bool sendVideoKey(ByteView msg, bool key) override;
  std::uint64_t videoBacklog() override;
  std::uint64_t inflightBudgetNow() override;
  void sendJSON(const std::string& json) override;
  std::int64_t bytesSent() override;
  std::int64_t bytesOffered() override;

 private:
  Agent& a_;
  Signal stop_;
};

}  // namespace omb::host
