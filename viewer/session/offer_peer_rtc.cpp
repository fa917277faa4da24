/*
 * Adapts the WebRTC wrapper in common/rtc to the OfferPeer seam. The factory builds the object and
 * start() creates the connection, on which the channel, offer and candidate calls then work.
 * Events travel the other way, through copies of the caller's PeerEvents functions. Failures come
 * back as texts, with empty meaning success. The channel pointers are set by the create calls and
 * read by the send calls, possibly on other threads, so one mutex guards them.
 */
#include <mutex>

#include "common/rtc/event_loop.h"
#include "common/rtc/peer_connection.h"
#include "viewer/session/offer_peer.h"

namespace omb::viewer {
namespace {

// Unset optional fields are left out rather than written as null, so a candidate with only sdpMid
// gives two keys.
Json candidateJSON(const rtc::IceCandidate& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  if (c.sdpMid) j["sdpMid"] = *c.sdpMid;
  if (c.sdpMLineIndex) j["sdpMLineIndex"] = *c.sdpMLineIndex;
  if (c.usernameFragment) j["usernameFragment"] = *c.usernameFragment;
  return j;
}

// An optional field of the wrong type, such as a numeric sdpMid, counts as absent instead of
// making get() throw.
rtc::IceCandidate candidateFrom(const Json& j) {
  rtc::IceCandidate c;
  c.candidate = strField(j, "candidate");
  if (auto it = j.find("sdpMid"); it != j.end() && it->is_string()) c.sdpMid = it->get<std::string>();
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && it->is_number())
    c.sdpMLineIndex = std::uint16_t(truncNumber(it->get<double>()));
  if (auto it = j.find("usernameFragment"); it != j.end() && it->is_string())
    c.usernameFragment = it->get<std::string>();
  return c;
}

std::string errorText(const Result<void>& r) { return r ? std::string() : r.error().message; }

class RtcOfferPeer final : public OfferPeer {
 public:
  RtcOfferPeer(std::shared_ptr<rtc::EventLoop> events, PeerEvents ev)
      : events_(std::move(events)), ev_(std::move(ev)) {}
  ~RtcOfferPeer() override { close(); }

  // Sets pc_, which the channel, offer, description and candidate methods use without a null
  // check; the factory therefore hands the object out only after this succeeds.
  std::string start(const IceServers& servers) {
    rtc::PeerConfig cfg;
    cfg.events = events_;
    cfg.stunServers = servers.stun;
    cfg.turnServers = servers.turn;
    rtc::PeerCallbacks cb;
    // The callbacks capture a copy of ev_ and not `this`, so they stay usable whatever happens to
    // this object.
    cb.onLocalCandidate = [ev = ev_](const rtc::IceCandidate& c) {
      if (ev.onCandidate) ev.onCandidate(candidateJSON(c));
    };
    cb.onGatheringState = [ev = ev_](rtc::GatheringState s) {
      if (s == rtc::GatheringState::Complete && ev.onGatheringDone) ev.onGatheringDone();
    };
    cb.onState = [ev = ev_](rtc::PeerState s) {
      if (ev.onState) ev.onState(std::string(rtc::stateName(s)));
    };
    auto r = rtc::PeerConnection::create(cfg, std::move(cb));
    // An empty message would read as success to the factory, hence the substitute text.
    if (!r) return r.error().message.empty() ? "create failed" : r.error().message;
    pc_ = std::move(*r);
    return {};
  }

  std::string createMediaChannel() override {
    rtc::ChannelCallbacks cb;
    cb.onOpen = ev_.onMediaOpen;
    cb.onText = ev_.onText;
    cb.onBinary = ev_.onBinary;
    auto r = pc_->createDataChannel("zp", {.ordered = true, .maxRetransmits = -1}, std::move(cb));
    if (!r) return r.error().message;
    // Locked only once createDataChannel has returned: a callback that came back into channel() on
    // this thread would deadlock on a held mu_.
    std::lock_guard lk(mu_);
    media_ = *r;
    return {};
  }
  std::string createControlChannel() override {
    rtc::ChannelCallbacks cb;
    cb.onText = ev_.onText;
    cb.onBinary = ev_.onBinary;
    auto r = pc_->createDataChannel("zpc", {.ordered = false, .maxRetransmits = 0}, std::move(cb));
    if (!r) return r.error().message;
    std::lock_guard lk(mu_);
    control_ = *r;
    return {};
  }
  std::string createAudioChannel() override {
    rtc::ChannelCallbacks cb;
    cb.onBinary = ev_.onAudio;
    auto r = pc_->createDataChannel("zpa", {.ordered = false, .maxRetransmits = 0}, std::move(cb));
    if (!r) return r.error().message;
    std::lock_guard lk(mu_);
    audio_ = *r;
    return {};
  }
  std::string createOffer() override {
    auto r = pc_->createOffer();
    return r ? std::string() : r.error().message;
  }
  std::string localDescription() override { return pc_->localDescription(); }
  std::string setRemoteAnswer(const std::string& sdp) override {
    return errorText(pc_->setRemoteDescription(rtc::SdpType::Answer, sdp));
  }
  bool hasRemoteDescription() override { return pc_->hasRemoteDescription(); }
  std::string addRemoteCandidate(const Json& c) override {
    return errorText(pc_->addRemoteCandidate(candidateFrom(c)));
  }
  bool hasControl() override {
    std::lock_guard lk(mu_);
    return control_ != nullptr;
  }
  bool controlOpen() override {
    auto c = channel(true);
    return c && c->isOpen();
  }
  bool mediaOpen() override {
    auto c = channel(false);
    return c && c->isOpen();
  }
  std::string sendText(bool control, std::string_view text) override {
    auto c = channel(control);
    if (!c) return "no channel";
    return errorText(c->sendText(text));
  }
  std::string sendMediaBinary(ByteView data) override {
    auto c = channel(false);
    if (!c) return "no channel";
    return errorText(c->sendBinary(data));
  }
  std::uint64_t mediaBuffered() override {
    auto c = channel(false);
    return c ? c->bufferedAmount() : 0;
  }
  // Also run by the destructor, so it may reach the connection twice; pc_ is null when start()
  // failed.
  void close() override {
    if (pc_) pc_->close();
  }

 private:
  // Returns a shared copy, which keeps the channel alive through the caller's send after the lock
  // is released. Null until the matching create call succeeds.
  std::shared_ptr<rtc::DataChannel> channel(bool control) {
    std::lock_guard lk(mu_);
    return control ? control_ : media_;
  }
  // Declared before pc_, so this reference to the loop is dropped only after the connection is
  // destroyed.
  std::shared_ptr<rtc::EventLoop> events_;
  PeerEvents ev_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> media_, control_, audio_;
};

}  // namespace

PeerFactory rtcPeerFactory(std::shared_ptr<rtc::EventLoop> events) {
  return [events = std::move(events)](const IceServers& servers, PeerEvents ev,
                                      std::string& err) -> std::shared_ptr<OfferPeer> {
    auto p = std::make_shared<RtcOfferPeer>(events, std::move(ev));
    err = p->start(servers);
    if (!err.empty()) return nullptr;
    return p;
  };
}

}  // namespace omb::viewer
