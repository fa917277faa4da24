/*
 * Runs one viewer session from dial to teardown. Connect starts a thread that finds the host,
 * dials the WebSocket, joins by code and reads signalling; the join reply leads to a peer offer,
 * and a timer asks for the relay if no direct link comes up. Text from either transport goes
 * through onSignal, and binary data goes to the decoder. state_ only rises: 1 WebSocket up, 2 peer
 * connected, 3 live, 4 closed. Close wakes the waiting threads and leaves the slow shutdown to
 * teardown.
 */
#include "viewer/session/session.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "common/turn_server.h"
#include "common/text.h"
#include "viewer/decode/h264_decoder.h"
#include "viewer/discover/discover.h"
#include "viewer/session/ws_conn.h"
#include "viewer/session/ws_url.h"

namespace omb::viewer {
namespace {

std::string encode(const Json& obj) { return encodeJSON(obj).value_or(std::string()); }

// Tells a real number from a missing key or another type, so handlers can keep the earlier value
// instead of taking a default.
bool isNumber(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number();
}

}  // namespace

// A session must be owned by a shared_ptr, because spawn calls shared_from_this. That does not
// work inside the constructor either, so the first thread starts in Connect.
std::shared_ptr<Session> Session::create(std::string code, SessionSettings settings,
                                         SessionEvents events, FrameDecoder* decoder) {
  return std::shared_ptr<Session>(
      new Session(std::move(code), std::move(settings), std::move(events), decoder));
}

Session::Session(std::string code, SessionSettings settings, SessionEvents events,
                 FrameDecoder* decoder)
    : code_(std::move(code)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      decoder_(decoder) {
  // Decoding runs on this session's own threads or on peer callbacks that
  // hold the session, so `this` outlives every call.
  origin_.noteFrameTS = [this](std::int64_t ts) { noteFrameTS(ts); };
  // A side that is zero or negative keeps its last value: 1920 by 0 updates only the width.
  origin_.screenSize = [this](int w, int h) {
    if (w > 0) scrW_ = w;
    if (h > 0) scrH_ = h;
  };
  origin_.requestKey = [this] { requestKey(); };
  origin_.sendRaw = [this](std::string text) { sendRaw(text); };
}

// Thread functions hold a reference to the session, so when this runs they have finished with it
// and a join waits only for the thread to exit. A thread cannot join itself, hence the detach.
Session::~Session() {
  std::lock_guard lk(threadsMu_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // The last reference may drop on one of our own threads.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::int64_t Session::now() const { return (settings_.clock ? *settings_.clock : systemClock()).nowMs(); }

// The captured `self` keeps the raw `this` inside `fn` valid until the thread ends. An exception
// leaving a thread function would terminate the process, so standard exceptions are logged here
// instead.
void Session::spawn(std::function<void()> fn) {
  auto self = shared_from_this();
  std::lock_guard lk(threadsMu_);
  threads_.emplace_back([self, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("会话任务异常: {}", e.what());
    }
  });
}

// True when the full time has passed, false as soon as the session closes, so it can serve
// directly as a loop condition.
bool Session::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lk(doneMu_);
  return !doneCv_.wait_for(lk, d, [this] { return done_.load(); });
}

// The copy keeps the socket alive for the caller even if Close takes ws_ away meanwhile. Null
// before run() stores it and after Close.
std::shared_ptr<WsConn> Session::wsConn() {
  std::lock_guard lk(mu_);
  return ws_;
}

std::shared_ptr<OfferPeer> Session::peer() {
  std::lock_guard lk(mu_);
  return pc_;
}

void Session::Connect() {
  spawn([this] { run(); });
}

// Needs a thread of its own, since discovery, dialling and reading all block. A discovery hit
// replaces the configured address; without one the configured address is dialled.
void Session::run() {
  std::string addr = settings_.server;
  bool isAuto = autoServer(settings_.server);
  if (isAuto) {
    auto found = settings_.discover ? settings_.discover(code_, settings_.discoverTimeout)
                                    : discoverLAN(code_, settings_.discoverTimeout);
    if (found) {
      addr = "http://" + *found;
      if (events_.lanNote) events_.lanNote("局域网直连 " + *found);
      logf("局域网发现被控端：{}", *found);
    } else {
      logf("局域网未发现被控端，回退到 {}", settings_.server);
    }
  }
  std::string url = wsURL(addr);
  auto ws = std::make_shared<WsConn>();
  {
    std::lock_guard lk(mu_);
    // Close sets done_ before it takes mu_, so either this test sees it or Close finds ws_ and
    // shuts it. Testing outside the lock would leave a gap between the two.
    if (done_) return;
    ws_ = ws;  // lets Close abort the dial
  }
  std::string err = ws->dial(url, settings_.dialTimeout, settings_.tls);
  if (!err.empty()) {
    if (done_) return;  // closed while dialling: nothing to report
    if (events_.error)
      events_.error(isAuto ? "没找到被控端：请确认两台电脑在同一网络、被控端已打开。"
                             "跨网络需要在「设置」里填服务器地址"
                           : "无法连接服务器：" + err);
    logf("连接 {} 失败: {}", url, err);
    Close();
    return;
  }
  int zero = 0;
  // Only 0 becomes 1: a Close during the dial has already set 4, which must stay.
  state_.compare_exchange_strong(zero, 1);
  ws->setReadLimit(kReadLimit);
  spawn([this] { pingLoop(); });
  sendWS({{"t", "join"}, {"id", code_}});
  readLoop(ws);
}

// Handlers run on this thread, so while startP2P waits for gathering no further signalling is
// read.
void Session::readLoop(const std::shared_ptr<WsConn>& ws) {
  for (;;) {
    WsMessage m;
    std::string err = ws->read(m);
    if (!err.empty()) {
      // After Close a read error is the expected result of teardown closing the socket.
      if (done_) return;
      logf("信令断开: {}", err);
      Close();
      return;
    }
    if (m.text)
      onText(m.data);
    else
      onFrame(asBytes(m.data));
  }
}

// Called from the WebSocket thread and from peer callbacks, hence the lock around the drop
// counter. Only a non-zero result from drop() is logged, as a count rather than a line per
// message.
void Session::onText(std::string_view text) {
  if (auto obj = parseObject(text)) {
    onSignal(*obj);
    return;
  }
  std::lock_guard lk(badTextMu_);
  if (auto n = badTexts_.drop((settings_.clock ? *settings_.clock : systemClock()).monoMs()))
    logf("被控端消息无法解析（过大、嵌套过深或格式错误），已丢弃 {} 条", n);
}

// Serves the signalling server and the host alike, since onText feeds it from both links. A type
// that matches no branch is ignored.
void Session::onSignal(const Json& m) {
  std::string t = msgType(m);
  if (t.empty()) return;
  if (t == "join.ok") {
    std::string name = strField(m, "name"), version = strField(m, "version");
    logf("已找到被控端 {}（v{}），开始打洞", name, version);
    if (events_.hostName) events_.hostName(name);
    IceServers servers{settings_.stunServers, {}};
    if (auto turn = turnFromMessage(m)) {
      logf("信令服务器提供 TURN 中继 {}", quoteText(turn->url, 128));
      servers.turn.push_back(std::move(*turn));
    }
    startP2P(std::move(servers));
  } else if (t == "join.err") {
    if (events_.error) events_.error(strField(m, "msg"));
    Close();
  } else if (t == "kicked" || t == "host.lost") {
    if (events_.error) events_.error("对方已断开连接");
    Close();
  } else if (t == "p2p.answer") {
    std::string sdp = strField(m, "sdp");
    auto pc = peer();
    if (sdp.empty() || !pc) return;
    if (auto e = pc->setRemoteAnswer(sdp); !e.empty()) {
      logf("设置远端 SDP 失败: {}", e);
      return;
    }
    // Candidates that came before the answer were parked in pendCnd_. Swapping them out empties
    // the queue and lets them be added, in arrival order, without holding candMu_.
    std::vector<Json> queued;
    {
      std::lock_guard lk(candMu_);
      queued.swap(pendCnd_);
    }
    for (auto& c : queued) pc->addRemoteCandidate(c);
  } else if (t == "p2p.ice") {
    auto it = m.find("candidate");
    if (it == m.end() || !it->is_object()) return;
    auto pc = peer();
    if (!pc || !pc->hasRemoteDescription()) {
      std::lock_guard lk(candMu_);
      // Beyond the cap further candidates are dropped, so the queue stays bounded if no answer
      // comes.
      if (pendCnd_.size() < kMaxPendingCandidates) pendCnd_.push_back(*it);
      return;
    }
    if (auto e = pc->addRemoteCandidate(*it); !e.empty()) logf("加入对端候选失败: {}", e);
  } else if (t == "p2p.ready") {
    // Also keeps relayTimer from asking for the relay when its time is up.
    direct_ = true;
    if (events_.direct) events_.direct(true);
  } else if (t == "p2p.fallback") {
    direct_ = false;
  } else if (t == "relay.on") {
    // Must be set before goLive: sendRaw uses the WebSocket only in relay mode, and with no peer
    // channel open the capability messages would otherwise be lost.
    relayMode_ = true;
    logLine("已切换为服务器中转（P2P 未连通）");
    if (events_.relay) events_.relay(true);
    if (events_.direct) events_.direct(false);
    // The relay carries the picture and the input from here: the remote view
    // comes up as it would on the media channel.
    goLive(false);
  } else if (t == "relay.off") {
    relayMode_ = false;
  } else if (t == "pong") {
    if (isNumber(m, "ts") && lastPing_.load() != 0) {
      // The host returns the ping's own timestamp, so both times come from this machine's clock. A
      // ping stamped 1000 and answered at 1045 gives 45 ms; a clock set back gives a negative
      // value, which is ignored.
      std::int64_t rtt = now() - numInt(m, "ts");
      if (rtt >= 0 && rtt < 10000) rttMs_ = int(rtt);
    }
  } else if (t == "stat") {
    if (events_.stat) events_.stat(m);
  } else if (t == "input.ack") {
    if (isNumber(m, "it") && numDouble(m, "it") > 0) {
      std::int64_t lat = now() - numInt(m, "it");
      if (lat >= 0 && lat < 5000) inputMs_ = int(lat);
    }
    if (isNumber(m, "cx")) {
      double cx = numDouble(m, "cx");
      double cy = isNumber(m, "cy") ? numDouble(m, "cy") : 0;
      // One negative coordinate is enough to report the fixed pair (-1, -1); a missing cy counts
      // as 0.
      if (cx < 0 || cy < 0) {
        if (events_.cursor) events_.cursor(-1, -1);
      } else {
        if (events_.cursor) events_.cursor(cx, cy);
        std::int64_t n = now();
        if (n - debugAckAt_.load() >= 1000) {
          debugAckAt_ = n;
          logf("input.ack：注入完成 远端光标=({:.0f},{:.0f})", cx, cy);
        }
      }
    }
  } else if (t == "agent.screen") {
    // Capped before the cast to int: a width of 5000000000 becomes 1073741824 instead of being cut
    // to its low bits.
    if (isNumber(m, "w") && numInt(m, "w") > 0) scrW_ = int(std::min<std::int64_t>(numInt(m, "w"), 1 << 30));
    if (isNumber(m, "h") && numInt(m, "h") > 0) scrH_ = int(std::min<std::int64_t>(numInt(m, "h"), 1 << 30));
  } else if (t == "video.mode") {
    if (decoder_) decoder_->onVideoMode(strField(m, "codec"));
    if (events_.repaint) events_.repaint();
  } else if (t == "toast" || t == "session.uipi" || t == "session.locked" ||
             t == "session.paused" || t == "session.resumed" || t == "auth.need" ||
             t == "auth.ok" || t == "auth.fail") {
    if (events_.notice) events_.notice(m);
  } else if (t == "fs.err" || t == "fs.items" || t == "file.begin" || t == "file.end" ||
             t == "file.err" || t == "file.saved" || t == "file.list" || t == "clip.set" ||
             t == "clip.done" || t == "clip.files" || t == "clip.image") {
    if (events_.fileMsg) events_.fileMsg(m);
  }
}

// The callbacks hold weak references because the session owns the peer and the peer owns the
// callbacks; strong ones would form a cycle and neither would be freed.
void Session::startP2P(IceServers servers) {
  std::weak_ptr<Session> weak = weak_from_this();
  PeerEvents ev;
  ev.onCandidate = [weak](Json c) {
    auto s = weak.lock();
    if (!s || strField(c, "candidate").empty()) return;
    s->sendWS({{"t", "p2p.ice"}, {"candidate", std::move(c)}, {"id", "0"}});
  };
  ev.onGatheringDone = [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->gatherMu_);
      s->gathered_ = true;
      s->gatherCv_.notify_all();
    }
  };
  ev.onState = [weak](std::string st) {
    auto s = weak.lock();
    if (!s) return;
    logf("P2P 状态: {}", st);
    if (st == "connected") {
      // A failed exchange reloads cur, so the loop retries from 0 or 1 and ends once the state is
      // 2 or more.
      int cur = s->state_.load();
      // Never moves back from "media open" or "closed".
      while (cur < 2 && !s->state_.compare_exchange_weak(cur, 2)) {
      }
    } else if (st == "failed" || st == "closed") {
      s->direct_ = false;
    }
  };
  ev.onMediaOpen = [weak] {
    if (auto s = weak.lock()) s->onMediaOpen();
  };
  ev.onText = [weak](std::string text) {
    if (auto s = weak.lock()) s->onText(text);
  };
  ev.onBinary = [weak](Bytes data) {
    if (auto s = weak.lock()) s->onFrame(data);
  };
  ev.onAudio = [weak](Bytes data) {
    auto s = weak.lock();
    if (s && !s->done_ && s->events_.audio) s->events_.audio(std::move(data));
  };

  std::string err = "WebRTC unavailable";
  std::shared_ptr<OfferPeer> pc;
  if (settings_.peerFactory) pc = settings_.peerFactory(servers, std::move(ev), err);
  if (!pc) {
    logf("创建 PeerConnection 失败: {}", err);
    // With no peer there is nothing to wait for, so the relay is requested at once rather than by
    // the timer.
    tryRelay();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // Same pairing with Close as in run(). Here the peer was never stored in pc_, so Close cannot
    // reach it and it has to be closed on the spot.
    if (done_) {
      pc->close();
      return;
    }
    pc_ = pc;
  }
  // Channels come before the offer, because the offer describes data channels only if one exists
  // when it is made. A failure is only logged; control text, for one, can use the media channel.
  if (auto e = pc->createMediaChannel(); !e.empty()) logf("创建媒体通道失败: {}", e);
  if (auto e = pc->createControlChannel(); !e.empty()) logf("创建控制通道失败: {}", e);
  if (auto e = pc->createAudioChannel(); !e.empty()) logf("创建声音通道失败: {}", e);
  if (auto e = pc->createOffer(); !e.empty()) {
    logf("创建 offer 失败: {}", e);
    return;
  }
  {
    // Waiting lets the description include the candidates gathered so far. When offerWait runs out
    // the offer goes anyway, and later candidates follow as p2p.ice messages. Close also ends the
    // wait.
    std::unique_lock lk(gatherMu_);
    gatherCv_.wait_for(lk, settings_.offerWait, [this] { return gathered_ || done_.load(); });
  }
  std::string sdp = pc->localDescription();
  if (sdp.empty() || done_) return;
  sendWS({{"t", "p2p.offer"}, {"sdp", sdp}, {"id", "0"}});
  logLine("已发送 offer");
  // On its own thread, because this one has to return to the read loop to receive the answer.
  spawn([this] { relayTimer(); });
}

void Session::relayTimer() {
  if (!sleepFor(settings_.relayAfter)) return;
  // State 3 means live and 4 closed; neither needs a relay request.
  if (state_.load() < 3 && !direct_.load()) tryRelay();
}

// Only asks: relayMode_ changes when the server replies with relay.on.
void Session::tryRelay() {
  if (relayMode_.load()) return;
  logLine("P2P 15 秒未连通，请求服务器中转");
  sendWS({{"t", "relay.req"}});
}

void Session::onMediaOpen() {
  // In state 3 goLive would do nothing, so the move from relay to direct link is handled here; the
  // exchange makes sure it is announced once.
  if (state_.load() == 3 && relayMode_.load() && !direct_.exchange(true)) {
    // Live through the relay already: the link takes over the media.
    logLine("媒体通道已打开，改走直连");
    if (events_.direct) events_.direct(true);
    return;
  }
  goLive(true);
}

// The relay.on handler and the media channel's opening can arrive on different threads. The
// compare-exchange lets one of them through, and that one announces the session and sends the
// capabilities.
void Session::goLive(bool direct) {
  int cur = state_.load();
  do {
    if (cur > 2) return;  // once per session, and never after Close
  } while (!state_.compare_exchange_weak(cur, 3));
  direct_ = direct;
  logLine(direct ? "媒体通道已打开，开始接收画面" : "经服务器中转，开始接收画面");
  if (events_.live) events_.live();
  // Without a canH264 setting, a non-empty ffmpeg path decides: found gives "h264", not found
  // "jpeg".
  bool h264 = settings_.canH264 ? settings_.canH264() : !ffmpegPath().empty();
  sendRaw(encode({{"t", "video.cap"}, {"codec", h264 ? "h264" : "jpeg"}}));
  sendRaw(encode({{"t", "ctrl"},
                  {"fps", 30},
                  {"scale", 100},
                  {"quality", 75},
                  {"pref", "balanced"},
                  {"png", true}}));
  sendRaw(encode({{"t", "prio"}, {"on", true}}));
}

void Session::pingLoop() {
  int tick = 0;
  while (sleepFor(settings_.pingEvery)) {
    std::int64_t ts = now();
    // Stored before the ping is sent, since the pong handler ignores replies while this is still
    // 0.
    lastPing_ = ts;
    sendRaw(encode({{"t", "ping"}, {"ts", ts}}));
    sendRaw(encode({{"t", "fb"}, {"lag", lagMs_.load()}, {"rtt", rttMs_.load()}}));
    if (events_.tickStats) events_.tickStats();
    // Every fifth round: a pingEvery of 2 s would give one log line in 10 s.
    if (++tick % 5 == 0) {
      auto [fps, kbps] = events_.rates ? events_.rates() : std::pair<double, double>{0, 0};
      logf("链路：rtt={}ms lag={}ms 输入={}ms fps={:.0f} {:.0f}kbps 直连={} 中转={}",
           rttMs_.load(), lagMs_.load(), inputMs_.load(), fps, kbps, direct_.load(),
           relayMode_.load());
    }
  }
}

// Sends at most one refresh per 1500 ms. With the last one at 10000, a call at 11499 is dropped
// and one at 11500 goes out; if two threads get that far together, the exchange lets only one
// send.
void Session::requestKey() {
  std::int64_t n = now();
  std::int64_t last = lastKeyReq_.load();
  if (n - last < 1500) return;
  if (!lastKeyReq_.compare_exchange_strong(last, n)) return;  // another thread asked
  sendRaw(R"({"t":"refresh"})");
}

// The host's clock may differ from ours, so the smallest difference seen serves as the zero point
// and lag is the excess over it. A frame stamped 1000 and handled at 6000 sets the base to 5000,
// lag 0; one stamped 2000 and handled at 7080 has 5080, lag 80. A base of 0 counts as not yet set.
void Session::noteFrameTS(std::int64_t ts) {
  if (ts < 1) return;
  std::int64_t d = now() - ts;
  std::int64_t base = lagBase_.load();
  while ((base == 0 || d < base) && !lagBase_.compare_exchange_weak(base, d)) {
  }
  base = lagBase_.load();
  lagMs_ = int(std::clamp<std::int64_t>(d - base, 0, 60000));
}

void Session::onFrame(ByteView data) {
  if (data.size() < 2) return;
  // Counts bytes as they arrive. onFrag passes the joined message straight to the decoder, so its
  // parts are not counted twice.
  bytes_ += data.size();
  if (data[0] == 0xFE) {
    onFrag(data);
    return;
  }
  if (decoder_) decoder_->handleFrame(data, &origin_);
}

void Session::onFrag(ByteView data) {
  // No whole message may exceed the WebSocket read limit: a part whose size
  // times the part count goes beyond it cannot belong to an honest message,
  // and accepting it would let nine pending messages hold gigabytes.
  auto f = parseFragment(data);
  if (!f || std::size_t(f->count) * f->payload.size() > kReadLimit) return;
  std::optional<Bytes> whole;
  {
    // Parts may arrive from the relay and the peer at once. The lock covers only the joining, so a
    // slow decode does not hold up the other thread.
    std::lock_guard lk(fragMu_);
    whole = frags_.add(data);
  }
  if (whole && decoder_) decoder_->handleFrame(*whole, &origin_);
}

std::size_t Session::pendingCandidates() {
  std::lock_guard lk(candMu_);
  return pendCnd_.size();
}

// ---- sending ----

bool Session::wsWrite(bool text, ByteView data) {
  auto ws = wsConn();
  if (!ws) return false;
  // Held for the whole write so that messages from different threads do not mix; a short text may
  // therefore wait for a long binary write.
  std::lock_guard lk(wmu_);
  return ws->write(text, data, text ? settings_.textDeadline : settings_.binaryDeadline).empty();
}

bool Session::sendWS(const Json& obj) {
  auto text = encodeJSON(obj);
  if (!text) return false;
  return wsWrite(true, asBytes(*text));
}

bool Session::sendWSRaw(std::string_view text) { return wsWrite(true, asBytes(text)); }

bool Session::sendWSBinary(ByteView data) { return wsWrite(false, data); }

// Tries the control channel, then the media channel, then the relay. With none of them available
// the text is dropped without notice, so this suits messages that are repeated or can be lost.
void Session::sendRaw(std::string_view text) {
  if (auto pc = peer()) {
    // The control channel may open after the media channel; until then the
    // media channel carries control text rather than losing it.
    bool control = pc->hasControl() && pc->controlOpen();
    bool open = control || pc->mediaOpen();
    if (open && pc->sendText(control, text).empty()) return;
  }
  if (relayMode_.load()) sendWSRaw(text);
}

bool Session::sendMediaText(const Json& obj) {
  auto text = encodeJSON(obj);
  if (!text) return false;
  return sendMediaBinaryText(*text);
}

// Passes over the control channel, which may lose or reorder messages, for the ordered, reliable
// media channel. False means neither that nor the relay took the text.
bool Session::sendMediaBinaryText(std::string_view text) {
  auto pc = peer();
  if (pc && pc->mediaOpen() && pc->sendText(false, text).empty()) return true;
  if (relayMode_.load()) return sendWSRaw(text);
  return false;
}

// May block the caller while the media channel drains; Close cuts the wait short. The relay path
// has no such wait, only the write's own deadline.
bool Session::sendMediaBinary(ByteView data) {
  auto pc = peer();
  if (pc && pc->mediaOpen()) {
    // Back-pressure so uploads do not flood the media channel; after 20 s
    // send anyway.
    for (int i = 0; i < 2000 && pc->mediaBuffered() > kMediaHighWater && !done_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pc->sendMediaBinary(data).empty()) return true;
  }
  if (relayMode_.load()) return sendWSBinary(data);
  return false;
}

// ---- closing ----

void Session::Close() {
  std::call_once(closeOnce_, [this] {
    state_ = 4;
    {
      // Setting done_ under the lock keeps a thread in sleepFor from testing it just before the
      // change and then sleeping through the notification.
      std::lock_guard lk(doneMu_);
      done_ = true;
    }
    doneCv_.notify_all();
    {
      // The wait for gathering also tests done_, but under gatherMu_, so that lock is taken here
      // for the same reason.
      std::lock_guard lk(gatherMu_);
      gatherCv_.notify_all();
    }
    std::shared_ptr<WsConn> ws;
    std::shared_ptr<OfferPeer> pc;
    {
      // From here wsConn() and peer() return null, so new sends give up at once while the local
      // copies go to teardown.
      std::lock_guard lk(mu_);
      ws = std::move(ws_);
      pc = std::move(pc_);
    }
    // The "leave" write may wait behind a long binary write: never on the
    // caller's (possibly the window's) thread.
    if (auto self = weak_from_this().lock()) {
      std::lock_guard lk(threadsMu_);
      threads_.emplace_back([self, ws, pc] { self->teardown(ws, pc); });
    } else {
      // No shared owner is left for a thread to hold on to, so the shutdown runs on the caller's
      // thread.
      teardown(ws, pc);
    }
  });
}

// The leave message goes out before the socket closes, and closing it ends the read loop. The
// closed event comes last, after both links have been shut.
void Session::teardown(std::shared_ptr<WsConn> ws, std::shared_ptr<OfferPeer> pc) {
  if (ws) {
    {
      std::lock_guard lk(wmu_);
      ws->write(true, asBytes(R"({"t":"leave"})"), settings_.textDeadline);  // best effort
    }
    ws->close();
  }
  if (pc) pc->close();
  if (events_.closed) events_.closed();
}

}  // namespace omb::viewer
