#pragma once
// One WebRTC peer connection with data channels, over GStreamer webrtcbin.
//
// Threads: every callback runs on the module's own event thread, one at a
// time and in the order the stack reported the events, never on a GStreamer
// thread. Callbacks may call any method of this module (including close()),
// but should stay short: all connections share that thread. After close()
// returns no further callback of that connection starts.
//
// The synchronous operations (createOffer, createAnswer, set*Description)
// wait for the stack with a time-out and may be called from any thread,
// including from a callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/rtc/types.h"
#include "common/turn_server.h"

namespace omb::rtc {

struct ChannelCallbacks {
  std::function<void()> onOpen;
  std::function<void()> onClose;
  std::function<void(std::string)> onText;
  std::function<void(Bytes)> onBinary;
};

struct DataChannelInit {
  bool ordered = true;
  int maxRetransmits = -1;  // -1: reliable
};

struct ChannelCore;

// Shared between the owner and the connection; stays valid after the
// connection closed (sends then fail).
class DataChannel {
 public:
  explicit DataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  bool isOpen() const;
  Result<void> sendText(std::string_view text);
  Result<void> sendBinary(ByteView data);
  // `head` followed by `body` as one binary message, gathered straight into
  // the stack's buffer: a framed slice of a larger message costs one copy.
  Result<void> sendBinaryParts(ByteView head, ByteView body);
  std::uint64_t bufferedAmount() const;
  void close();
  // Events reported before this call for an announced channel are delivered
  // after the onDataChannel callback returns, so setting them there loses none.
  void setCallbacks(ChannelCallbacks cb);

 private:
  std::shared_ptr<ChannelCore> core_;
};

struct PeerCallbacks {
  std::function<void(const IceCandidate&)> onLocalCandidate;  // gathered, trickled
  std::function<void(GatheringState)> onGatheringState;
  std::function<void(IceState)> onIceState;
  std::function<void(PeerState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;  // announced by the remote
};

class EventLoop;

struct PeerConfig {
  // Runs the callbacks; required. The connection keeps it alive.
  std::shared_ptr<EventLoop> events;
  std::vector<std::string> stunServers;  // "stun:host:port"; only the first is used
  std::vector<omb::TurnServer> turnServers;  // every one is added; used when no direct path works
  // Only TURN relay candidates: the other side never learns a local address,
  // and without a TURN server nothing connects.
  bool relayOnly = false;
  int timeoutMs = 10000;                  // for each synchronous operation
};

struct PeerCore;

class PeerConnection {
 public:
  static Result<std::unique_ptr<PeerConnection>> create(const PeerConfig& cfg, PeerCallbacks cb);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Creates an offer and applies it as the local description.
  Result<std::string> createOffer();
  // Creates an answer to the applied remote offer; does not apply it.
  Result<std::string> createAnswer();
  Result<void> setLocalDescription(SdpType type, std::string_view sdp);
  Result<void> setRemoteDescription(SdpType type, std::string_view sdp);
  // The current local description with the candidates gathered so far;
  // empty when there is none.
  std::string localDescription() const;
  bool hasRemoteDescription() const;
  // An empty candidate text (end of candidates) is accepted and ignored.
  Result<void> addRemoteCandidate(const IceCandidate& c);

  // Channels created before createOffer() are part of the offer.
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label,
                                                          DataChannelInit init,
                                                          ChannelCallbacks cb);
  // An announced channel by label; null when none has arrived.
  std::shared_ptr<DataChannel> channel(std::string_view label) const;

  PeerState state() const;
  IceState iceState() const;
  bool closed() const;
  // Idempotent; never waits for a running callback.
  void close();
  // close(), then waits until a callback of this connection that is running
  // on the event thread has returned (not when called from that thread), so
  // the state the callbacks capture may be destroyed right after. The caller
  // must not hold a lock that those callbacks take.
  void closeAndWait();

 private:
  explicit PeerConnection(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PeerCore> core_;
};

}  // namespace omb::rtc
