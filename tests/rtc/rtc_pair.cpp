#include "tests/rtc/rtc_pair.h"

#include "common/rtc/event_loop.h"

#include <thread>

namespace omb::test {

bool waitUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

rtc::ChannelCallbacks Inbox::callbacks() {
  rtc::ChannelCallbacks cb;
  cb.onOpen = [this] {
    std::lock_guard<std::mutex> l(mu);
    ++opens;
  };
  cb.onClose = [this] {
    std::lock_guard<std::mutex> l(mu);
    ++closes;
  };
  cb.onText = [this](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    texts.push_back(std::move(s));
  };
  cb.onBinary = [this](Bytes b) {
    std::lock_guard<std::mutex> l(mu);
    binaries.push_back(std::move(b));
  };
  return cb;
}

std::size_t Inbox::textCount() {
  std::lock_guard<std::mutex> l(mu);
  return texts.size();
}

std::size_t Inbox::binaryCount() {
  std::lock_guard<std::mutex> l(mu);
  return binaries.size();
}

OfferSide::~OfferSide() {
  // Members are destroyed in reverse order, `pc` last: without this a late
  // candidate or message callback would write into an already destroyed
  // vector (and leak what it allocates there).
  if (pc) pc->closeAndWait();
}

bool OfferSide::init() {
  rtc::PeerCallbacks cb;
  cb.onLocalCandidate = [this](const rtc::IceCandidate& c) {
    std::function<void(const rtc::IceCandidate&)> send;
    {
      std::lock_guard<std::mutex> l(mu);
      candidates.push_back(c);
      send = sendCandidate;
    }
    if (send) send(c);
  };
  cb.onState = [this](rtc::PeerState s) {
    std::lock_guard<std::mutex> l(mu);
    states.push_back(s);
  };
  cb.onGatheringState = [this](rtc::GatheringState s) {
    if (s != rtc::GatheringState::Complete) return;
    {
      std::lock_guard<std::mutex> l(mu);
      gathered = true;
    }
    cv.notify_all();
  };
  auto r = rtc::PeerConnection::create(rtc::PeerConfig{.events = std::make_shared<rtc::EventLoop>(), .stunServers = {},
                                                       .turnServers = turnServers,
                                                       .relayOnly = relayOnly},
                                       cb);
  if (!r) return false;
  pc = std::move(*r);
  auto a = pc->createDataChannel("zp", {true, -1}, zpIn.callbacks());
  auto b = pc->createDataChannel("zpc", {false, 0}, zpcIn.callbacks());
  if (!a || !b) return false;
  zp = *a;
  zpc = *b;
  return true;
}

std::string OfferSide::offer() {
  auto r = pc->createOffer();
  return r ? *r : std::string();
}

bool OfferSide::acceptAnswer(const std::string& sdp) {
  return bool(pc->setRemoteDescription(rtc::SdpType::Answer, sdp));
}

bool OfferSide::waitGathered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, limit, [this] { return gathered; });
}

std::vector<rtc::PeerState> OfferSide::stateLog() {
  std::lock_guard<std::mutex> l(mu);
  return states;
}

}  // namespace omb::test

// GLib's quark table drops its first block when it grows (by design, for
// lock-free readers); the block is allocated in GLib's library constructor.
// Full unwinding is needed to see that frame through GLib.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
