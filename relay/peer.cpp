/*
 * Runs the sending side and the deadlines of one WebSocket connection. Senders queue messages
 * under the peer's mutex; the write loop takes them out one at a time on the connection's strand
 * and sleeps on a timer when the queue is empty. A watchdog coroutine closes the socket once a
 * read or write deadline passes. The queue, the closed flag and the pairing pointers belong to the
 * mutex, the deadlines, timers and socket to the strand. Closing marks the peer and lets the
 * writer flush before the socket goes.
 */
#include "relay/peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "relay/platform/release_memory.h"
#include "relay/service.h"

namespace omb::relay {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// A peer that once held this much queued frees enough to trim for at once.
constexpr std::size_t kLargeQueue = 1u << 20;

void Service::log(const std::string& line) const {
  if (policy.log)
    policy.log(line);
  else
    omb::logLine(line);
}

void Service::noteQueued(std::size_t bytes) {
  auto seen = peakQueued.load();
  // A failed exchange reloads the current peak, so the loop ends as soon as another thread has
  // stored a value at least as large.
  while (bytes > seen && !peakQueued.compare_exchange_weak(seen, bytes)) {
  }
}

void Service::releaseMemory(bool large) {
  std::int64_t now = clock.monoMs();
  {
    std::lock_guard lk(trimMu_);
    // Ordinary calls trim at most once a second; a large one skips the wait. The time is stamped
    // before the trim, so calls arriving meanwhile return early, and the trim itself runs outside
    // the lock.
    if (!large && trimmed_ && now - lastTrimMs_ < 1000) return;
    trimmed_ = true;
    lastTrimMs_ = now;
  }
  releaseFreedMemory();
}

Msg encodeMsg(const Json& value) {
  // Invalid UTF-8 is replaced instead of throwing. The string is shared and constant, so one
  // message can sit in several queues without a copy.
  return std::make_shared<const std::string>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Peer::Peer(Service& svc, WsStream ws, Strand strand, Info info)
    : svc_(svc), ws_(std::move(ws)), strand_(std::move(strand)), info_(std::move(info)), wake_(strand_),
      dog_(strand_) {
  std::lock_guard lk(svc_.peersMu);
  // The set holds a plain pointer, so the destructor must take it out again under the same lock.
  svc_.peers.insert(this);
}

Peer::~Peer() {
  {
    std::lock_guard lk(svc_.peersMu);
    svc_.peers.erase(this);
  }
  send_.clear();  // before the trim, so that it counts
  svc_.releaseMemory(peakBytes_ >= kLargeQueue);
}

// The caller holds mu_ and, after releasing it, must act on wake and fullLine. False means dropped
// for a full queue; a closed peer discards the message and still answers true.
bool Peer::enqueueLocked(Outgoing out, bool& wake, std::int64_t& fullLine) {
  if (closed_) return true;  // discarded silently
  std::size_t size = out.msg->size();
  // Messages with a waiter or queued ahead bypass both limits. For the others, with a byte limit
  // of 1000 and 900 queued, 100 more fit and 101 are dropped.
  if (!out.wait && !out.ahead && (send_.size() >= svc_.timing.queueCapacity || queuedBytes_ + size > svc_.timing.queueBytes)) {
    fullLine += fullDrops_.drop(svc_.clock.monoMs());
    svc_.metrics.queueFullDrops.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  send_.push_back(std::move(out));
  queuedBytes_ += size;
  if (queuedBytes_ > peakBytes_) {
    peakBytes_ = queuedBytes_;
    svc_.noteQueued(peakBytes_);
  }
  wake = wake || writerWaiting_;
  // Clearing the flag means only the first message after the writer went idle asks for a wake-up.
  writerWaiting_ = false;
  return true;
}

void Peer::logQueueFull(std::int64_t dropped) {
  if (dropped > 0 && svc_.policy.logs.queueFull) svc_.log(svc_.policy.logs.queueFull(info_.addr, dropped));
}

void Peer::sendText(Msg msg) {
  bool wake = false;
  std::int64_t fullLine = 0;
  {
    std::lock_guard lk(mu_);
    enqueueLocked({std::move(msg), nullptr}, wake, fullLine);
  }
  // Waking and logging wait until the lock is released, so no log callback runs under mu_.
  if (wake) wakeWriter();
  logQueueFull(fullLine);
}

void Peer::noteOversized(std::string_view type) {
  std::int64_t line;
  std::string lineType;
  {
    std::lock_guard lk(mu_);
    bigType_ = std::string(type);
    line = bigDrops_.drop(svc_.clock.monoMs());
    svc_.metrics.oversizedDrops.fetch_add(1, std::memory_order_relaxed);
    // Copied under the lock, because another call may change bigType_ before the line is written.
    if (line) lineType = bigType_;
  }
  if (line && svc_.policy.logs.oversized) svc_.log(svc_.policy.logs.oversized(info_.addr, lineType, line));
}

bool Peer::endSession(const Peer* v, std::initializer_list<Msg> msgs) {
  bool wake = false;
  bool ended = false;
  std::int64_t fullLine = 0;
  {
    std::lock_guard lk(mu_);
    // A viewer that has already been replaced doesn't end the newer pairing. The messages are
    // queued either way, under the same lock, so no other sender's message lands between them.
    if (viewer_ && viewer_.get() == v) {
      viewer_.reset();
      ended = true;
    }
    for (const auto& m : msgs) enqueueLocked({m, nullptr}, wake, fullLine);
  }
  if (wake) wakeWriter();
  logQueueFull(fullLine);
  return ended;
}

void Peer::sendJSON(const Json& value) { sendText(encodeMsg(value)); }

void Peer::wakeWriter() {
  // The timer may only be touched on the strand, so the cancel is posted; the captured pointer
  // keeps the peer alive until it runs.
  net::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void Peer::close() {
  std::int64_t fullLeft, bigLeft;
  std::string bigType;
  {
    std::lock_guard lk(mu_);
    // Later calls stop here, so the last drop lines are logged once.
    if (closed_) return;
    closed_ = true;
    writerWaiting_ = false;
    fullLeft = fullDrops_.take();
    bigLeft = bigDrops_.take();
    bigType = bigType_;
  }
  // Drops no line has reported yet get a last one.
  logQueueFull(fullLeft);
  if (bigLeft && svc_.policy.logs.oversized) svc_.log(svc_.policy.logs.oversized(info_.addr, bigType, bigLeft));
  // The writer writes what is queued (bounded by closeFlushTimeout), then
  // closes the socket: no close frame.
  net::post(strand_, [self = shared_from_this()] {
    auto limit = Clock::now() + self->svc_.timing.closeFlushTimeout;
    // A write already in progress is cut to the flush limit: with 10 seconds left and a limit of
    // 2, it gets 2. The watchdog's timer moves only if it would otherwise sleep past that.
    if (self->writing_ && self->writeDeadline_ > limit) {
      self->writeDeadline_ = limit;
      if (limit < self->armedAt_) {
        self->armedAt_ = limit;
        self->dog_.expires_at(limit);
      }
    }
    self->wake_.cancel();
  });
}

bool Peer::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void Peer::start() {
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    // A pong extends the read deadline, so a silent peer that answers pings stays connected as
    // long as the read timeout exceeds the ping interval. Beast calls this from within a read, so
    // the read loop has to be running.
    if (kind == websocket::frame_type::pong) touchRead();
  });
  // Must precede the spawns, as the watchdog checks this deadline on its first pass.
  touchRead();
  armedAt_ = readDeadline_;
  auto onEnd = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      omb::logf("relay: 内部错误：{}", ex.what());
    }
  };
  net::co_spawn(strand_, watchdog(), onEnd);
  net::co_spawn(strand_, writeLoop(), onEnd);
}

// Leaves the timer alone: the watchdog wakes at the old deadline, sees that it has moved and
// sleeps again, which saves re-arming on each read.
void Peer::touchRead() { readDeadline_ = Clock::now() + svc_.timing.readTimeout; }

void Peer::shutdownSocket() {
  if (sockClosed_) return;
  sockClosed_ = true;
  error_code ec;
  ws_.next_layer().close(ec);
  // Cancelling both timers lets the writer and the watchdog wake, see sockClosed_ and finish.
  wake_.cancel();
  dog_.cancel();
}

void Peer::beginWrite(Duration limit) {
  writing_ = true;
  writeDeadline_ = Clock::now() + limit;
  // Only a deadline earlier than the planned wake-up needs the timer moved; a later one is picked
  // up when the watchdog next wakes.
  if (writeDeadline_ < armedAt_) {
    armedAt_ = writeDeadline_;
    dog_.expires_at(writeDeadline_);  // wakes the watchdog, which re-arms
  }
}

void Peer::endWrite() { writing_ = false; }

// One task per peer: read deadline and the deadline of the write in progress.
// A passed deadline closes the socket, which fails the pending read or write.
net::awaitable<void> Peer::watchdog() {
  // The coroutine holds its own reference, so the members it uses outlive it.
  auto self = shared_from_this();
  while (!sockClosed_) {
    auto now = Clock::now();
    if ((writing_ && now >= writeDeadline_) || now >= readDeadline_) {
      shutdownSocket();
      co_return;
    }
    auto next = readDeadline_;
    if (writing_ && writeDeadline_ < next) next = writeDeadline_;
    armedAt_ = next;
    dog_.expires_at(next);
    co_await dog_.async_wait(tuple_awaitable);
  }
}

// `writeLoop`: queued messages and the 25-second pings; the connection's
// only writer.
net::awaitable<void> Peer::writeLoop() {
  auto self = shared_from_this();
  const auto& T = svc_.timing;
  auto nextPing = Clock::now() + T.pingInterval;
  while (!sockClosed_) {
    bool pingDue = Clock::now() >= nextPing;
    Outgoing out;
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = closed_;
      // A due ping goes before queued messages. After closing there are no more pings and the
      // queue is drained instead.
      if (!pingDue || closed) {
        if (!send_.empty()) {
          out = std::move(send_.front());
          send_.pop_front();
          queuedBytes_ -= out.msg->size();
          if (out.ahead) {
            --aheadCount_;
            aheadBytes_ -= out.msg->size();
          }
        } else if (!closed) {
          // Set under the lock that found the queue empty, so a message added right afterwards
          // sees the flag and its wake-up isn't lost.
          writerWaiting_ = true;
        }
      }
    }
    if (pingDue && !closed) {
      beginWrite(T.pingWriteTimeout);
      auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
      endWrite();
      if (ec) break;
      auto now = Clock::now();
      nextPing += T.pingInterval;
      // When a slow ping has overrun the next slot, the schedule restarts from now instead of
      // sending several in a row.
      if (nextPing <= now) nextPing = now + T.pingInterval;
      continue;
    }
    if (out.msg && (out.wait || out.binary)) {
      // A failed binary write does not close the peer; its reader notices.
      bool ok = false;
      if (!sockClosed_) {
        beginWrite(closed ? std::min(T.binaryWriteTimeout, T.closeFlushTimeout) : T.binaryWriteTimeout);
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(*out.msg), tuple_awaitable);
        endWrite();
        ok = !ec;
      }
      if (out.wait) {
        // The result is stored before the cancel, because the cancel resumes the sender that reads
        // it.
        out.wait->ok = ok;
        out.wait->done = true;
        out.wait->timer.cancel();
      }
      continue;
    }
    if (out.msg) {
      if (sockClosed_) break;
      beginWrite(closed ? std::min(T.textWriteTimeout, T.closeFlushTimeout) : T.textWriteTimeout);
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(net::buffer(*out.msg), tuple_awaitable);
      endWrite();
      if (ec) break;
      continue;
    }
    if (closed) break;
    // Nothing suspends between setting the flag and this wait, so a cancel running on the strand
    // can't slip in before the wait has begun.
    wake_.expires_at(nextPing);
    co_await wake_.async_wait(tuple_awaitable);
    std::lock_guard lk(mu_);
    writerWaiting_ = false;
  }
  // Closing comes first so that nothing more is queued; a message added after the discard would
  // leave its sender waiting forever.
  close();
  shutdownSocket();
  discardQueue();
}

void Peer::discardQueue() {
  std::deque<Outgoing> left;
  {
    std::lock_guard lk(mu_);  // closed: nothing is queued any more
    // Swapped out so that the messages are freed and the waiters woken without the lock.
    left.swap(send_);
    queuedBytes_ = 0;
    aheadCount_ = aheadBytes_ = 0;
  }
  for (auto& out : left)
    if (out.wait) {
      out.wait->done = true;
      out.wait->timer.cancel();
    }
}

namespace {

// Binaries a sender may have waiting in one queue before it waits itself.
constexpr std::size_t kBinaryAhead = 4;
constexpr std::size_t kBinaryAheadBytes = 1u << 20;

}  // namespace

// True means queued and false means closed. Nothing means the limit is reached, and the caller has
// to wait through writeBinaryHere.
std::optional<bool> Peer::queueBinaryAhead(const Msg& msg) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // With four waiting, a fifth is refused. A single message above 1 MiB never fits, so it takes
    // the waiting path.
    if (aheadCount_ >= kBinaryAhead || aheadBytes_ + msg->size() > kBinaryAheadBytes) return std::nullopt;
    std::int64_t unused = 0;  // a binary always goes in
    enqueueLocked({msg, nullptr, true, true}, wake, unused);
    ++aheadCount_;
    aheadBytes_ += msg->size();
  }
  if (wake) wakeWriter();
  return true;
}

// Must run on this peer's strand, since it uses the timers directly. It resumes when the write
// loop or discardQueue marks the message done.
net::awaitable<bool> Peer::writeBinaryHere(Msg msg) {
  auto self = shared_from_this();
  auto wait = std::make_shared<BinaryWait>(strand_);
  bool wake = false;
  std::int64_t fullLine = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return false;
    enqueueLocked({std::move(msg), wait}, wake, fullLine);
  }
  if (wake) wake_.cancel();  // on the strand already
  while (!wait->done) co_await wait->timer.async_wait(tuple_awaitable);
  co_return wait->ok;
}

// Queued without a waiter or the ahead flag, so unlike the other binary paths it can be dropped
// when the queue is full.
void Peer::offerBinary(Msg msg) {
  bool wake = false;
  std::int64_t fullLine = 0;
  {
    std::lock_guard lk(mu_);
    enqueueLocked({std::move(msg), nullptr, true}, wake, fullLine);
  }
  if (wake) wakeWriter();
  logQueueFull(fullLine);
}

std::shared_ptr<RemoteEnd> Peer::remoteViewer() {
  std::lock_guard lk(mu_);
  return remoteViewer_;
}
bool Peer::claimForRemote(const std::shared_ptr<RemoteEnd>& r, bool* closedOut) {
  std::lock_guard lk(mu_);
  *closedOut = closed_;
  // Test and claim share one lock, so of two viewers joining at once only one gets the host,
  // whether local or remote.
  if (closed_ || viewer_ || remoteViewer_) return false;
  remoteViewer_ = r;
  return true;
}
bool Peer::endRemote(const RemoteEnd* r, std::initializer_list<Msg> msgs) {
  bool wake = false;
  bool ended = false;
  std::int64_t fullLine = 0;
  {
    std::lock_guard lk(mu_);
    // Unlike endSession, nothing is queued when this remote end is no longer the current one.
    if (!remoteViewer_ || remoteViewer_.get() != r) return false;
    remoteViewer_.reset();
    ended = true;
    for (const auto& m : msgs) enqueueLocked({m, nullptr}, wake, fullLine);
  }
  if (wake) wakeWriter();
  logQueueFull(fullLine);
  return ended;
}
std::shared_ptr<RemoteEnd> Peer::takeRemoteViewer() {
  std::lock_guard lk(mu_);
  // The move leaves the member null, so of several clean-ups only one receives the remote end.
  return std::move(remoteViewer_);
}

std::shared_ptr<Peer> Peer::viewer() {
  std::lock_guard lk(mu_);
  return viewer_;
}
void Peer::setViewer(std::shared_ptr<Peer> v) {
  std::lock_guard lk(mu_);
  viewer_ = std::move(v);
}
bool Peer::claimForViewer(const std::shared_ptr<Peer>& v, bool* closedOut) {
  std::lock_guard lk(mu_);
  *closedOut = closed_;
  if (closed_ || viewer_ || remoteViewer_) return false;
  viewer_ = v;
  return true;
}
std::shared_ptr<Peer> Peer::takeViewer() {
  std::lock_guard lk(mu_);
  return std::move(viewer_);
}
std::shared_ptr<Peer> Peer::host() {
  std::lock_guard lk(mu_);
  return host_;
}
void Peer::setHost(std::shared_ptr<Peer> h) {
  std::lock_guard lk(mu_);
  host_ = std::move(h);
}
bool Peer::binary() {
  std::lock_guard lk(mu_);
  return binary_;
}
void Peer::setBinary(bool b) {
  std::lock_guard lk(mu_);
  binary_ = b;
}

void sendText(const std::shared_ptr<Peer>& p, Msg msg) {
  if (p) p->sendText(std::move(msg));
}
void sendJSON(const std::shared_ptr<Peer>& p, const Json& value) {
  if (p) p->sendJSON(value);
}
net::awaitable<bool> writeBinary(const std::shared_ptr<Peer>& p, Msg msg) {
  if (!p) co_return false;
  // The quick path returns without waiting for the write, so true here means queued and not yet
  // sent.
  if (auto queued = p->queueBinaryAhead(msg)) co_return *queued;
  // The wait runs on the receiver's strand, which holds the sender back until its message has been
  // written or given up.
  co_return co_await net::co_spawn(p->strand(), p->writeBinaryHere(std::move(msg)), net::use_awaitable);
}

}  // namespace omb::relay
