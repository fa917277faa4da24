#pragma once
// `peer`: one accepted WebSocket connection, host or viewer, with
// its send queue, its writer task (`writeLoop`, which also sends the 25 s
// pings), its deadlines and its idempotent `close`.
//
// Texts and binary messages share the one queue, so the other side receives
// them in the order they were sent; `writeLoop` is the only writer. The queue
// is bounded by count and by bytes; a text that does not fit is dropped. A
// binary message always goes in: while only a few binaries (kBinaryAhead) wait
// in the queue its sender goes on reading, so the next read overlaps this
// write; past that the sender waits until its message is written, which
// bounds binary data per sender and passes back-pressure to its socket.
//
// Threads: every operation on the socket runs on the peer's strand: the
// reader (the endpoint handler), `writeLoop`, `watchdog` and the waits of
// `writeBinary`. `sendText`, `sendJSON` and `close` may be called from any
// thread. The state lock `mu` guards the pairing fields, `binary`, `closed`,
// the queue and the drop counters.
//
// Ownership: shared. The reader, writer and watchdog tasks each hold a
// reference; the hub holds registered hosts; a paired host holds its viewer
// and the viewer its host until the endpoint clean-ups clear them.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/message.h"
#include "common/drop_counter.h"
#if OMB_TLS
#include "common/tls_stream.h"
#else
#include "common/plain_stream.h"
#endif
#include "relay/policy.h"

namespace omb::relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// The executor of one connection: a strand, so that its socket is never used
// from two threads at once.
using Strand = net::any_io_executor;
// Plain or TLS, as the listener serves.
using ConnStream = tls::Stream<tcp::socket>;
using WsStream = boost::beast::websocket::stream<ConnStream>;
// One received or built message. Shared, never copied or edited: the buffer a
// reader filled is the buffer the other side's writer sends.
using Msg = std::shared_ptr<const std::string>;

struct Service;
struct RemoteEnd;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  struct Info {
    std::string name;     // host only
    std::string version;  // host only
    std::string code;     // host only, as given
    std::string addr;     // client address
  };

  Peer(Service& svc, WsStream ws, Strand strand, Info info);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& name() const { return info_.name; }
  const std::string& version() const { return info_.version; }
  const std::string& code() const { return info_.code; }
  const std::string& addr() const { return info_.addr; }
  const Strand& strand() const { return strand_; }
  WsStream& ws() { return ws_; }  // strand only

  // Offers one text message to the queue without waiting (drop + log when full).
  void sendText(Msg msg);
  // Reader only: a text of `type` was larger than its type allows and was
  // dropped unparsed (logged at most once a second with the count).
  void noteOversized(std::string_view type);
  // Encodes with sorted keys and queues.
  void sendJSON(const Json& value);
  // Idempotent: marks the peer closed, wakes the writer, which writes what was
  // already queued (within closeFlushTimeout) and then closes the socket
  // without a close frame. Any thread.
  void close();
  bool isClosed();

  // Starts writeLoop and watchdog on the strand. Call once, on the strand.
  void start();
  // Read deadline = now + readTimeout (strand only: reader, pong callback).
  void touchRead();
  // Any thread: queues one binary message when few enough are waiting (true;
  // false when closed); nothing when the sender must wait (writeBinaryHere).
  std::optional<bool> queueBinaryAhead(const Msg& msg);
  // Strand only: queues one binary message and waits until it is written.
  net::awaitable<bool> writeBinaryHere(Msg msg);
  // Any thread: queues one binary message without waiting; dropped like a
  // text when the queue is full (messages from another node cannot wait).
  void offerBinary(Msg msg);

  // Pairing fields, each under mu.
  std::shared_ptr<Peer> viewer();
  void setViewer(std::shared_ptr<Peer> v);
  // Host side of a join (step 6): false when busy; `closedOut` when the host is closed.
  bool claimForViewer(const std::shared_ptr<Peer>& v, bool* closedOut);
  // Clears `viewer` if it still refers to `v` and queues `msgs` in the same
  // step, so a viewer that joins next gets its session.start queued after them.
  // True when this call ended the pairing (it was still `v`).
  bool endSession(const Peer* v, std::initializer_list<Msg> msgs);
  std::shared_ptr<Peer> takeViewer();
  // Host only: the paired viewer when it is on another node (under mu; a
  // host has at most one of viewer and remoteViewer).
  std::shared_ptr<RemoteEnd> remoteViewer();
  bool claimForRemote(const std::shared_ptr<RemoteEnd>& r, bool* closedOut);
  bool endRemote(const RemoteEnd* r, std::initializer_list<Msg> msgs);
  std::shared_ptr<RemoteEnd> takeRemoteViewer();
  std::shared_ptr<Peer> host();
  void setHost(std::shared_ptr<Peer> h);
  bool binary();
  void setBinary(bool b);

  // Closes the socket at once (strand only). Used on shut-down and deadlines.
  void shutdownSocket();

 private:
  // A binary sender waiting for its message to be written (strand only).
  struct BinaryWait {
    explicit BinaryWait(const Strand& s) : timer(s, Clock::time_point::max()) {}
    net::steady_timer timer;  // cancelled when done
    bool done = false;
    bool ok = false;
  };
  struct Outgoing {
    Msg msg;
    std::shared_ptr<BinaryWait> wait;  // set for binary messages with a waiting sender
    bool binary = false;
    bool ahead = false;  // counted in aheadCount_ / aheadBytes_
  };

  net::awaitable<void> writeLoop();
  net::awaitable<void> watchdog();
  void beginWrite(Duration limit);
  void endWrite();
  void wakeWriter();
  // Under mu: queues unless closed (then drops silently); false when a text
  // does not fit, and the drop is counted in `fullLine` (0: no line due).
  bool enqueueLocked(Outgoing out, bool& wake, std::int64_t& fullLine);
  void logQueueFull(std::int64_t dropped);
  // After the writer has ended: fails waiting binary senders, frees the queue.
  void discardQueue();

  Service& svc_;
  WsStream ws_;
  Strand strand_;
  const Info info_;

  std::mutex mu_;  // state lock
  std::deque<Outgoing> send_;
  std::size_t queuedBytes_ = 0;
  // Binaries queued by queueBinaryAhead and not yet taken by the writer.
  std::size_t aheadCount_ = 0;
  std::size_t aheadBytes_ = 0;
  std::size_t peakBytes_ = 0;
  DropCounter fullDrops_;
  DropCounter bigDrops_;
  std::string bigType_;  // the type of the latest oversized text
  std::shared_ptr<Peer> viewer_;
  std::shared_ptr<RemoteEnd> remoteViewer_;
  std::shared_ptr<Peer> host_;
  bool binary_ = false;
  bool closed_ = false;
  bool writerWaiting_ = false;

  // Strand-only state.
  bool sockClosed_ = false;
  bool writing_ = false;
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point armedAt_{};
  net::steady_timer wake_;
  net::steady_timer dog_;
};

// Helpers that accept an absent peer.
void sendText(const std::shared_ptr<Peer>& p, Msg msg);
void sendJSON(const std::shared_ptr<Peer>& p, const Json& value);
// Queues on the target's strand and waits until written (backpressure on the
// caller's reader).
net::awaitable<bool> writeBinary(const std::shared_ptr<Peer>& p, Msg msg);

// Encodes with sorted keys; invalid UTF-8 is replaced, so it never fails.
Msg encodeMsg(const Json& value);

}  // namespace omb::relay
