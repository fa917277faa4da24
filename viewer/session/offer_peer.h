#pragma once
// The viewer's side of the peer link: one peer connection that offers the
// media channel "zp" (ordered, reliable), the control channel "zpc" and the
// sound channel "zpa" (both unordered, no retransmissions). The session talks to WebRTC only through
// this seam; tests substitute their own.
//
// Threads: events arrive on the WebRTC stack's thread; every method may be
// called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "common/turn_server.h"

namespace omb::rtc {
class EventLoop;
}

namespace omb::viewer {

struct PeerEvents {
  std::function<void(Json candidate)> onCandidate{};  // JSON candidate form, trickled
  std::function<void()> onGatheringDone{};
  std::function<void(std::string state)> onState{};   // "connected", "failed", ...
  std::function<void()> onMediaOpen{};
  std::function<void(std::string text)> onText{};     // either channel
  std::function<void(Bytes data)> onBinary{};
  std::function<void(Bytes data)> onAudio{};  // the host's sound ("zpa")
};

class OfferPeer {
 public:
  virtual ~OfferPeer() = default;
  // Error texts; empty on success.
  virtual std::string createMediaChannel() = 0;
  virtual std::string createControlChannel() = 0;
  // The sound channel "zpa" (unordered, no retransmissions: a late block is
  // useless); its messages go to onAudio.
  virtual std::string createAudioChannel() { return "no sound channel"; }
  // Creates the offer and applies it as the local description.
  virtual std::string createOffer() = 0;
  virtual std::string localDescription() = 0;
  virtual std::string setRemoteAnswer(const std::string& sdp) = 0;
  virtual bool hasRemoteDescription() = 0;
  // `cand` is the JSON candidate form: "candidate", "sdpMid",
  // "sdpMLineIndex", "usernameFragment".
  virtual std::string addRemoteCandidate(const Json& cand) = 0;

  virtual bool hasControl() = 0;
  virtual bool controlOpen() = 0;
  virtual bool mediaOpen() = 0;
  virtual std::string sendText(bool control, std::string_view text) = 0;
  virtual std::string sendMediaBinary(ByteView data) = 0;
  virtual std::uint64_t mediaBuffered() = 0;
  virtual void close() = 0;
};

// The servers a peer connection gathers candidates from.
struct IceServers {
  std::vector<std::string> stun;     // "stun:host:port"; the first is used
  std::vector<TurnServer> turn;       // handed out by the signaling server per session
};

// Creates the peer connection; null with `err` set on failure.
using PeerFactory =
    std::function<std::shared_ptr<OfferPeer>(const IceServers& servers, PeerEvents events, std::string& err)>;

// The real one, over common/rtc; its connections' callbacks run on `events`.
PeerFactory rtcPeerFactory(std::shared_ptr<rtc::EventLoop> events);

}  // namespace omb::viewer
