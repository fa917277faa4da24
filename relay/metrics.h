#pragma once
// Counters an operator scrapes from "/metrics" (Prometheus text format).
// Atomics bumped by the reader tasks; read without a lock when scraped, so a
// scrape may see one counter a message ahead of another.
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace omb::relay {

struct Metrics {
  std::atomic<std::int64_t> viewers{0};  // open viewer connections
  std::atomic<std::int64_t> pairs{0};    // hosts with a paired viewer
  std::atomic<std::uint64_t> hostToViewerBytes{0};
  std::atomic<std::uint64_t> viewerToHostBytes{0};
  std::atomic<std::uint64_t> queueFullDrops{0};
  std::atomic<std::uint64_t> oversizedDrops{0};
};

// The exposition body, one family per metric with HELP and TYPE lines;
// `hosts` is the online table's count; `redisRoundTripUs` (with a shared
// directory) the latest round trip to it, negative before the first.
std::string metricsText(const Metrics& m, std::size_t hosts,
                        std::optional<std::int64_t> redisRoundTripUs = std::nullopt);

// The Content-Type of that body.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace omb::relay
