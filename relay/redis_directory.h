#pragma once
// The directory in Redis (hiredis, driven from a thread of its own through
// platform/redis_asio.h).
//
//   relay:code:<lower-cased code>  the holder's entry, with a lease (PX)
//   relay:node:<node id>           the node's own lease, refreshed with its codes
//   relay:att:<client address>     join attempts in the current window (INCR, PX)
//   channel relay:node:<node id>   envelopes for that node
#include <memory>
#include <string>

#include "common/result.h"
#include "relay/directory.h"

namespace omb::relay {

// `url`: "redis://[[user]:password@]host[:port][/db]" or "unix:/path/redis.sock"
// (also "unix:///path"). Answers an error when the URL is malformed or the
// server does not answer a PING within two seconds.
Result<std::shared_ptr<Directory>> openRedisDirectory(const std::string& url, DirectorySettings settings);

}  // namespace omb::relay
