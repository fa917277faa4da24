/*
 * Keeps a table of parallel peer links, the lanes, and one active link, p2p, that outgoing traffic
 * uses. Offers and ICE candidates find or create a lane by id; a lane that reports ready becomes
 * the active link unless the active one is ready already. A session grant replaces everything with
 * a fresh lane "0", and session end leaves no lane. p2pMu guards the table, the active link and
 * the TURN list; links are closed after it is released.
 */
#include "host/p2p/lanes.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/p2p/signal_codec.h"

namespace omb::host {

// Wall-clock time since the Unix epoch, so it can jump when the system time is set.
std::int64_t SystemLinkTimers::nowMs() {
  return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

// Each call takes its own detached thread and cannot be cancelled, so `fn` must keep alive, or
// check, whatever it touches when it finally runs.
void SystemLinkTimers::after(std::int64_t ms, std::function<void()> fn) {
  std::thread([ms, fn = std::move(fn)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    fn();
  }).detach();
}

void SystemLinkTimers::spawn(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Shared ownership is required: newLink() relies on weak_from_this(), which needs an owning
// shared_ptr.
std::shared_ptr<p2pLanes> p2pLanes::create(ControlSender& server, LinkHost& host,
                                           LinkTimers& timers, LinkSettings settings) {
  return std::shared_ptr<p2pLanes>(new p2pLanes(server, host, timers, std::move(settings)));
}

std::shared_ptr<p2pLink> p2pLanes::active() {
  std::lock_guard<std::mutex> l(p2pMu);
  return p2p;
}

// The link refers back only weakly, so table and links do not keep each other alive, and a ready
// report after the lanes are gone does nothing. Takes no lock, which lets laneFor() call it while
// holding p2pMu.
std::shared_ptr<p2pLink> p2pLanes::newLink(const std::string& laneID) {
  auto link = std::make_shared<p2pLink>();
  link->a = weak_from_this();
  link->laneID = laneID.empty() ? "0" : laneID;
  std::weak_ptr<p2pLanes> self = weak_from_this();
  link->onReady = [self](const std::shared_ptr<p2pLink>& l) {
    if (auto lanes = self.lock()) lanes->promoteLane(l);
  };
  return link;
}

// Lookup and insertion share one critical section, so two signals with the same id get the same
// link. An ICE candidate that arrives before its offer creates the lane.
std::shared_ptr<p2pLink> p2pLanes::laneFor(std::string id) {
  if (id.empty()) id.assign(1, '0');
  std::lock_guard<std::mutex> l(p2pMu);
  if (!lanes) lanes.emplace();
  if (auto it = lanes->find(id); it != lanes->end()) return it->second;
  auto link = newLink(id);
  (*lanes)[id] = link;
  return link;
}

// Example: after a grant p2p is lane "0", not yet ready. If lane "1" reports ready first, "0" is
// taken from the table and closed and "1" becomes active.
void p2pLanes::promoteLane(const std::shared_ptr<p2pLink>& link) {
  std::vector<std::shared_ptr<p2pLink>> closing;
  // A lane closed meanwhile (reset, or lost the race) is not brought back.
  if (!link || link->done.closed()) return;
  std::unique_lock<std::mutex> l(p2pMu);
  if (p2p == link) return;
  // The active link already works, so the latecomer is dropped. It is matched by pointer, since
  // its id may by now belong to a newer link.
  if (p2p && p2p->ready.load()) {
    if (lanes)
      for (auto it = lanes->begin(); it != lanes->end(); ++it)
        if (it->second == link) {
          lanes->erase(it);
          break;
        }
    // Unlocked before close(), so that nothing the close sets off can block on p2pMu.
    l.unlock();
    logf("P2P: 通道 {} 也连通了，但已有通道在承载媒体，丢弃这一条", link->lane());
    link->close();
    return;
  }
  if (lanes)
    for (auto it = lanes->begin(); it != lanes->end();) {
      if (it->second != link) {
        closing.push_back(it->second);
        it = lanes->erase(it);
      } else {
        ++it;
      }
    }
  // The previous active link goes too, even when it was never in the table.
  if (p2p && p2p != link) {
    // The previous active link is often in the table too; this check keeps it from being closed
    // twice.
    bool listed = false;
    for (auto& c : closing) listed = listed || c == p2p;
    if (!listed) closing.push_back(p2p);
  }
  p2p = link;
  l.unlock();
  if (!closing.empty())
    logf("P2P: 通道 {} 先连通，释放其余 {} 条并行通道", link->lane(), closing.size());
  for (auto& c : closing) c->close();
}

void p2pLanes::resetLanes(std::shared_ptr<p2pLink> keep) {
  std::vector<std::shared_ptr<p2pLink>> closing;
  {
    std::lock_guard<std::mutex> l(p2pMu);
    if (lanes)
      for (auto& [id, link] : *lanes) closing.push_back(link);
    // The active link can also be a table entry and then appears twice in `closing`, so close()
    // must tolerate a repeated call.
    if (p2p) closing.push_back(p2p);
    lanes.emplace();
    p2p = keep;
    if (keep) (*lanes)[keep->lane()] = keep;
  }
  for (auto& c : closing)
    if (c != keep) c->close();
}

void p2pLanes::onSessionGrant(std::optional<TurnServer> turn) {
  {
    std::lock_guard<std::mutex> l(p2pMu);
    turn_.clear();
    if (turn) turn_.push_back(std::move(*turn));
  }
  // The TURN list is replaced first, so whoever obtains the new lane already gets the new servers
  // from turnServers().
  resetLanes(newLink("0"));
}

void p2pLanes::onSessionEnd() {
  {
    std::lock_guard<std::mutex> l(p2pMu);
    turn_.clear();
  }
  resetLanes(nullptr);
}

std::vector<TurnServer> p2pLanes::turnServers() {
  std::lock_guard<std::mutex> l(p2pMu);
  return turn_;
}

// True means the message was of a p2p type and is consumed, even when it is malformed; false
// leaves it to the caller. Both types are checked before laneFor(), so a bad message creates no
// lane.
bool p2pLanes::handleSignal(const Json& msg) {
  std::string t = msgType(msg);
  if (t == "p2p.offer") {
    std::string sdp = strField(msg, "sdp");
    if (sdp.empty()) return true;
    auto link = laneFor(strField(msg, "id"));
    // The offer is handled on its own thread so the signal caller does not wait for it; the
    // captured shared_ptr keeps the link alive meanwhile.
    timers_.spawn([link, sdp = std::move(sdp)] { link->onOffer(sdp); });
    return true;
  }
  if (t == "p2p.ice") {
    auto it = msg.find("candidate");
    if (it == msg.end() || !it->is_object()) return true;
    laneFor(strField(msg, "id"))->onICE(iceFromMap(*it));
    return true;
  }
  return false;
}

void p2pLanes::noteRTT(std::int64_t ms) {
  // Clamped before narrowing: -5 becomes 0, and 3000000000 becomes 2147483647.
  if (auto link = active()) link->rttMs = std::int32_t(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

// A snapshot: another link may take over right after, but the returned pointer keeps this one
// alive.
std::shared_ptr<p2pLink> p2pLanes::readyLink() {
  auto l = active();
  return l && l->ready.load() ? l : nullptr;
}

std::shared_ptr<rtc::DataChannel> p2pLanes::fileChannel() {
  auto l = readyLink();
  if (!l) return nullptr;
  std::shared_ptr<rtc::DataChannel> dc;
  {
    // The link's mutex covers only the pointer copy; the open check and later sends run without
    // it.
    std::lock_guard<std::mutex> lk(l->mu);
    dc = l->dc;
  }
  return dc && dc->isOpen() ? dc : nullptr;
}

bool p2pLanes::sendText(const std::string& text) {
  auto l = active();
  return l && l->sendText(text);
}

// File traffic goes straight to the media channel, in order, bypassing the
// media drop rule: the file pacer watches the queue instead.
bool p2pLanes::sendFileText(const std::string& text) {
  auto dc = fileChannel();
  return dc && dc->sendText(text);
}

bool p2pLanes::sendFileBinary(ByteView msg) {
  auto dc = fileChannel();
  return dc && dc->sendBinary(msg);
}

LinkSend p2pLanes::sendMedia(ByteView msg, bool key, std::uint64_t budget) {
  auto l = readyLink();
  if (!l) return LinkSend::noLink;
  // A budget of 0 leaves the link's earlier value in place.
  if (budget) l->qBudget = budget;
  return l->sendBinaryKey(msg, key) ? LinkSend::sent : LinkSend::refused;
}

std::uint64_t p2pLanes::buffered() {
  auto l = readyLink();
  return l ? l->Buffered() : 0;
}

LinkState p2pLanes::state() {
  auto l = active();
  if (!l) return {};
  bool ready = l->ready.load();
  // Congestion is asked of any active link, while the buffered amount is reported as 0 until it is
  // ready.
  return LinkState{true, ready, l->IsCongested(), ready ? l->Buffered() : 0};
}

bool p2pLanes::sendProbe(ByteView msg) {
  auto l = readyLink();
  return l && l->sendProbe(msg);
}

std::uint64_t p2pLanes::mediaBudget() {
  auto l = readyLink();
  return l ? l->qBudget.load() : 0;
}

namespace {

// One "zpa" channel; holding it keeps the channel object (not the link) alive.
struct LinkSoundChannel final : SoundChannel {
  std::shared_ptr<rtc::DataChannel> ch;
  explicit LinkSoundChannel(std::shared_ptr<rtc::DataChannel> c) : ch(std::move(c)) {}
  bool isOpen() override { return ch->isOpen(); }
  std::uint64_t buffered() override { return ch->bufferedAmount(); }
  Result<void> send(ByteView msg) override { return ch->sendBinary(msg); }
};

}  // namespace

// Does not require the link to be ready or the channel open; callers check isOpen(). The wrapper
// is built only around a non-null channel, as its methods use it unchecked.
std::shared_ptr<SoundChannel> p2pLanes::soundChannel() {
  auto l = active();
  if (!l) return nullptr;
  auto ch = l->audioChan();
  if (!ch) return nullptr;
  return std::make_shared<LinkSoundChannel>(std::move(ch));
}

}  // namespace omb::host
