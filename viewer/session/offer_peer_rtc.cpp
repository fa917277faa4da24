#include <mutex>

#include "common/rtc/peer_connection.h"
#include "viewer/session/offer_peer.h"

namespace omb::viewer {
namespace {

Json candidateJSON(const rtc::IceCandidate& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  if (c.sdpMid) j["sdpMid"] = *c.sdpMid;
  if (c.sdpMLineIndex) j["sdpMLineIndex"] = *c.sdpMLineIndex;
  if (c.usernameFragment) j["usernameFragment"] = *c.usernameFragment;
  return j;
}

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

class RtcOfferPeer final : public OfferPeer {
 public:
  explicit RtcOfferPeer(PeerEvents ev) : ev_(std::move(ev)) {}
  ~RtcOfferPeer() override { close(); }

  std::string start(const std::vector<std::string>& stun) {
    rtc::PeerConfig cfg;
    cfg.stunServers = stun;
    rtc::PeerCallbacks cb;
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
    if (!r) return r.error.msg.empty() ? "create failed" : r.error.msg;
    pc_ = std::move(*r.value);
    return {};
  }

  std::string createMediaChannel() override {
    rtc::ChannelCallbacks cb;
    cb.onOpen = ev_.onMediaOpen;
    cb.onText = ev_.onText;
    cb.onBinary = ev_.onBinary;
    auto r = pc_->createDataChannel("zp", {.ordered = true, .maxRetransmits = -1}, std::move(cb));
    if (!r) return r.error.msg;
    std::lock_guard lk(mu_);
    media_ = *r.value;
    return {};
  }
  std::string createControlChannel() override {
    rtc::ChannelCallbacks cb;
    cb.onText = ev_.onText;
    cb.onBinary = ev_.onBinary;
    auto r = pc_->createDataChannel("zpc", {.ordered = false, .maxRetransmits = 0}, std::move(cb));
    if (!r) return r.error.msg;
    std::lock_guard lk(mu_);
    control_ = *r.value;
    return {};
  }
  std::string createOffer() override {
    auto r = pc_->createOffer();
    return r ? std::string() : r.error.msg;
  }
  std::string localDescription() override { return pc_->localDescription(); }
  std::string setRemoteAnswer(const std::string& sdp) override {
    return pc_->setRemoteDescription(rtc::SdpType::Answer, sdp).msg;
  }
  bool hasRemoteDescription() override { return pc_->hasRemoteDescription(); }
  std::string addRemoteCandidate(const Json& c) override {
    return pc_->addRemoteCandidate(candidateFrom(c)).msg;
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
    return c->sendText(text).msg;
  }
  std::string sendMediaBinary(ByteView data) override {
    auto c = channel(false);
    if (!c) return "no channel";
    return c->sendBinary(data).msg;
  }
  std::uint64_t mediaBuffered() override {
    auto c = channel(false);
    return c ? c->bufferedAmount() : 0;
  }
  void close() override {
    if (pc_) pc_->close();
  }

 private:
  std::shared_ptr<rtc::DataChannel> channel(bool control) {
    std::lock_guard lk(mu_);
    return control ? control_ : media_;
  }
  PeerEvents ev_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> media_, control_;
};

}  // namespace

std::shared_ptr<OfferPeer> createRtcOfferPeer(const std::vector<std::string>& stunServers,
                                              PeerEvents events, std::string& err) {
  auto p = std::make_shared<RtcOfferPeer>(std::move(events));
  err = p->start(stunServers);
  if (!err.empty()) return nullptr;
  return p;
}

}  // namespace omb::viewer
