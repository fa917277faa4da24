#pragma once
// The endpoint handlers after the WebSocket upgrade: the host's
// and the viewer's read loops with their clean-ups, the join procedure and
// the /healthz body. Each read loop runs on the connection's strand and is
// that peer's reader task.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/peer.h"

namespace omb::relay {

struct Service;

// `handleAgent` steps 3-8: `ws` is already upgraded.
net::awaitable<void> runAgent(Service& svc, WsStream ws, Strand strand, Peer::Info info);
// `handleViewer` steps 2-6.
net::awaitable<void> runViewer(Service& svc, WsStream ws, Strand strand, std::string addr);

// Queues "session.start" then "session.grant" (with TURN credentials dated
// `nowMs` when enabled) to a host just paired with a viewer at `viewerAddr`.
void sendSessionStart(Service& svc, Peer& host, std::string_view viewerAddr, std::int64_t nowMs);
// The "join.ok" for a pairing with the host registered as `code`.
Json joinOkMessage(Service& svc, std::string_view code, std::string_view name, std::string_view version,
                   std::int64_t nowMs);

// {"hosts":N,"ok":true} (plus "embedded":true by policy) and a newline.
std::string healthBody(Service& svc);
// The "/metrics" exposition.
std::string metricsBody(Service& svc);

// What the viewer's read loop needs of a text (shared with every reader).
using omb::classifyText;
using omb::TextKind;

// Types only the signaling service may send; dropped when a viewer sends them.
bool serverOnlyType(std::string_view t);

// Trims ASCII and Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace omb::relay
