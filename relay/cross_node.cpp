/*
 * Pairs a viewer on one relay node with a host registered on another, through a directory that
 * maps codes to "node/serial" entries and carries envelopes between nodes. The viewer's node looks
 * up the code and publishes "join"; the host's node claims the host and answers "join.ok" or
 * "join.err". Frames then travel as "t" and "b" envelopes until one side sends "end" or "lost", or
 * the tick finds the other end gone. `claims_`, `joins_` and `pairs_` are guarded by `mu_`, which
 * is released before a peer or the directory is called. Directory callbacks wake waiting
 * coroutines through `Pending`.
 */
#include "relay/cross_node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "relay/handlers.h"
#include "relay/service.h"

namespace omb::relay {

namespace {

// Errors come back as values instead of exceptions, so a cancelled timer is just a wake-up.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// A value delivered from another thread to a task waiting on its strand.
template <class T>
struct Pending {
  explicit Pending(const Strand& s) : timer(s) {}
  // Guards `value` only, which is written from the delivering thread.
  std::mutex mu;
  std::optional<T> value;
  net::steady_timer timer;  // strand only
};

template <class T>
void deliver(const std::shared_ptr<Pending<T>>& p, T v) {
  {
    std::lock_guard lk(p->mu);
    // The first value wins; a later one, such as a publish failure after a reply, is ignored.
    if (p->value) return;
    p->value = std::move(v);
  }
  // The timer may be touched only on its strand, so the cancel is posted there. The captured `p`
  // keeps the timer alive until it runs.
  net::post(p->timer.get_executor(), [p] { p->timer.cancel(); });
}

// The value, or nothing once `limit` has passed.
template <class T>
net::awaitable<std::optional<T>> waitFor(std::shared_ptr<Pending<T>> p, Duration limit) {
  p->timer.expires_after(limit);
  for (;;) {
    {
      std::lock_guard lk(p->mu);
      if (p->value) co_return std::move(p->value);
    }
    // Reached only with no value stored, so this tells a real timeout from an early wake-up. A
    // value that arrives right at the limit is still returned by the check above.
    if (Clock::now() >= p->timer.expiry()) co_return std::nullopt;
    // The caller must be on the timer's strand. A value delivered after the check above then posts
    // its cancel behind this coroutine, which runs once the wait has begun, so the wake-up is not
    // lost.
    co_await p->timer.async_wait(tuple_awaitable);
  }
}

// "<node>/<serial>": the entry a node stores for one registration.
std::string_view entryNode(std::string_view entry) { return entry.substr(0, entry.find('/')); }

const Msg& hostLostMsg() {
  static const Msg m = encodeMsg({{"t", "host.lost"}});
  return m;
}

// The answer of the host's node, or the one `join` makes itself when its request was not received.
struct JoinReply {
  bool ok = false;
  std::string code{}, name{}, version{}, err{};
  bool notFound = false;
};

}  // namespace

// A join awaiting its answer. `end` is kept here so that "join.ok" can move it straight into
// `pairs_`.
struct CrossNode::PendingJoin {
  explicit PendingJoin(const Strand& s) : reply(std::make_shared<Pending<JoinReply>>(s)) {}
  std::shared_ptr<Pending<JoinReply>> reply;
  std::shared_ptr<RemoteEnd> end;
};

CrossNode::CrossNode(Service& svc, std::shared_ptr<Directory> dir) : svc_(svc), dir_(std::move(dir)) {}

// The directory gets weak references, so its callbacks do not keep this object alive. The object
// must already be owned by a shared_ptr, which is why this cannot happen in the constructor.
void CrossNode::start() {
  std::weak_ptr<CrossNode> weak = weak_from_this();
  dir_->start(
      [weak](std::string_view bytes) {
        if (auto self = weak.lock()) self->onEnvelope(bytes);
      },
      [weak](const std::string& key, const std::string& entry) {
        if (auto self = weak.lock()) self->onLeaseLost(key, entry);
      },
      [weak] {
        if (auto self = weak.lock()) self->onTick();
      });
}

void CrossNode::stop() {
  // Stopped before `mu_` is taken, because a callback still running may need `mu_` to finish.
  dir_->stop();
  std::lock_guard lk(mu_);
  pairs_.clear();
  joins_.clear();
  claims_.clear();
}

// An envelope is one line of JSON, a newline, then the raw payload. JSON escapes newlines inside
// strings, so the first one is the separator. "n" names the sender, which lets the receiver
// answer.
void CrossNode::send(const std::string& node, Json header, std::string_view payload) {
  header["n"] = dir_->nodeId();
  // Invalid UTF-8 in a field is replaced; the default handler would throw.
  std::string bytes = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  bytes += '\n';
  bytes.append(payload);
  dir_->publish(node, std::move(bytes), [](bool) {});
}

// Records the claim locally, then stores it in the directory. The wait is bounded, and
// registration goes on even if the directory has not answered by then.
net::awaitable<void> CrossNode::hostRegistered(const std::shared_ptr<Peer>& host) {
  std::string key = lowerASCII(host->code());
  // The serial tells two registrations of one code on the same node apart: a late kick for "A/7"
  // does not touch "A/8".
  std::string entry = dir_->nodeId() + "/" + std::to_string(nextId_.fetch_add(1));
  {
    std::lock_guard lk(mu_);
    claims_[key] = Claim{entry, host};
  }
  auto stored = std::make_shared<Pending<bool>>(host->strand());
  std::weak_ptr<CrossNode> weak = weak_from_this();
  dir_->claim(key, entry, [weak, key, stored](std::optional<std::string> previous) {
    // Comes before the lock on `weak`, so the waiting task wakes even if this object is gone.
    deliver(stored, true);
    auto self = weak.lock();
    if (!self || !previous) return;
    // If node A gets back "B/3", it asks B to kick exactly that entry. A previous entry of its own
    // needs no message.
    auto node = std::string(entryNode(*previous));
    // The same code on another node: that host is displaced.
    if (node != self->dir_->nodeId()) self->send(node, {{"k", "kick"}, {"key", key}, {"entry", *previous}});
  });
  co_await waitFor(stored, svc_.timing.crossNodeTimeout);
}

void CrossNode::hostUnregistered(const Peer& host) {
  std::string key = lowerASCII(host.code());
  std::string entry;
  {
    std::lock_guard lk(mu_);
    auto it = claims_.find(key);
    // Compares the peer itself, since a newer host may hold the same code and its claim must stay.
    if (it == claims_.end() || it->second.host.lock().get() != &host) return;  // displaced
    entry = std::move(it->second.entry);
    claims_.erase(it);
  }
  dir_->release(key, entry);
}

// Serves both a lost lease and a "kick" from another node. The entry must match, so a stale
// request cannot close a newer host. The claim is erased before the host is closed, so
// `hostUnregistered` finds none and does not release the lease.
void CrossNode::kickLocal(const std::string& key, const std::string& entry) {
  std::shared_ptr<Peer> host;
  {
    std::lock_guard lk(mu_);
    auto it = claims_.find(key);
    if (it == claims_.end() || it->second.entry != entry) return;
    host = it->second.host.lock();
    claims_.erase(it);
  }
  if (!host) return;
  host->sendJSON({{"t", "kicked"}, {"reason", svc_.policy.kickedReason}});
  host->close();
}

void CrossNode::onLeaseLost(const std::string& key, const std::string& entry) { kickLocal(key, entry); }

net::awaitable<bool> CrossNode::tooManyFails(const Strand& strand, const std::string& ip) {
  auto p = std::make_shared<Pending<std::int64_t>>(strand);
  auto window = std::chrono::duration_cast<std::chrono::milliseconds>(svc_.timing.attemptWindow);
  dir_->countAttempt(ip, window, [p](std::int64_t n) { deliver(p, n); });
  auto n = co_await waitFor(p, svc_.timing.crossNodeTimeout);
  // No answer in time or a negative count falls back to this node's own counter.
  if (!n || *n < 0) co_return svc_.hub.tooManyFails(ip);
  // The limit itself is still allowed: with a limit of 10, a count of 11 is the first refused.
  co_return *n > svc_.timing.attemptLimit;
}

// Removing the entry decides who ends a pairing: when several paths race, only the first gets a
// non-null end.
std::shared_ptr<RemoteEnd> CrossNode::takePair(const std::string& pair) {
  std::lock_guard lk(mu_);
  auto it = pairs_.find(pair);
  if (it == pairs_.end()) return nullptr;
  auto end = std::move(it->second);
  pairs_.erase(it);
  return end;
}

std::shared_ptr<RemoteEnd> CrossNode::findPair(const std::string& pair) {
  std::lock_guard lk(mu_);
  auto it = pairs_.find(pair);
  return it == pairs_.end() ? nullptr : it->second;
}

net::awaitable<CrossNode::JoinAnswer> CrossNode::join(const std::shared_ptr<Peer>& viewer, const std::string& code) {
  JoinAnswer ans;
  auto notFound = [&] {
    ans.err = "连接码不存在或对方已关闭程序";
    ans.notFound = true;
    return ans;
  };
  using Looked = std::pair<std::optional<std::string>, bool>;
  auto looked = std::make_shared<Pending<Looked>>(viewer->strand());
  dir_->lookup(lowerASCII(code), [looked](std::optional<std::string> v, bool failed) {
    deliver(looked, Looked{v, failed});
  });
  auto found = co_await waitFor(looked, svc_.timing.crossNodeTimeout);
  // No answer in time is treated like an unknown code.
  if (!found || !found->first) co_return notFound();
  std::string entry = *found->first;
  std::string node(entryNode(entry));
  if (node == dir_->nodeId() || node.empty()) co_return notFound();  // a lease left by a host gone from here

  auto end = std::make_shared<RemoteEnd>();
  // The node id keeps pair ids from different nodes apart, because the host's node files them in
  // one map. An example is "A-12".
  end->pair = dir_->nodeId() + "-" + std::to_string(nextId_.fetch_add(1));
  end->node = node;
  end->entry = entry;
  end->local = viewer;
  auto pending = std::make_shared<PendingJoin>(viewer->strand());
  pending->end = end;
  {
    std::lock_guard lk(mu_);
    // Has to be filed before publishing; a quick "join.ok" would otherwise find no entry and be
    // undone.
    joins_[end->pair] = pending;
  }
  Json hdr = {{"k", "join"}, {"p", end->pair}, {"code", code}, {"ip", viewer->addr()}};
  hdr["n"] = dir_->nodeId();
  std::string bytes = hdr.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  auto reply = pending->reply;
  dir_->publish(node, std::move(bytes), [reply](bool received) {
    // An undelivered request is answered at once instead of running into the timeout.
    if (!received) deliver(reply, JoinReply{.err = "连接码不存在或对方已关闭程序", .notFound = true});
  });
  auto r = co_await waitFor(reply, svc_.timing.crossNodeTimeout);
  bool gaveUp = false;
  {
    std::lock_guard lk(mu_);
    // Whoever erases the entry settles the join. If it is still here, no answer has been handled,
    // and a later "join.ok" will find nothing and be answered with "end".
    gaveUp = joins_.erase(end->pair) > 0 && !(r && r->ok);
  }
  if (!r) {
    // Too late: a pairing the other node makes after this is undone.
    if (gaveUp) send(node, {{"k", "end"}, {"p", end->pair}});
    co_return notFound();
  }
  if (!r->ok) {
    ans.err = r->err;
    ans.notFound = r->notFound;
    co_return ans;
  }
  // join.ok went to the viewer from the directory's thread, ahead of anything
  // the host sends.
  ans.end = end;
  ans.code = r->code;
  ans.name = r->name;
  ans.version = r->version;
  co_return ans;
}

// Runs on the host's node. Each refusal is sent back as "join.err", while a request without a pair
// id or sender cannot be answered and is dropped.
void CrossNode::onJoin(const Json& h) {
  std::string pair = strField(h, "p"), from = strField(h, "n"), code = strField(h, "code"), ip = strField(h, "ip");
  if (pair.empty() || from.empty()) return;
  auto reply = [&](Json j) {
    j["p"] = pair;
    send(from, std::move(j));
  };
  auto host = svc_.hub.find(code);
  if (!host) return reply({{"k", "join.err"}, {"msg", "连接码不存在或对方已关闭程序"}, {"notfound", true}});
  auto end = std::make_shared<RemoteEnd>();
  end->pair = pair;
  end->node = from;
  end->code = host->code();
  end->hostSide = true;
  end->local = host;
  {
    std::lock_guard lk(mu_);
    // Filed before the host is claimed, so an envelope for the pair can find it as soon as the
    // claim holds. A failed claim takes it out again.
    pairs_[pair] = end;
  }
  bool closed = false;
  if (!host->claimForRemote(end, &closed)) {
    takePair(pair);
    // `closed` tells a host that has gone (not found) from one that already has a viewer (busy).
    if (closed) return reply({{"k", "join.err"}, {"msg", "连接码不存在或对方已关闭程序"}, {"notfound", true}});
    return reply({{"k", "join.err"}, {"msg", "该连接码正在被其他人使用"}});
  }
  svc_.metrics.pairs.fetch_add(1, std::memory_order_relaxed);
  if (svc_.policy.logs.paired) svc_.log(svc_.policy.logs.paired(ip, host->code(), host->name()));
  // Goes to the host before "join.ok" leaves, so the host hears of the session before the viewer's
  // first frame.
  sendSessionStart(svc_, *host, ip, svc_.clock.nowMs());
  reply({{"k", "join.ok"}, {"id", host->code()}, {"name", host->name()}, {"version", host->version()}});
}

// Dispatches on "k". Bytes without a newline or without a JSON object before it are dropped, as
// are unknown kinds.
void CrossNode::onEnvelope(std::string_view bytes) {
  auto nl = bytes.find('\n');
  if (nl == std::string_view::npos) return;
  auto header = parseObject(bytes.substr(0, nl));
  if (!header) return;
  const Json& h = *header;
  std::string k = strField(h, "k"), pair = strField(h, "p");
  std::string_view payload = bytes.substr(nl + 1);
  if (k == "t" || k == "b") {
    auto end = findPair(pair);
    if (!end) return;
    auto peer = end->local.lock();
    if (!peer) return;
    // `payload` is only a view into the caller's bytes, so the message gets its own copy.
    auto msg = std::make_shared<const std::string>(payload);
    // On the host's node, arriving frames come from the viewer; on the viewer's node, from the
    // host.
    if (end->hostSide)
      svc_.metrics.viewerToHostBytes.fetch_add(msg->size(), std::memory_order_relaxed);
    else
      svc_.metrics.hostToViewerBytes.fetch_add(msg->size(), std::memory_order_relaxed);
    if (k == "t")
      peer->sendText(std::move(msg));
    else
      peer->offerBinary(std::move(msg));
  } else if (k == "join") {
    onJoin(h);
  } else if (k == "join.ok" || k == "join.err") {
    const bool ok = k == "join.ok";
    std::shared_ptr<PendingJoin> pj;
    {
      std::lock_guard lk(mu_);
      if (auto it = joins_.find(pair); it != joins_.end()) {
        pj = std::move(it->second);
        joins_.erase(it);
        // Moved from one map to the other under one lock, so a frame right behind "join.ok"
        // already finds its pair.
        if (ok) pairs_[pair] = pj->end;
      }
    }
    if (!pj) {
      // The viewer gave up waiting: undo the pairing on the host's node.
      if (ok) send(strField(h, "n"), {{"k", "end"}, {"p", pair}});
      return;
    }
    JoinReply r;
    r.ok = ok;
    r.code = strField(h, "id");
    r.name = strField(h, "name");
    r.version = strField(h, "version");
    r.err = strField(h, "msg");
    // The key's presence counts, not its value.
    r.notFound = h.contains("notfound");
    if (ok) {
      pj->end->code = r.code;
      if (auto viewer = pj->end->local.lock())
        viewer->sendJSON(joinOkMessage(svc_, r.code, r.name, r.version, svc_.clock.nowMs()));
    }
    deliver(pj->reply, std::move(r));
  } else if (k == "relay.on") {
    if (auto end = findPair(pair); end && end->hostSide) {
      // Remembered so that the end of the session also sends "relay.off", even when the "end"
      // envelope lacks the binary mark.
      end->binary = true;
      if (auto host = end->local.lock()) host->sendJSON({{"t", "relay.on"}});
    }
  } else if (k == "end") {
    if (auto end = takePair(pair); end && end->hostSide) endHostSide(end, h.contains("binary") || end->binary);
  } else if (k == "lost") {
    if (auto end = takePair(pair); end && !end->hostSide) loseViewerSide(end);
  } else if (k == "kick") {
    kickLocal(strField(h, "key"), strField(h, "entry"));
  }
}

// Setting `ended` stops further forwarding. `endRemote` is false when the host no longer holds
// this end, and then the gauge and the log are left alone, so a pairing is not counted down twice.
void CrossNode::endHostSide(const std::shared_ptr<RemoteEnd>& end, bool binary) {
  end->ended = true;
  auto host = end->local.lock();
  if (!host) return;
  static const Msg sessionEnd = encodeMsg({{"t", "session.end"}});
  static const Msg relayOff = encodeMsg({{"t", "relay.off"}});
  bool ended = binary ? host->endRemote(end.get(), {sessionEnd, relayOff}) : host->endRemote(end.get(), {sessionEnd});
  if (!ended) return;
  svc_.metrics.pairs.fetch_sub(1, std::memory_order_relaxed);
  if (svc_.policy.logs.viewerLeft) svc_.log(svc_.policy.logs.viewerLeft(end->code));
}

void CrossNode::loseViewerSide(const std::shared_ptr<RemoteEnd>& end) {
  // The flag is shared with `viewerGone`: if the viewer left first, nothing is sent, and a second
  // call does nothing.
  if (end->ended.exchange(true)) return;
  if (auto viewer = end->local.lock()) {
    viewer->sendText(hostLostMsg());
    viewer->close();
  }
}

// Limits what is published but not yet completed for each end, by messages and by bytes. With a
// byte limit of 1000 and 900 pending, a message of 100 passes and one of 200 is dropped.
void CrossNode::forward(const std::shared_ptr<RemoteEnd>& end, const Msg& msg, bool text) {
  if (end->ended) return;
  const std::size_t size = msg->size();
  std::int64_t line = 0;
  {
    std::lock_guard lk(end->mu);
    if (end->pendingMsgs >= svc_.timing.queueCapacity || end->pendingBytes + size > svc_.timing.queueBytes) {
      line = end->drops.drop(svc_.clock.monoMs());
      svc_.metrics.queueFullDrops.fetch_add(1, std::memory_order_relaxed);
      // A zero from `drop` means no log line for this drop, though the metric has already counted
      // it.
      if (line && svc_.policy.logs.queueFull)
        if (auto p = end->local.lock()) svc_.log(svc_.policy.logs.queueFull(p->addr(), line));
      return;
    }
    end->pendingMsgs++;
    end->pendingBytes += size;
  }
  Json hdr = {{"k", text ? "t" : "b"}, {"p", end->pair}, {"n", dir_->nodeId()}};
  std::string bytes = hdr.dump();
  bytes.reserve(bytes.size() + 1 + size);
  bytes += '\n';
  bytes += *msg;
  // The counts go down whether or not the publish succeeded, so failures do not use up the queue.
  // Capturing `end` and not `this` lets it finish after this object is gone.
  dir_->publish(end->node, std::move(bytes), [end, size](bool) {
    std::lock_guard lk(end->mu);
    end->pendingMsgs--;
    end->pendingBytes -= size;
  });
}

void CrossNode::relayOn(const std::shared_ptr<RemoteEnd>& end) {
  if (!end->ended) send(end->node, {{"k", "relay.on"}, {"p", end->pair}});
}

void CrossNode::hostGone(const std::shared_ptr<RemoteEnd>& end) {
  // `end` was taken from the host, so this call ends the pairing here (the
  // gauge counts hosts holding a viewer); the viewer's node ignores a pair it
  // has already ended.
  end->ended = true;
  svc_.metrics.pairs.fetch_sub(1, std::memory_order_relaxed);
  takePair(end->pair);
  send(end->node, {{"k", "lost"}, {"p", end->pair}});
}

void CrossNode::viewerGone(const std::shared_ptr<RemoteEnd>& end, bool binary) {
  if (end->ended.exchange(true)) return;
  takePair(end->pair);
  Json hdr = {{"k", "end"}, {"p", end->pair}};
  // Added only when true, because the receiver tests for the key and not its value.
  if (binary) hdr["binary"] = true;
  send(end->node, std::move(hdr));
}

void CrossNode::onTick() {
  std::vector<std::shared_ptr<RemoteEnd>> ends;
  {
    std::lock_guard lk(mu_);
    // Copied so the queries below run without `mu_`; their callbacks take it in `takePair`.
    for (auto& [id, e] : pairs_) ends.push_back(e);
  }
  std::weak_ptr<CrossNode> weak = weak_from_this();
  for (auto& end : ends) {
    if (end->hostSide) {
      // The viewer's node died: end the session as if the viewer had left.
      dir_->nodeAlive(end->node, [weak, end](bool alive) {
        auto self = weak.lock();
        // An empty `takePair` means another path has already ended the pairing.
        if (alive || !self || !self->takePair(end->pair)) return;
        self->endHostSide(end, end->binary);
      });
    } else {
      // The host's lease lapsed (its node died) or the code moved elsewhere.
      dir_->lookup(lowerASCII(end->code), [weak, end](std::optional<std::string> v, bool failed) {
        auto self = weak.lock();
        // A failed lookup proves nothing and leaves the pairing alone. A missing lease or a
        // different entry ends it, so a host that came back as "B/4" loses a viewer paired with
        // "B/3".
        if (failed || !self || (v && *v == end->entry) || !self->takePair(end->pair)) return;
        self->loseViewerSide(end);
      });
    }
  }
}

}  // namespace omb::relay
