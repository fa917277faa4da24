#pragma once
// The peer links of one host: one per lane id, and the active link that
// outbound routing sends through. The Agent owns one p2pLanes (by shared_ptr)
// and reads `active()` for every send.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/message.h"
#include "host/p2p/p2p_env.h"
#include "host/p2p/p2p_link.h"

namespace omb::host {

struct p2pLanes : std::enable_shared_from_this<p2pLanes> {
  p2pEnv env;
  std::mutex p2pMu;  // guards p2p and lanes; never held while sending or closing
  std::shared_ptr<p2pLink> p2p;
  std::optional<std::map<std::string, std::shared_ptr<p2pLink>>> lanes;

  static std::shared_ptr<p2pLanes> create(p2pEnv env);

  // The active link, or null.
  std::shared_ptr<p2pLink> active();
  // A fresh link owned by these lanes with onReady = promoteLane; not entered anywhere.
  std::shared_ptr<p2pLink> newLink(const std::string& laneID);
  std::shared_ptr<p2pLink> laneFor(std::string id);
  void promoteLane(const std::shared_ptr<p2pLink>& link);
  void resetLanes(std::shared_ptr<p2pLink> keep);

  // Dispatcher entries. "session.grant": lane "0" becomes active (not ready).
  void onSessionGrant();
  // "session.end": every lane closed, none active.
  void onSessionEnd();
  // "p2p.offer" (answered on a task of its own) and "p2p.ice"; false for any
  // other type.
  bool onSignal(const Json& msg);
  // "fb": the viewer's round-trip time, stored on the active link.
  void noteRTT(std::int64_t ms);

 private:
  p2pLanes() = default;
};

}  // namespace omb::host
