#pragma once
// The peer links of one host: one per lane id, and the active link that
// outbound routing sends through. The wiring owns one p2pLanes (by
// shared_ptr) and hands it to the agent as its `PeerLinks`.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/message.h"
#include "host/core/seams.h"
#include "host/p2p/link_host.h"
#include "host/p2p/p2p_link.h"

namespace omb::host {

struct p2pLanes final : PeerLinks, std::enable_shared_from_this<p2pLanes> {
  std::mutex p2pMu;  // guards p2p and lanes; never held while sending or closing
  std::shared_ptr<p2pLink> p2p;
  std::optional<std::map<std::string, std::shared_ptr<p2pLink>>> lanes;

  // `server` carries the "p2p.*" messages. The roles must outlive the lanes
  // and every task and stack callback of their links (the links reach them
  // only through their lanes, which they hold weakly).
  static std::shared_ptr<p2pLanes> create(ControlSender& server, LinkHost& host,
                                          LinkTimers& timers, LinkSettings settings = {});

  ControlSender& server() { return server_; }
  LinkHost& host() { return host_; }
  LinkTimers& timers() { return timers_; }
  const LinkSettings& settings() const { return settings_; }

  // The active link, or null.
  std::shared_ptr<p2pLink> active();
  // A fresh link owned by these lanes with onReady = promoteLane; not entered anywhere.
  std::shared_ptr<p2pLink> newLink(const std::string& laneID);
  std::shared_ptr<p2pLink> laneFor(std::string id);
  void promoteLane(const std::shared_ptr<p2pLink>& link);
  void resetLanes(std::shared_ptr<p2pLink> keep);

  // The active link when it is ready, or null.
  std::shared_ptr<p2pLink> readyLink();

  // Dispatcher entries. "session.grant": lane "0" becomes active (not ready);
  // the session's links use `turn` besides the configured servers.
  void onSessionGrant(std::optional<TurnServer> turn = std::nullopt);
  // The session's TURN servers (none outside a session or without TURN).
  std::vector<TurnServer> turnServers();
  // "session.end": every lane closed, none active.
  void onSessionEnd();
  // "p2p.offer" (answered on a task of its own) and "p2p.ice"; false for any
  // other type.
  bool handleSignal(const Json& msg);

  // PeerLinks.
  void onSignal(const Json& m) override { handleSignal(m); }
  void sessionGranted(std::optional<TurnServer> turn) override { onSessionGrant(std::move(turn)); }
  void closeAll() override { onSessionEnd(); }
  // "fb": the viewer's round-trip time, stored on the active link.
  void noteRTT(std::int64_t ms) override;
  bool sendText(const std::string& text) override;
  bool sendFileText(const std::string& text) override;
  // Stores a non-zero `budget` as the link's qBudget before sending.
  LinkSend sendMedia(ByteView msg, bool key, std::uint64_t budget) override;
  std::uint64_t buffered() override;
  LinkState state() override;
  bool sendProbe(ByteView msg) override;
  bool sendFileBinary(ByteView msg) override;
  // The ready link's qBudget (0: none set, or no ready link).
  std::uint64_t mediaBudget() override;
  // The active link's "zpa" channel (ready or not: sound has its own channel).
  std::shared_ptr<SoundChannel> soundChannel() override;

 private:
  p2pLanes(ControlSender& server, LinkHost& host, LinkTimers& timers, LinkSettings settings)
      : server_(server), host_(host), timers_(timers), settings_(std::move(settings)) {}
  // The media channel of a ready link when it is open.
  std::shared_ptr<rtc::DataChannel> fileChannel();

  ControlSender& server_;
  LinkHost& host_;
  LinkTimers& timers_;
  const LinkSettings settings_;
  std::vector<TurnServer> turn_;  // under p2pMu
};

}  // namespace omb::host
