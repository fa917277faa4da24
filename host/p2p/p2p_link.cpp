/*
 * Answers the viewer's WebRTC offers for one lane and carries media, control text and audio over
 * the channels the viewer opens. An offer builds a new connection, feeds it the queued candidates,
 * waits briefly for local ones and sends the answer; later candidates travel on their own in both
 * directions. Stack events reach the link through weak pointers and drive `ready`, which the
 * senders check before they touch a channel. Losing the connection, or a failed media or text
 * send, clears `ready`, and the active link then reports a fallback through the server. Viewer
 * candidates also feed one round of port prediction per start().
 */
#include "host/p2p/p2p_link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "common/fragment.h"
#include "common/log.h"
#include "common/text.h"
#include "host/p2p/lanes.h"
#include "host/p2p/send_limits.h"
#include "host/p2p/signal_codec.h"

namespace omb::host {

// By now the weak pointers held by the callbacks have expired, so events raised by this close find
// no link and return. The swap keeps close() itself outside `mu`.
p2pLink::~p2pLink() {
  std::shared_ptr<rtc::PeerConnection> old;
  {
    std::lock_guard<std::mutex> l(mu);
    old.swap(pc);
  }
  if (old) old->close();
}

// Falls back to the system clock once the lanes are gone; both count Unix milliseconds, so stored
// times stay comparable.
std::int64_t p2pLink::now() {
  auto lanes = a.lock();
  if (lanes) return lanes->timers().nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Once the lanes are gone the message is dropped silently.
void p2pLink::send(const Json& msg) {
  auto lanes = a.lock();
  if (lanes) lanes->server().sendJSON(msg);
}

// The returned copy keeps the connection alive for the caller even if start() or close() drops it
// meanwhile.
std::shared_ptr<rtc::PeerConnection> p2pLink::currentPc() {
  std::lock_guard<std::mutex> l(mu);
  return pc;
}

std::shared_ptr<rtc::DataChannel> p2pLink::mediaChan() {
  std::lock_guard<std::mutex> l(mu);
  return dc;
}

// False once the lanes are gone. The pointer is compared, not the lane id, so a link that was
// replaced under the same id no longer counts as active.
bool p2pLink::isActive() {
  auto lanes = a.lock();
  return lanes && lanes->active().get() == this;
}

std::shared_ptr<rtc::DataChannel> p2pLink::audioChan() {
  std::lock_guard<std::mutex> l(mu);
  return ac;
}

int p2pLink::localCandLen() {
  std::lock_guard<std::mutex> l(candMu);
  return int(localCands.size());
}

std::vector<std::string> p2pLink::snapshotCands() {
  std::lock_guard<std::mutex> l(candMu);
  return localCands;
}

// ---- building the connection ----

Result<void> p2pLink::start(bool fresh) {
  // Held to the end, so close() cannot slip in between the `done` check and the storing of the new
  // connection.
  std::lock_guard<std::mutex> l(mu);
  // A closed lane stays closed: a late offer must not bring a connection back.
  if (done.closed()) return Error{"链路已关闭"};
  if (pc) {
    logf("P2P: 收到新 offer（旧状态 {}, fresh={}），重建 PeerConnection", rtc::stateName(pc->state()),
         fresh);
    pc->close();
    pc.reset();
    dc.reset();
    cc.reset();
    ac.reset();  // sound must not go to the closed connection's channel
    ready = false;
  }
  ++discGen;  // a pending disconnection check belongs to the old connection
  lastState_ = int(rtc::PeerState::New);
  {
    // onOffer counts these to decide when to answer and appends them to the SDP, so none from the
    // old connection may remain.
    std::lock_guard<std::mutex> cl(candMu);
    localCands.clear();
  }
  candHost = candSrflx = candRelay = remoteCand = 0;
  {
    // Arms prediction again, since `predDone` allows a single round.
    std::lock_guard<std::mutex> pl(predMu);
    predCands.clear();
    predDone = false;
  }
  rtc::PeerConfig cfg;
  if (auto lanes = a.lock()) {
    cfg.events = lanes->settings().events;
    cfg.stunServers = lanes->settings().stunServers;
    cfg.turnServers = lanes->turnServers();
  }
  // The link owns the connection and the connection owns these callbacks; a strong pointer here
  // would form a cycle and the destructor would never run.
  std::weak_ptr<p2pLink> self = weak_from_this();
  rtc::PeerCallbacks cb;
  cb.onLocalCandidate = [self](const rtc::IceCandidate& c) {
    if (auto l = self.lock()) l->onLocalCandidate(c);
  };
  cb.onGatheringState = [self](rtc::GatheringState s) {
    if (auto l = self.lock()) l->onGathering(s);
  };
  cb.onIceState = [self](rtc::IceState s) {
    if (auto l = self.lock()) l->onIceState(s);
  };
  cb.onState = [self](rtc::PeerState s) {
    if (auto l = self.lock()) l->onConnState(s);
  };
  cb.onDataChannel = [self](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto l = self.lock()) l->onDataChannel(ch);
  };
  auto r = rtc::PeerConnection::create(cfg, std::move(cb));
  if (!r) return r.error();
  pc = std::move(*r);
  return {};
}

// Only the candidate text is passed on, with an empty mid, line index 0 and no username fragment.
// An empty candidate is neither stored nor counted, but it is still sent.
void p2pLink::onLocalCandidate(const rtc::IceCandidate& c) {
  rtc::IceCandidate rec{c.candidate, std::string(), 0, std::nullopt};
  if (!rec.candidate.empty()) {
    std::lock_guard<std::mutex> l(candMu);
    localCands.push_back(rec.candidate);
  }
  std::string_view text = rec.candidate;
  if (text.rfind("candidate:", 0) == 0) text.remove_prefix(10);
  if (auto p = parseCandLine(text)) {
    if (p->typ == "host") ++candHost;
    else if (p->typ == "srflx") ++candSrflx;
    else if (p->typ == "relay") ++candRelay;
  }
  send(Json{{"t", "p2p.ice"}, {"candidate", iceToJSON(rec)}, {"id", laneID}});
}

void p2pLink::onGathering(rtc::GatheringState s) {
  if (s == rtc::GatheringState::Complete)
    logf("P2P: ICE 收集完成 host={} srflx={} relay={}", candHost.load(), candSrflx.load(),
         candRelay.load());
}

void p2pLink::onIceState(rtc::IceState s) {
  logf("P2P: 通道 {} ICE 状态 {}", lane(), rtc::stateName(s));
}

void p2pLink::announceReady() {
  send(Json{{"t", "p2p.ready"}, {"id", laneID}});
  if (auto lanes = a.lock()) lanes->host().requestFullFrame();
}

// The four handled states each raise `discGen`, which cancels a scheduled disconnect check.
// Example: Disconnected makes it 5 and the timer keeps 5; Connected then makes it 6, so the timer
// sees a mismatch and returns.
void p2pLink::onConnState(rtc::PeerState s) {
  lastState_ = int(s);
  switch (s) {
    case rtc::PeerState::Connected: {
      ++discGen;
      auto ch = mediaChan();
      bool was = false;
      // Only the step from false to true announces. If the channel's onOpen has already set
      // `ready`, nothing is sent twice; if the channel is not open yet, onOpen does the
      // announcing.
      if (ch && ch->isOpen() && ready.compare_exchange_strong(was, true)) {
        logf("P2P: 通道 {} 连接恢复正常，媒体继续走 DataChannel", lane());
        announceReady();
      }
      break;
    }
    case rtc::PeerState::Disconnected: {
      std::int64_t gen = ++discGen;
      auto lanes = a.lock();
      if (!lanes) break;
      std::weak_ptr<p2pLink> self = weak_from_this();
      lanes->timers().after(kDisconnectGraceMs, [self, gen] {
        auto l = self.lock();
        // States that fall to the default branch do not raise `discGen`, so the check stays armed
        // through them and anything but Connected at the end fails the link.
        if (!l || l->discGen.load() != gen) return;
        if (l->lastState_.load() != int(rtc::PeerState::Connected)) l->fail("ice_disconnected_3s");
      });
      break;
    }
    case rtc::PeerState::Failed:
      ++discGen;
      fail("ice_failed");
      break;
    case rtc::PeerState::Closed:
      ++discGen;
      fail("ice_closed");
      break;
    default:
      break;
  }
}

void p2pLink::onDataChannel(const std::shared_ptr<rtc::DataChannel>& ch) {
  std::weak_ptr<p2pLink> self = weak_from_this();
  // Makes the text and the binary handler from one body. The view points into `msg`, so the host
  // must use or copy the bytes before it returns.
  auto deliver = [self](bool isText) {
    return [self, isText](auto msg) {
      auto l = self.lock();
      if (!l) return;
      auto lanes = l->a.lock();
      if (!lanes) return;
      lanes->host().onP2PMessage(
          isText, ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    };
  };
  rtc::ChannelCallbacks cb;
  cb.onText = deliver(true);
  cb.onBinary = deliver(false);
  const std::string& label = ch->label();
  if (label == "zpc") {
    {
      std::lock_guard<std::mutex> l(mu);
      cc = ch;
    }
    ch->setCallbacks(cb);
    return;
  }
  if (label == "zpa") {
    {
      std::lock_guard<std::mutex> l(mu);
      ac = ch;
    }
    // A strong pointer would let the channel's own callback keep the channel alive.
    std::weak_ptr<rtc::DataChannel> weakCh = ch;
    rtc::ChannelCallbacks acb;
    acb.onClose = [self, weakCh] {
      auto l = self.lock();
      auto c = weakCh.lock();
      if (!l || !c) return;
      std::lock_guard<std::mutex> g(l->mu);
      // Cleared only if it is still this channel; a late close of an older one must not remove its
      // replacement.
      if (l->ac == c) l->ac.reset();
    };
    ch->setCallbacks(acb);
    return;
  }
  logf("P2P: 通道 {} 控制端数据通道已到达 ({})", lane(), quoteText(label, 64));
  {
    // Stored before the callbacks are set, so that mediaChan() already finds the channel when
    // onOpen runs.
    std::lock_guard<std::mutex> l(mu);
    dc = ch;
  }
  cb.onOpen = [self] {
    auto l = self.lock();
    if (!l) return;
    // The order matters: onReady must see a link that is already ready, and the full frame is
    // requested only after onReady has run.
    l->ready = true;
    if (l->onReady) l->onReady(l);
    logf("P2P: 通道 {} 直连已建立，媒体走 DataChannel", l->lane());
    l->announceReady();
  };
  cb.onClose = [self] {
    auto l = self.lock();
    if (!l) return;
    // The exchange makes a loss reported once: whichever of this handler and fail() clears `ready`
    // first sends the fallback, and the other finds it false. An inactive link stays silent.
    bool was = l->ready.exchange(false);
    if (was && l->isActive()) {
      logf("P2P: 通道 {} 数据通道关闭，回退 WS 中转", l->lane());
      l->send(Json{{"t", "p2p.fallback"}, {"reason", "dc_closed"}, {"id", l->laneID}});
    }
  };
  ch->setCallbacks(cb);
}

// Stops sending but leaves the connection in place, so a later Connected state can set `ready`
// again if the media channel is still open. An inactive link only loses its flag, and a link that
// was not ready reports nothing.
void p2pLink::fail(const std::string& reason) {
  if (!isActive()) {
    ready = false;
    return;
  }
  if (ready.exchange(false)) {
    logf("P2P: 通道 {} {}，媒体回退 WS 中转", lane(), reason);
    send(Json{{"t", "p2p.fallback"}, {"reason", reason}, {"id", laneID}});
  }
}

// ---- signaling ----

void p2pLink::onOffer(const std::string& sdp) {
  // Held until the answer is out: offers on one link are answered one after the other, and onICE
  // waits meanwhile.
  std::lock_guard<std::mutex> neg(negLock);
  if (auto e = start(true); !e) {
    logf("P2P: 创建 PeerConnection 失败: {}", e.error().message);
    return;
  }
  remoteSdp = sdp;
  logf("P2P: 通道 {} offer 里 {} 条候选", lane(), countCandidateLines(sdp));
  // close() may have dropped the connection since start() returned, hence the null check.
  auto conn = currentPc();
  if (!conn) {
    logf("P2P: SetRemoteDescription 失败: {}", "连接已关闭");
    return;
  }
  if (auto e = conn->setRemoteDescription(rtc::SdpType::Offer, sdp); !e) {
    logf("P2P: SetRemoteDescription 失败: {}", e.error().message);
    return;
  }
  // Candidates that came before the offer can be added only now that the remote description is
  // set. A refused one is logged and the rest still go in.
  for (const auto& c : iceQueue)
    if (auto e = conn->addRemoteCandidate(c); !e) logf("P2P: AddICECandidate(queued) 失败: {}", e.error().message);
  iceQueue.clear();
  tryPredict();
  auto ans = conn->createAnswer();
  if (!ans) {
    logf("P2P: CreateAnswer 失败: {}", ans.error().message);
    return;
  }
  if (auto e = conn->setLocalDescription(rtc::SdpType::Answer, *ans); !e) {
    logf("P2P: SetLocalDescription 失败: {}", e.error().message);
    return;
  }
  // With the default step this waits at most 18 × 50 = 900 ms, and ends as soon as three local
  // candidates are known. Running out of rounds is no error: the answer goes out with what there
  // is.
  int step = 50;
  if (auto lanes = a.lock()) step = lanes->settings().candWaitStepMs;
  for (int i = 0; i < 18 && localCandLen() < 3; ++i) {
    if (done.closed()) return;  // closed while answering: nothing to answer for
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
  std::string local = conn->localDescription();
  if (local.empty()) {
    logLine("P2P: answer 未生成（LocalDescription 为空），本轮放弃");
    return;
  }
  // These candidates were also sent one by one from onLocalCandidate, so the viewer can receive
  // the same one twice.
  std::string out = appendCandidates(local, snapshotCands());
  send(Json{{"t", "p2p.answer"}, {"sdp", out}, {"id", laneID}});
  logf("P2P: 通道 {} 已回送 answer（自带 {} 条候选，trickle 继续）", lane(), countCandidateLines(out));
}

// Adds the candidate at once when the connection has its remote description, and otherwise queues
// it for onOffer. It is noted for prediction in both cases.
void p2pLink::onICE(const rtc::IceCandidate& c) {
  std::lock_guard<std::mutex> neg(negLock);
  int n = ++remoteCand;
  if (n <= 3) logf("P2P: 收到控制端候选 #{} {}", n, quoteText(c.candidate, 90));
  noteRemoteCand(c);
  auto conn = currentPc();
  if (conn && conn->hasRemoteDescription()) {
    if (auto e = conn->addRemoteCandidate(c); !e) logf("P2P: AddICECandidate 失败: {}", e.error().message);
    tryPredict();
    return;
  }
  // A full queue gives up its oldest entry: the 257th candidate pushes out the first.
  if (iceQueue.size() >= kIceQueueMax) iceQueue.pop_front();
  iceQueue.push_back(c);
}

// ---- sending ----

namespace {

// 0xFE, message id, index, count; big-endian (the layout of common/fragment.h).
std::array<std::uint8_t, kFragmentHead> fragmentHead(std::uint32_t id, std::uint16_t index,
                                                     std::uint16_t count) {
  // Example: id 0x01020304, index 1, count 3 gives FE 01 02 03 04 00 01 00 03.
  return {0xFE,
          std::uint8_t(id >> 24), std::uint8_t(id >> 16), std::uint8_t(id >> 8), std::uint8_t(id),
          std::uint8_t(index >> 8), std::uint8_t(index),
          std::uint8_t(count >> 8), std::uint8_t(count)};
}

}  // namespace

// One good report ends the episode. A bad one starts it or continues it, and `congested` is set
// only after the episode has lasted kCongestAfterMs.
void p2pLink::noteCongestion(bool on) {
  if (!on) {
    congSince = 0;
    congested = false;
    return;
  }
  std::int64_t t = now();
  std::int64_t zero = 0;
  // Writes only when the value is 0, so repeated bad reports keep the time of the first.
  congSince.compare_exchange_strong(zero, t);
  if (t - congSince.load() >= kCongestAfterMs) congested = true;
}

// sendBinaryKey clears the flag only on a later good send, so a link that has stopped sending
// would stay congested without this expiry. The age counts from the start of the episode, not from
// the last bad report.
bool p2pLink::IsCongested() {
  if (congested.load()) {
    std::int64_t since = congSince.load();
    if (since > 0 && now() - since > kCongestExpireMs) {
      congested = false;
      congSince = 0;
    }
  }
  return congested.load();
}

// True means the channel took the whole message. False means it was dropped or failed; a drop over
// the queue limit leaves `ready` set, while a send error goes through fail().
bool p2pLink::sendBinaryKey(ByteView msg, bool key) {
  if (!ready.load()) return false;
  auto ch = mediaChan();
  if (!ch) return false;
  std::uint64_t queued = ch->bufferedAmount();
  std::uint64_t limit = bufferedLimit(qBudget.load(), key);
  if (queued > limit) {
    noteCongestion(true);
    std::int64_t t = now();
    std::int64_t last = dropLogAt.load();
    // At most one log line a second; the exchange lets one of several concurrent senders write it.
    if (t - last >= 1000 && dropLogAt.compare_exchange_strong(last, t))
      logf("P2P: 发送缓冲积压 {}KB（上限 {}KB），丢弃本帧压低延迟", queued / 1024, limit / 1024);
    return false;
  }
  if (msg.size() <= kFragmentThreshold) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto e = ch->sendBinary(msg); !e) {
      logf("P2P: 发送视频帧失败: {}", e.error().message);
      fail("send_failed");
      return false;
    }
    std::int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
    std::int32_t rtt = rttMs.load();
    std::int64_t threshold = blockThresholdMs(rtt);
    // A quick send still counts as congested when the queue read before it was above
    // kCongestedBuffered.
    if (took <= threshold) {
      noteCongestion(queued > kCongestedBuffered);
      return true;
    }
    // The frame did go out, so the result is true, but a call that blocked this long marks the
    // link as congested.
    noteCongestion(true);
    std::int64_t t = now();
    std::int64_t last = congDiagAt.load();
    if (t - last > 5000 && congDiagAt.compare_exchange_strong(last, t))
      logf("P2P: Send 阻塞 {}ms（门槛 {}ms，rtt={}ms）queued={}KB → 记为拥塞", took, threshold, rtt,
           queued / 1024);
    return true;
  }
  // Fragmented messages are not timed: past the queue check they neither start nor end a
  // congestion episode.
  std::uint32_t id = ++fragID;
  // Rounds up: two full slices and one more byte make 3 fragments. The count has to fit the 16
  // bits it gets in the head.
  std::size_t count = (msg.size() + kFragmentSlice - 1) / kFragmentSlice;
  if (count > 65535) return false;
  // Each fragment is its 9-byte head and a view of the slice, gathered by the
  // channel into the stack's own buffer: no copy of the whole message.
  for (std::size_t i = 0; i < count; ++i) {
    auto head = fragmentHead(id, std::uint16_t(i), std::uint16_t(count));
    std::size_t at = i * kFragmentSlice;
    ByteView slice = msg.subspan(at, std::min(kFragmentSlice, msg.size() - at));
    // On an error the fragments already sent are not taken back, so the receiver is left with an
    // incomplete message.
    if (auto e = ch->sendBinaryParts(head, slice); !e) {
      logf("P2P: 发送分片失败: {}", e.error().message);
      fail("send_failed");
      return false;
    }
  }
  return true;
}

bool p2pLink::sendText(std::string_view text) {
  if (!ready.load()) return false;
  std::shared_ptr<rtc::DataChannel> ch;
  {
    std::lock_guard<std::mutex> l(mu);
    // Text goes over the media channel until a control channel has arrived.
    ch = cc ? cc : dc;
  }
  if (!ch) return false;
  if (!ch->sendText(text)) {
    // Fails the whole link, so media falls back as well.
    fail("send_text_failed");
    return false;
  }
  return true;
}

// Ignores the queue limit and sends in one piece. A failure is only logged and `ready` stays as it
// is.
bool p2pLink::sendProbe(ByteView msg) {
  if (!ready.load()) return false;
  auto ch = mediaChan();
  if (!ch) return false;
  if (auto e = ch->sendBinary(msg); !e) {
    logf("P2P: 测速发送失败: {}", e.error().message);
    return false;
  }
  return true;
}

// 0 also stands for a link that is not ready, so it does not prove an empty queue on an open
// channel.
std::uint64_t p2pLink::Buffered() {
  if (!ready.load()) return 0;
  auto ch = mediaChan();
  return ch ? ch->bufferedAmount() : 0;
}

// Final and repeatable: once `done` is closed, start() refuses, a waiting onOffer gives up and the
// second prediction wave is skipped. `ready` is cleared before the connection closes, so the
// resulting events report no fallback.
void p2pLink::close() {
  std::lock_guard<std::mutex> l(mu);
  ready = false;
  if (!done.closed()) done.close();
  if (pc) {
    pc->close();
    pc.reset();
  }
  dc.reset();
  cc.reset();
  ac.reset();
}

// ---- port prediction ----

void p2pLink::noteRemoteCand(const rtc::IceCandidate& c) {
  std::string_view text = c.candidate;
  if (text.rfind("candidate:", 0) == 0) text.remove_prefix(10);
  auto parts = parseCandLine(text);
  if (!parts) return;
  {
    std::lock_guard<std::mutex> l(predMu);
    bool seen = false;
    // The address is not compared: the same port and type from two addresses is kept once, while
    // port 40000 as host and as srflx is kept twice.
    for (const auto& p : predCands)
      if (p.port == parts->port && p.typ == parts->typ) seen = true;
    if (!seen && predCands.size() < kIceQueueMax) predCands.push_back(*parts);
  }
  tryPredict();
}

// The caller must hold `negLock`, because `remoteSdp` is read here. Too little data just returns
// with `predDone` unset, so the next candidate tries again.
void p2pLink::tryPredict() {
  std::vector<candParts> copy;
  {
    std::lock_guard<std::mutex> l(predMu);
    if (predDone || predCands.empty()) return;
    copy = predCands;
  }
  auto conn = currentPc();
  if (!conn || !conn->hasRemoteDescription()) return;
  predictPlan plan =
      planFromCands(copy, attrValue(remoteSdp, "a=ice-ufrag:"), attrValue(remoteSdp, "a=mid:"));
  if (plan.pubIP.empty() || plan.anchors.empty()) return;
  {
    std::lock_guard<std::mutex> l(predMu);
    // Checked again because the lock was released while the plan was made.
    if (predDone) return;
    predDone = true;
  }
  runPredict(conn, plan);
}

namespace {

int injectWave(rtc::PeerConnection& conn, const predictPlan& plan, int spread,
               std::set<int>& injected) {
  predictBatch batch = buildPredictCands(plan, spread, injected);
  // Ports the stack refuses are recorded too, so the next wave does not retry them; the result
  // counts only accepted candidates.
  injected.insert(batch.ports.begin(), batch.ports.end());
  int n = 0;
  for (const auto& c : batch.cands)
    if (conn.addRemoteCandidate(c)) ++n;
  return n;
}

}  // namespace

void p2pLink::runPredict(const std::shared_ptr<rtc::PeerConnection>& conn, const predictPlan& plan) {
  if (!conn) return;
  auto injected = std::make_shared<std::set<int>>();
  int first = injectWave(*conn, plan, kPredictSpread1, *injected);
  logf("P2P: 端口预测 W1 注入 {} 条（出口 {} 锚点 {} ufrag={}）", first, plan.pubIP,
       formatPorts(plan.anchors), plan.ufrag);
  // If the connection took none of the first wave, no second one is scheduled.
  if (first == 0) return;
  auto lanes = a.lock();
  if (!lanes) return;
  std::weak_ptr<p2pLink> self = weak_from_this();
  // Weak, so the pending timer does not keep alive a connection that start() or close() has
  // dropped.
  std::weak_ptr<rtc::PeerConnection> weakPc = conn;
  lanes->timers().after(kPredictWave2DelayMs, [self, weakPc, plan, injected, first] {
    auto l = self.lock();
    auto c = weakPc.lock();
    if (!l || !c || l->ready.load() || l->done.closed()) return;
    // `injected` still holds the ports of the first wave, so only new ones are added.
    int second = injectWave(*c, plan, kPredictSpread2, *injected);
    if (second > 0)
      logf("P2P: 端口预测 W2 补注入 {} 条（本轮到目前 {} 条）", second, first + second);
  });
}

}  // namespace omb::host
