#pragma once
// Pairing across relay nodes that share a Directory: a viewer that joins a
// code held on another node is paired through that node, and the two nodes
// pass the pair's messages as envelopes on each other's channel:
//
//   <header: one-line JSON {"k":kind,"n":from node,"p":pair id,…}> '\n' <payload bytes>
//
// kinds: join / join.ok / join.err (the join procedure), t / b (a text or a
// binary message for the local side of the pair), relay.on, end (the viewer
// left), lost (the host went), kick (the code was registered on another node).
//
// What each side watches: the viewer's node checks every lease period that
// the code still holds the entry it paired with (else "host.lost": the host's
// node died or the code moved); the host's node checks that the viewer's node
// is alive (else the session ends as if the viewer had left).
//
// Threads: the public calls come from reader tasks (any strand); envelopes
// and ticks arrive on the directory's thread. Local peers are reached only
// through their thread-safe calls (sendText, offerBinary, close, …).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/drop_counter.h"
#include "relay/directory.h"
#include "relay/peer.h"

namespace omb::relay {

struct Service;

// One side of a pair whose other side is on another node.
struct RemoteEnd {
  std::string pair;   // pair id, made by the viewer's node
  std::string node;   // the other node
  std::string code;   // the host's code as it registered
  std::string entry;  // viewer side: the directory entry the pair was made with
  bool hostSide = false;
  std::weak_ptr<Peer> local;
  std::atomic<bool> ended{false};
  std::atomic<bool> binary{false};  // host side: relay mode was asked for
  // Messages published and not yet acknowledged by the store: bounded like a
  // peer's queue; past the bound messages are dropped.
  std::mutex mu;
  std::size_t pendingMsgs = 0;
  std::size_t pendingBytes = 0;
  DropCounter drops;
};

class CrossNode : public std::enable_shared_from_this<CrossNode> {
 public:
  CrossNode(Service& svc, std::shared_ptr<Directory> dir);
  CrossNode(const CrossNode&) = delete;
  CrossNode& operator=(const CrossNode&) = delete;

  // Installs the directory's handlers; stop() removes them and joins the
  // directory's thread (before the server's io_context goes).
  void start();
  void stop();
  const std::string& nodeId() const { return dir_->nodeId(); }
  std::int64_t roundTripUs() const { return dir_->roundTripUs(); }

  // The host's registration (done once the directory holds it, so that other
  // nodes find the host as soon as it has its welcome) and its clean-up.
  net::awaitable<void> hostRegistered(const std::shared_ptr<Peer>& host);
  void hostUnregistered(const Peer& host);

  // The attempt limit across nodes (the local count if the store is down).
  net::awaitable<bool> tooManyFails(const Strand& strand, const std::string& ip);

  struct JoinAnswer {
    std::shared_ptr<RemoteEnd> end;  // set: paired
    std::string code, name, version;
    std::string err;  // join.err text otherwise
    bool notFound = false;
  };
  // A join of a code no local host holds.
  net::awaitable<JoinAnswer> join(const std::shared_ptr<Peer>& viewer, const std::string& code);

  // From the local side of a pair to the other node; dropped past the bound.
  void forward(const std::shared_ptr<RemoteEnd>& end, const Msg& msg, bool text);
  // Viewer side: relay mode on (the host's node tells the host).
  void relayOn(const std::shared_ptr<RemoteEnd>& end);
  // Host side clean-up: the viewer gets "host.lost" on its node.
  void hostGone(const std::shared_ptr<RemoteEnd>& end);
  // Viewer side clean-up: the host gets "session.end" on its node.
  void viewerGone(const std::shared_ptr<RemoteEnd>& end, bool binary);

 private:
  struct Claim {
    std::string entry;
    std::weak_ptr<Peer> host;
  };

  void onEnvelope(std::string_view bytes);
  void onLeaseLost(const std::string& key, const std::string& entry);
  void onTick();
  void onJoin(const Json& h);
  void kickLocal(const std::string& key, const std::string& entry);
  void endHostSide(const std::shared_ptr<RemoteEnd>& end, bool binary);
  void loseViewerSide(const std::shared_ptr<RemoteEnd>& end);
  std::shared_ptr<RemoteEnd> takePair(const std::string& pair);
  std::shared_ptr<RemoteEnd> findPair(const std::string& pair);
  void send(const std::string& node, Json header, std::string_view payload = {});

  Service& svc_;
  std::shared_ptr<Directory> dir_;
  std::atomic<std::uint64_t> nextId_{1};
  std::mutex mu_;
  std::unordered_map<std::string, Claim> claims_;                  // lower-cased code → this node's entry
  std::unordered_map<std::string, std::shared_ptr<RemoteEnd>> pairs_;  // pair id → end
  struct PendingJoin;
  std::unordered_map<std::string, std::shared_ptr<PendingJoin>> joins_;  // pair id → waiting viewer
};

}  // namespace omb::relay
