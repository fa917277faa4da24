/*
 * Renders the relay's counters as Prometheus text. A helper writes the HELP and TYPE lines of a
 * metric, and its samples follow directly, one per label value where there are labels. The host
 * count and the Redis timing come in as arguments because the counter struct doesn't hold them.
 */
#include "relay/metrics.h"

#include <fmt/format.h>

namespace omb::relay {

namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string metricsText(const Metrics& m, std::size_t hosts, std::optional<std::int64_t> redisRoundTripUs) {
  // Relaxed order is enough, since the values are printed independently and none of them guards
  // other data.
  constexpr auto rx = std::memory_order_relaxed;
  std::string out;
  out.reserve(1024);
  family(out, "relay_hosts", "gauge", "Hosts registered on this node.");
  out += fmt::format("relay_hosts {}\n", hosts);
  family(out, "relay_viewers", "gauge", "Viewer connections open on this node.");
  out += fmt::format("relay_viewers {}\n", m.viewers.load(rx));
  family(out, "relay_pairs", "gauge", "Hosts on this node paired with a viewer.");
  out += fmt::format("relay_pairs {}\n", m.pairs.load(rx));
  family(out, "relay_relayed_bytes_total", "counter", "Message bytes forwarded between paired peers.");
  // Doubled braces are fmt's escape for single ones around the label.
  out += fmt::format("relay_relayed_bytes_total{{direction=\"host_to_viewer\"}} {}\n", m.hostToViewerBytes.load(rx));
  out += fmt::format("relay_relayed_bytes_total{{direction=\"viewer_to_host\"}} {}\n", m.viewerToHostBytes.load(rx));
  family(out, "relay_dropped_messages_total", "counter", "Messages dropped instead of sent.");
  out += fmt::format("relay_dropped_messages_total{{reason=\"queue_full\"}} {}\n", m.queueFullDrops.load(rx));
  out += fmt::format("relay_dropped_messages_total{{reason=\"oversized\"}} {}\n", m.oversizedDrops.load(rx));
  // Before the first measurement the whole family is left out instead of showing a negative time.
  // A value of 1500 prints as 0.001500.
  if (redisRoundTripUs && *redisRoundTripUs >= 0) {
    family(out, "relay_redis_round_trip_seconds", "gauge", "Latest round trip to the shared Redis directory.");
    out += fmt::format("relay_redis_round_trip_seconds {:.6f}\n", double(*redisRoundTripUs) / 1e6);
  }
  return out;
}

}  // namespace omb::relay
