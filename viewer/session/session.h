#pragma once
// One connection attempt to one host: signaling WebSocket, join by code,
// WebRTC offer with the "zp" and "zpc" channels, relay fallback, media and
// control dispatch, pings and lag measurement.
//
// Threads: run (dial + read loop), pingLoop, the relay timer and the
// teardown of Close each run on their own thread and keep the session
// alive while they run; WebRTC events arrive on the stack's thread. Every
// public method is safe from any thread. SessionEvents are called from
// those threads: the window side posts them to its own thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/drop_counter.h"
#include "common/fragment.h"
#include "common/message.h"
#include "common/tls_settings.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/session/offer_peer.h"

namespace omb::viewer {

class WsConn;

struct SessionEvents {
  std::function<void(std::string text)> error{};  // connect-screen error line
  std::function<void()> live{};                   // media channel open: remote view
  std::function<void(Json msg)> notice{};         // toast, session.*, auth.* notices
  std::function<void(Json msg)> stat{};           // the host's "stat"
  std::function<void()> closed{};                 // after Close, once
  std::function<void()> tickStats{};              // every ping tick
  std::function<void(std::string name)> hostName{};
  std::function<void(bool on)> direct{};
  std::function<void(bool on)> relay{};
  std::function<void(double x, double y)> cursor{};  // negative: hide
  std::function<void(std::string text)> lanNote{};
  std::function<void()> repaint{};
  std::function<void(Json msg)> fileMsg{};  // fs.*, file.*, clip.*
  std::function<void(Bytes msg)> audio{};   // a sound message from "zpa"
  // Displayed frame rate and bit rate, for the link log line.
  std::function<std::pair<double, double>()> rates{};
};

struct SessionSettings {
  std::string server;                    // as configured
  tls::ClientSettings tls{};             // how a wss:// server is checked
  std::vector<std::string> stunServers;  // empty: host candidates only
  std::chrono::milliseconds discoverTimeout{1000};
  std::chrono::milliseconds dialTimeout{12000};
  std::chrono::milliseconds offerWait{1200};
  std::chrono::milliseconds relayAfter{15000};
  std::chrono::milliseconds pingEvery{1000};
  std::chrono::milliseconds textDeadline{10000};
  std::chrono::milliseconds binaryDeadline{20000};
  Clock* clock = nullptr;  // none: the system clock
  // LAN lookup; discoverLAN when empty.
  std::function<std::optional<std::string>(std::string_view code, std::chrono::milliseconds)>
      discover{};
  // Null factory or failure: no peer link (relay only).
  PeerFactory peerFactory{};
  // Whether "h264" can be offered; ffmpegPath() is non-empty when empty.
  std::function<bool()> canH264{};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kMaxPendingCandidates = 512;
  static constexpr std::size_t kReadLimit = 64u << 20;
  static constexpr std::uint64_t kMediaHighWater = 98303;

  // `decoder` may be null (binary media then only counts bytes).
  static std::shared_ptr<Session> create(std::string code, SessionSettings settings,
                                         SessionEvents events, FrameDecoder* decoder);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts run on its own thread.
  void Connect();
  // Ends the session once: "leave", socket and peer closed, events.closed.
  void Close();

  // Send operations (any thread).
  bool sendWS(const Json& obj);
  void sendRaw(std::string_view text);
  bool sendWSRaw(std::string_view text);
  bool sendMediaText(const Json& obj);
  bool sendMediaBinaryText(std::string_view text);
  bool sendMediaBinary(ByteView data);
  bool sendWSBinary(ByteView data);

  void requestKey();
  void noteFrameTS(std::int64_t ts);

  // Incoming entry points.
  void onSignal(const Json& msg);
  void onText(std::string_view text);  // a JSON text message from any path
  void onFrame(ByteView data);
  void onFrag(ByteView data);
  void onMediaOpen();

  const std::string& code() const { return code_; }
  int state() const { return state_.load(); }
  bool direct() const { return direct_.load(); }
  bool relayMode() const { return relayMode_.load(); }
  int scrW() const { return scrW_.load(); }
  int scrH() const { return scrH_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  int rttMs() const { return rttMs_.load(); }
  int lagMs() const { return lagMs_.load(); }
  int inputMs() const { return inputMs_.load(); }
  bool done() const { return done_.load(); }
  std::size_t pendingCandidates();

 private:
  // The remote view comes up (once): over the media channel, or the relay.
  void goLive(bool direct);
  Session(std::string code, SessionSettings settings, SessionEvents events, FrameDecoder* decoder);
  std::int64_t now() const;
  void run();
  void readLoop(const std::shared_ptr<WsConn>& ws);
  // `servers.turn` comes from the "join.ok" that starts it.
  void startP2P(IceServers servers);
  void tryRelay();
  void pingLoop();
  void relayTimer();
  void teardown(std::shared_ptr<WsConn> ws, std::shared_ptr<OfferPeer> pc);
  void spawn(std::function<void()> fn);
  // Sleeps up to `d`; false when the session ended meanwhile.
  bool sleepFor(std::chrono::milliseconds d);
  std::shared_ptr<WsConn> wsConn();
  std::shared_ptr<OfferPeer> peer();
  bool wsWrite(bool text, ByteView data);

  const std::string code_;
  SessionSettings settings_;
  SessionEvents events_;
  FrameDecoder* decoder_;
  FrameOrigin origin_;

  std::mutex mu_;  // ws_, pc_ (never held during I/O)
  std::shared_ptr<WsConn> ws_;
  std::shared_ptr<OfferPeer> pc_;
  std::mutex wmu_;  // one WebSocket write at a time

  std::atomic<int> state_{0};
  std::atomic<bool> direct_{false}, relayMode_{false};
  std::atomic<int> scrW_{0}, scrH_{0};
  std::mutex candMu_;
  std::vector<Json> pendCnd_;
  std::mutex fragMu_;
  FragmentAssembler frags_;
  std::mutex badTextMu_;
  DropCounter badTexts_;  // texts the parser refused
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> rttMs_{0}, lagMs_{0}, inputMs_{0};
  std::atomic<std::int64_t> lastPing_{0}, lastKeyReq_{0}, debugAckAt_{0}, lagBase_{0};

  std::once_flag closeOnce_;
  std::atomic<bool> done_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::mutex gatherMu_;
  std::condition_variable gatherCv_;
  bool gathered_ = false;

  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
};

}  // namespace omb::viewer
