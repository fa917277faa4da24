#pragma once
// Test helpers: waiting on events and a wrapper acting as the viewer (the
// offering side) with its "zp" and "zpc" channels.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/rtc/peer_connection.h"

namespace omb::test {

// Polls `pred` until it holds or `ms` pass; generous defaults for a loaded machine.
bool waitUntil(const std::function<bool()>& pred, int ms = 20000);

// Collects what arrives on one channel.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;
  int opens = 0;
  int closes = 0;

  rtc::ChannelCallbacks callbacks();
  std::size_t textCount();
  std::size_t binaryCount();
};

// The offering side: creates "zp" (ordered, reliable) and "zpc" (unordered,
// no retransmissions), trickles its candidates to `sendCandidate`.
struct OfferSide {
  std::unique_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> zp, zpc;
  // Taken by init(): TURN servers and whether only their candidates count.
  std::vector<TurnServer> turnServers;
  bool relayOnly = false;
  Inbox zpIn, zpcIn;
  std::mutex mu;
  std::vector<rtc::IceCandidate> candidates;  // gathered so far
  std::function<void(const rtc::IceCandidate&)> sendCandidate;
  std::vector<rtc::PeerState> states;
  bool gathered = false;  // every local candidate has been handed out
  std::condition_variable cv;

  OfferSide() = default;
  // Closes the connection before the members its callbacks write to go.
  ~OfferSide();
  OfferSide(const OfferSide&) = delete;
  OfferSide& operator=(const OfferSide&) = delete;

  bool init();  // creates pc and channels
  std::string offer();  // empty on error
  bool acceptAnswer(const std::string& sdp);
  std::vector<rtc::PeerState> stateLog();
  // Waits until candidate gathering is complete.
  bool waitGathered(std::chrono::milliseconds limit = std::chrono::seconds(20));
};

}  // namespace omb::test
