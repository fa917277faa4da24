#pragma once
// What differs between the stand-alone `relay` and the host's
// embedded signaling service: one record handed to hub, peer and
// handlers. Everything not in here is the same service.
//
// Also the tunable durations and limits (Timing), so that tests can shorten the
// 120-second read deadline or the 60-second attempt window instead of sleeping.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace omb::relay {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// One trusted proxy: an address, or an address block "a.b.c.d/n", "x::/n".
struct AddrBlock {
  std::vector<std::uint8_t> bytes;  // 4 or 16 bytes
  int prefix = 0;                    // leading bits that must match
};

// How the client address of a request is taken.
struct ClientAddrRule {
  // Read X-Forwarded-For at all (the relay: yes; the embedded service: no).
  bool readForwardedFor = true;
  // X-Forwarded-For is believed only when the TCP peer is one of these.
  std::vector<AddrBlock> trustedProxies;
};

// The log lines of the service. An empty function means "no line".
struct LogTexts {
  std::function<std::string(std::string_view code, std::string_view name, std::string_view version,
                            std::string_view addr)>
      hostOnline;
  std::function<std::string(std::string_view code)> hostOffline;
  std::function<std::string(std::string_view viewerAddr, std::string_view code, std::string_view hostName)>
      paired;
  std::function<std::string(std::string_view code)> relayMode;
  std::function<std::string(std::string_view code)> viewerLeft;
  // `dropped`: messages dropped since the previous line (lines are at most
  // one a second per peer).
  std::function<std::string(std::string_view addr, std::int64_t dropped)> queueFull;
  // A text larger than its type allows, refused before parsing; same rate.
  std::function<std::string(std::string_view addr, std::string_view type, std::int64_t dropped)> oversized;
};

struct Policy {
  ClientAddrRule clientAddr;
  bool limitAttempts = true;            // tooManyFails on every well-formed join
  std::string kickedReason;             // "reason" of {"t":"kicked"}
  bool welcomeEmbedded = false;         // viewer welcome carries "embedded":true
  bool joinClearsBinary = false;        // a successful join clears the viewer's binary flag
  bool healthEmbedded = false;          // /healthz body carries "embedded":true
  bool serveMetrics = false;            // "/metrics" answers (else 404)
  LogTexts logs;
  // Where the lines go; empty: omb::logLine (the program's one log).
  std::function<void(std::string_view)> log;
};

struct Timing {
  Duration readTimeout = std::chrono::seconds(120);  // pushed by every message and pong
  Duration pingInterval = std::chrono::seconds(25);
  Duration textWriteTimeout = std::chrono::seconds(15);
  Duration pingWriteTimeout = std::chrono::seconds(10);
  Duration binaryWriteTimeout = std::chrono::seconds(20);
  // After `close`, texts already queued (e.g. "kicked", "host.lost") still get
  // this long to be written before the socket is closed.
  Duration closeFlushTimeout = std::chrono::seconds(1);
  Duration headerTimeout = std::chrono::seconds(10);  // HTTP read-header timeout
  Duration attemptWindow = std::chrono::seconds(60);
  std::int64_t attemptLimit = 30;  // attempts allowed per window
  std::size_t queueCapacity = 256;
  // Bytes queued for one peer; a text that would go past is dropped like one
  // that finds the queue full.
  std::size_t queueBytes = 16u << 20;
  std::size_t maxMessage = 8u << 20;  // 8 MiB; one more byte ends the connection
  // Longest wait for the shared directory or another node during a join.
  Duration crossNodeTimeout = std::chrono::seconds(3);
};

// 127.0.0.0/8 and ::1: the default trusted proxies.
std::vector<AddrBlock> loopbackBlocks();

// The stand-alone relay: X-Forwarded-For believed only from `trustedProxies`,
// attempts limited, "relay: …" log lines.
Policy relayPolicy(std::vector<AddrBlock> trustedProxies = loopbackBlocks());
// The host's embedded service; lines "内置信令：…".
Policy embeddedPolicy();

}  // namespace omb::relay
