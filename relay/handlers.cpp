/*
 * Runs one coroutine per WebSocket connection, runAgent for a host and runViewer for a viewer,
 * each of which reads messages in a loop and passes them to the paired side. A pair is made by
 * join, either with a host in the local hub or, through CrossNode, with one on another node, and
 * from then on the viewer's handler holds exactly one of the two references. Binary messages are
 * relayed as they are, while a viewer's texts are first classified, because some are commands to
 * the relay. When a loop ends, the code after it tells the other side, balances the metrics and
 * closes the peer, so the exits from a loop must lead there.
 */
#include "relay/handlers.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "common/code.h"
#include "relay/cross_node.h"
#include "relay/service.h"

namespace omb::relay {

namespace {

// Makes an operation return its error code as a value instead of throwing, so a failed read leaves
// the loop normally and the clean-up after it runs.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Shared and constant; sendSessionStart copies it before adding credentials that belong to one
// session.
const Json& grantMessage() {
  static const Json grant = {
      {"t", "session.grant"},
      {"direct_only", true},
      {"perm", {{"max_fps", 60}, {"max_scale", 100}, {"max_quality", 100}, {"max_kbps", 0}, {"tier", "owner"}}},
  };
  return grant;
}

// An unlisted type falls through to relay.on, so a new fixed message needs its own comparison
// here.
const Msg& fixedMsg(std::string_view type) {
  // Built once; sending a shared buffer costs no allocation.
  static const Msg hostLost = encodeMsg({{"t", "host.lost"}});
  static const Msg sessionEnd = encodeMsg({{"t", "session.end"}});
  static const Msg relayOff = encodeMsg({{"t", "relay.off"}});
  static const Msg relayOn = encodeMsg({{"t", "relay.on"}});
  if (type == "host.lost") return hostLost;
  if (type == "session.end") return sessionEnd;
  if (type == "relay.off") return relayOff;
  return relayOn;
}

// A policy's formatter can suppress a line by returning an empty string.
void logIf(Service& svc, const std::string& line) {
  if (!line.empty()) svc.log(line);
}

// Applied before the stream moves into its Peer. A message above the read limit makes the read
// fail, which ends the connection, and with automatic fragmenting off each message goes out as a
// single frame.
void configure(Service& svc, WsStream& ws) {
  ws.read_message_max(svc.timing.maxMessage);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(65536);
}

// One message into a fresh buffer, which then belongs to whoever it is handed to.
struct ReadResult {
  boost::system::error_code ec;
  Msg msg;
  bool text = false;
};

// On failure msg stays null, so callers must test ec before touching it. The buffer is moved into
// the shared string, not copied, and got_text is asked only after a successful read, when it
// describes that message.
net::awaitable<ReadResult> readMessage(WsStream& ws) {
  std::string buf;
  auto db = net::dynamic_buffer(buf);
  auto [ec, n] = co_await ws.async_read(db, tuple_awaitable);
  ReadResult r;
  r.ec = ec;
  if (!ec) {
    r.text = ws.got_text();
    r.msg = std::make_shared<const std::string>(std::move(buf));
  }
  co_return r;
}

void replyJoinErr(Peer& viewer, std::string_view msg, bool notFound = false) {
  Json j = {{"t", "join.err"}, {"msg", msg}};
  if (notFound) j["notfound"] = true;
  viewer.sendJSON(j);
}

// The join procedure. `host` (or `remote`, for a host on another node) is the
// handler's reference.
net::awaitable<void> join(Service& svc, const std::shared_ptr<Peer>& self, std::shared_ptr<Peer>& host,
                          std::shared_ptr<RemoteEnd>& remote, const Msg& msg) {
  // runViewer doesn't reset either reference while its loop runs, so a connection pairs at most
  // once and a later join gets this answer.
  if (host || remote) {
    replyJoinErr(*self, "已经连接中");
    co_return;
  }
  std::string id;
  if (auto obj = parseObject(*msg)) id = strField(*obj, "id");  // non-string: empty
  // The trimmed view points into id itself, so it is copied to a new string before id is replaced.
  id = std::string(trimUnicodeSpace(id));
  if (!validCode(id)) {
    replyJoinErr(*self, "连接码格式不对（10 位字母数字）");
    co_return;
  }
  // Checked after the format but before any lookup: malformed codes don't get this far, and a
  // client over the limit learns nothing about whether a code exists.
  if (svc.policy.limitAttempts) {
    bool over = svc.cross ? co_await svc.cross->tooManyFails(self->strand(), self->addr())
                          : svc.hub.tooManyFails(self->addr());
    if (over) {
      replyJoinErr(*self, "尝试次数过多，请稍后再试");
      co_return;
    }
  }
  // The local hub is asked first, so the directory is involved only for codes that no host on this
  // node holds.
  auto h = svc.hub.find(id);
  if (!h && svc.cross) {
    auto ans = co_await svc.cross->join(self, id);
    if (!ans.end) {
      replyJoinErr(*self, ans.err, ans.notFound);
      co_return;
    }
    remote = std::move(ans.end);
    if (svc.policy.joinClearsBinary) self->setBinary(false);
    if (svc.policy.logs.paired) logIf(svc, svc.policy.logs.paired(self->addr(), ans.code, ans.name));
    co_return;
  }
  if (!h) {
    replyJoinErr(*self, "连接码不存在或对方已关闭程序", true);
    co_return;
  }
  // Finding and claiming are separate steps, so the host may close or be taken by another viewer
  // in between; the claim decides.
  bool hostClosed = false;
  if (!h->claimForViewer(self, &hostClosed)) {
    // A host whose clean-up has begun is gone, not busy.
    if (hostClosed)
      replyJoinErr(*self, "连接码不存在或对方已关闭程序", true);
    else
      replyJoinErr(*self, "该连接码正在被其他人使用");
    co_return;
  }
  // Undone by whichever clean-up actually ends the pair: the host's when it takes the viewer, or
  // the viewer's when endSession returns true.
  svc.metrics.pairs.fetch_add(1, std::memory_order_relaxed);
  host = h;
  self->setHost(h);
  if (svc.policy.joinClearsBinary) self->setBinary(false);
  if (svc.policy.logs.paired) logIf(svc, svc.policy.logs.paired(self->addr(), h->code(), h->name()));
  // Both ends get the same TURN credentials, dated now.
  const std::int64_t now = svc.clock.nowMs();
  // Queued before session.start goes to the host, so anything the host sends in reply to that
  // comes after join.ok.
  self->sendJSON(joinOkMessage(svc, h->code(), h->name(), h->version(), now));
  sendSessionStart(svc, *h, self->addr(), now);
}

}  // namespace

// The time and code come from the caller: giving sendSessionStart the same time for the same host
// is what makes both ends' credentials agree. Without TURN the field is absent, not empty.
Json joinOkMessage(Service& svc, std::string_view code, std::string_view name, std::string_view version,
                   std::int64_t nowMs) {
  Json ok = {{"t", "join.ok"}, {"id", code}, {"name", name}, {"version", version}};
  if (svc.turn.enabled()) ok["turn"] = turnJSON(svc.turn, nowMs, std::string(code));
  return ok;
}

// Needs only the viewer's address, not a local Peer. The start is queued before the grant that
// applies to it.
void sendSessionStart(Service& svc, Peer& host, std::string_view viewerAddr, std::int64_t nowMs) {
  Json grant = grantMessage();
  if (svc.turn.enabled()) grant["turn"] = turnJSON(svc.turn, nowMs, host.code());
  host.sendJSON({{"t", "session.start"}, {"binary", true}, {"viewer_ip", viewerAddr}});
  host.sendJSON(grant);
}

bool serverOnlyType(std::string_view t) {
  // Keep the count equal to the number of entries: a larger one would add empty elements, and
  // those match an empty type.
  static constexpr std::array<std::string_view, 12> kTypes = {
      "session.start", "session.grant", "session.end", "relay.on",   "relay.off", "relay.welcome",
      "kicked",        "agent.code.sync", "agent.update", "join.ok", "join.err",  "host.lost"};
  for (auto k : kTypes)
    if (k == t) return true;
  return false;
}

// Trims white space encoded as UTF-8 from both ends and returns a view into the caller's storage,
// so the result lives only as long as the input. Incomplete or unknown sequences count as ordinary
// text and stop the trimming.
std::string_view trimUnicodeSpace(std::string_view s) {
  // Length of a white-space character at the front (0 when none).
  auto front = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    unsigned char c = v[0];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+0085 and U+00A0, both encoded with the lead byte C2.
    if (v.size() >= 2 && c == 0xC2 && (std::uint8_t(v[1]) == 0x85 || std::uint8_t(v[1]) == 0xA0)) return 2;
    if (v.size() >= 3) {
      unsigned char c1 = v[1], c2 = v[2];
      if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                              // U+1680
      // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
      if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                              // U+205F
      if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                              // U+3000
    }
    return 0;
  };
  // Tries the last one, two and three bytes and accepts a length only if front() consumes exactly
  // that many. For a trailing E3 80 80, lengths 1 and 2 start on a continuation byte and give 0,
  // and length 3 matches. Without the equality, the two bytes of " x" would pass as a space.
  auto back = [&](std::string_view v) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= v.size(); ++n)
      if (front(v.substr(v.size() - n)) == n) return n;
    return 0;
  };
  while (std::size_t n = front(s)) s.remove_prefix(n);
  while (std::size_t n = back(s)) s.remove_suffix(n);
  return s;
}

std::string metricsBody(Service& svc) {
  // Stays unset on a node without a directory, which keeps that case distinct from the -1 reported
  // before the first round trip.
  std::optional<std::int64_t> rtt;
  if (svc.cross) rtt = svc.cross->roundTripUs();
  return metricsText(svc.metrics, svc.hub.hostCount(), rtt);
}

std::string healthBody(Service& svc) {
  Json j = {{"hosts", svc.hub.hostCount()}, {"ok", true}};
  if (svc.policy.healthEmbedded) j["embedded"] = true;
  return *encodeMsg(j) + "\n";
}

net::awaitable<void> runAgent(Service& svc, WsStream ws, Strand strand, Peer::Info info) {
  configure(svc, ws);
  auto self = std::make_shared<Peer>(svc, std::move(ws), strand, std::move(info));
  // The welcome is queued before the host can be found, so it always comes
  // before a session.start.
  self->sendJSON({{"t", "relay.welcome"}, {"code", self->code()}});
  // The new host already holds the code when the replaced one is told and closed; the old
  // connection's own handler then does its clean-up.
  if (auto old = svc.hub.registerPeer(self->code(), self)) {
    old->sendJSON({{"t", "kicked"}, {"reason", svc.policy.kickedReason}});
    old->close();
  }
  // The writer, and with it the welcome, waits until other nodes can find the host.
  if (svc.cross) co_await svc.cross->hostRegistered(self);
  if (svc.policy.logs.hostOnline)
    logIf(svc, svc.policy.logs.hostOnline(self->code(), self->name(), self->version(), self->addr()));
  self->start();

  for (;;) {
    auto r = co_await readMessage(self->ws());
    // A peer closed from elsewhere, such as a replaced host, stops here even if one more message
    // was read.
    if (r.ec || self->isClosed()) break;
    self->touchRead();
    // Looked up again for each message, because viewers come and go while this loop waits in a
    // read.
    auto v = self->viewer();
    if (!v) {
      if (svc.cross)
        if (auto remote = self->remoteViewer()) {
          svc.metrics.hostToViewerBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
          svc.cross->forward(remote, r.msg, r.text);
        }
      continue;  // nobody to deliver to
    }
    // Counted before the message is moved away; the size can't be read afterwards.
    svc.metrics.hostToViewerBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
    if (r.text)
      v->sendText(std::move(r.msg));
    else
      co_await writeBinary(v, std::move(r.msg));
  }

  // Host clean-up. The host is marked closed before its viewer is taken, so a
  // join racing with this clean-up either is taken here or sees a closed host.
  svc.hub.unregister(self->code(), self.get());
  if (svc.cross) svc.cross->hostUnregistered(*self);
  self->close();
  if (auto remote = self->takeRemoteViewer()) svc.cross->hostGone(remote);
  // Taking the viewer out of the host settles which side ends the pair, so the gauge drops once.
  if (auto v = self->takeViewer()) {
    svc.metrics.pairs.fetch_sub(1, std::memory_order_relaxed);
    v->sendText(fixedMsg("host.lost"));
    v->close();
  }
  if (svc.policy.logs.hostOffline) logIf(svc, svc.policy.logs.hostOffline(self->code()));
}

net::awaitable<void> runViewer(Service& svc, WsStream ws, Strand strand, std::string addr) {
  configure(svc, ws);
  Peer::Info info;
  info.addr = std::move(addr);
  auto self = std::make_shared<Peer>(svc, std::move(ws), strand, std::move(info));
  Json welcome = {{"t", "relay.welcome"}, {"role", "viewer"}};
  if (svc.policy.welcomeEmbedded) welcome["embedded"] = true;
  self->sendJSON(welcome);
  self->start();
  svc.metrics.viewers.fetch_add(1, std::memory_order_relaxed);

  std::shared_ptr<Peer> host;  // the handler's reference to the paired host
  std::shared_ptr<RemoteEnd> remote;  // or to the pair with a host on another node
  for (;;) {
    auto r = co_await readMessage(self->ws());
    if (r.ec || self->isClosed()) break;
    self->touchRead();
    if (!r.text) {
      if (host) {
        svc.metrics.viewerToHostBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
        // The next read waits for this write, so a viewer's binary messages are taken in no faster
        // than writeBinary completes.
        co_await writeBinary(host, std::move(r.msg));
      } else if (remote) {
        svc.metrics.viewerToHostBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
        svc.cross->forward(remote, r.msg, false);
      }
      continue;
    }
    auto kind = classifyText(*r.msg);
    if (!kind.object) continue;
    // A missing type becomes an empty string, but the checks below also test kind.type, so an
    // object without a type is no command and is passed on to the host.
    const std::string t = kind.type.value_or("");
    if (kind.type && r.msg->size() > maxTextBytes(t)) {
      // Refused before any full parse: a join needs a few hundred bytes.
      self->noteOversized(t);
      continue;
    }
    if (kind.type && t == "join") {
      // Awaited in the loop, so nothing more is read until the join is answered and two joins on
      // one connection can't overlap.
      co_await join(svc, self, host, remote, r.msg);
      continue;
    }
    // Takes the same way out as a broken connection, so the host sees the same ending.
    if (kind.type && t == "leave") break;
    if (kind.type && t == "relay.req") {
      if (!host && !remote) continue;
      // Remembered on the viewer so that the clean-up knows to send relay.off as well.
      self->setBinary(true);
      if (host)
        host->sendText(fixedMsg("relay.on"));
      else
        svc.cross->relayOn(remote);
      self->sendText(fixedMsg("relay.on"));
      if (svc.policy.logs.relayMode) logIf(svc, svc.policy.logs.relayMode(host ? host->code() : remote->code));
      continue;
    }
    // Placed ahead of both the local and the remote route, so neither kind of host receives such a
    // type from a viewer.
    if (kind.type && serverOnlyType(t)) continue;  // forged service message: dropped
    if (host) {
      svc.metrics.viewerToHostBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
      host->sendText(std::move(r.msg));
    } else if (remote) {
      svc.metrics.viewerToHostBytes.fetch_add(r.msg->size(), std::memory_order_relaxed);
      svc.cross->forward(remote, r.msg, true);
    }
  }

  // Viewer clean-up.
  bool wasBinary = self->binary();
  if (host) {
    bool ended = wasBinary ? host->endSession(self.get(), {fixedMsg("session.end"), fixedMsg("relay.off")})
                           : host->endSession(self.get(), {fixedMsg("session.end")});
    // A false result means this call ended nothing, as when the host's clean-up took the viewer
    // first and already lowered the count.
    if (ended) svc.metrics.pairs.fetch_sub(1, std::memory_order_relaxed);
    if (svc.policy.logs.viewerLeft) logIf(svc, svc.policy.logs.viewerLeft(host->code()));
  } else if (remote) {
    svc.cross->viewerGone(remote, wasBinary);
    if (svc.policy.logs.viewerLeft) logIf(svc, svc.policy.logs.viewerLeft(remote->code));
  }
  self->setHost(nullptr);
  self->close();
  svc.metrics.viewers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace omb::relay
