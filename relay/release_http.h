#pragma once
// The HTTP side of published releases: release files with HEAD and single
// ranges (so an interrupted download resumes), and the administrator's push
// of a release to every registered host.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "relay/http_util.h"
#include "relay/peer.h"

namespace omb::relay {

struct Service;

// Answers `req` (GET or HEAD) with the file at `path`; false when the
// connection has to close.
net::awaitable<bool> sendReleaseFile(ConnStream& stream, const Request& req, const std::string& path);

// POST "/api/admin/push-update" ({"version": …}, or the published one when
// empty) from a loopback peer that shows the admin token as
// "Authorization: Bearer …": sends "agent.update" to every registered host.
// The status and the JSON body to answer.
std::pair<int, std::string> adminPushUpdate(Service& svc, const Request& req, const std::string& peerIP);

}  // namespace omb::relay
