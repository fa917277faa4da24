#pragma once
// One WebRTC peer connection to the viewer with the channels it opens on it:
// "zp" media (any label but the two below), "zpc" control, "zpa" audio. The
// viewer offers, the link answers. Several links may negotiate at once, one
// per lane (p2pLanes); the active one carries traffic.
//
// Threads: stack events arrive on the WebRTC event thread; onOffer runs on a
// task per offer; onICE on the dispatcher; senders on any task. `mu` is held
// only to read or replace the connection and channel pointers (and for the
// whole of start()); sends happen outside it. The owner's p2pMu and `mu` are
// never held together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "common/rtc/peer_connection.h"
#include "common/stop_signal.h"
#include "host/p2p/port_predict.h"

namespace omb::host {

struct p2pLanes;

inline constexpr std::size_t kIceQueueMax = 256;  // remote candidates held before an offer

struct p2pLink : std::enable_shared_from_this<p2pLink> {
  std::weak_ptr<p2pLanes> a;  // owner; the lanes keep the link, not the other way
  std::mutex mu;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;  // media
  std::shared_ptr<rtc::DataChannel> cc;  // control "zpc"
  std::shared_ptr<rtc::DataChannel> ac;  // audio "zpa"
  StopSignal done;  // closed once the link has shut down
  std::atomic<bool> ready{false};
  std::atomic<bool> congested{false};
  std::atomic<std::uint64_t> qBudget{0};
  std::atomic<std::int64_t> congSince{0};
  std::atomic<std::int32_t> rttMs{0};
  std::atomic<std::int64_t> congDiagAt{0};
  std::mutex negLock;
  std::string remoteSdp;                  // under negLock
  std::deque<rtc::IceCandidate> iceQueue;  // under negLock
  std::atomic<std::uint32_t> fragID{0};
  std::atomic<std::int64_t> dropLogAt{0};
  std::atomic<std::int64_t> discGen{0};
  std::atomic<std::int32_t> candHost{0}, candSrflx{0}, candRelay{0};
  std::atomic<std::int32_t> remoteCand{0};
  std::mutex candMu;
  std::vector<std::string> localCands;
  std::mutex predMu;
  std::vector<candParts> predCands;
  bool predDone = false;
  std::string laneID;
  std::function<void(const std::shared_ptr<p2pLink>&)> onReady;

  p2pLink() = default;
  p2pLink(const p2pLink&) = delete;
  p2pLink& operator=(const p2pLink&) = delete;
  ~p2pLink();

  // Signaling side.
  void onOffer(const std::string& sdp);
  void onICE(const rtc::IceCandidate& c);
  Result<void> start(bool fresh);

  // Sending side; all answer false instead of waiting.
  bool sendBinaryKey(ByteView msg, bool key);
  bool sendText(std::string_view text);
  bool sendProbe(ByteView msg);
  std::uint64_t Buffered();
  bool IsCongested();
  void noteCongestion(bool on);

  void fail(const std::string& reason);
  void close();
  bool isActive();
  std::shared_ptr<rtc::DataChannel> audioChan();
  int localCandLen();
  std::vector<std::string> snapshotCands();

  // Port prediction.
  void noteRemoteCand(const rtc::IceCandidate& c);
  void tryPredict();
  void runPredict(const std::shared_ptr<rtc::PeerConnection>& pc, const predictPlan& plan);

  // Stack event handlers (public so tests can drive the state rules).
  void onLocalCandidate(const rtc::IceCandidate& c);
  void onGathering(rtc::GatheringState s);
  void onIceState(rtc::IceState s);
  void onConnState(rtc::PeerState s);
  void onDataChannel(const std::shared_ptr<rtc::DataChannel>& ch);

  std::string lane() const { return laneID.empty() ? "0" : laneID; }

 private:
  std::int64_t now();
  void send(const Json& msg);
  void announceReady();
  std::shared_ptr<rtc::PeerConnection> currentPc();
  std::shared_ptr<rtc::DataChannel> mediaChan();
  std::atomic<int> lastState_{0};  // latest rtc::PeerState reported
};

}  // namespace omb::host
