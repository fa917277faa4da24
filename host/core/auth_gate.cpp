#include "host/core/auth_gate.h"

#include <array>

namespace omb::host {
namespace {

struct GateRule {
  std::string_view type;  // ends in '.': every type with this prefix
  Gate gate;
};

// Exact names win over prefixes; unlisted types are gated.
constexpr std::array<GateRule, 24> kRules = {{
    // The picture this session was granted, and keeping the link alive.
    {"ping", Gate::open},
    {"fb", Gate::open},
    {"prio", Gate::open},
    {"video.cap", Gate::open},
    {"media.transport", Gate::open},
    {"refresh", Gate::open},
    {"stream.pause", Gate::open},
    {"stream.resume", Gate::open},
    {"bw.probe", Gate::open},
    // Signaling and verification; the server's own messages.
    {"p2p.", Gate::open},
    {"auth.", Gate::open},
    {"session.", Gate::open},
    {"relay.", Gate::open},
    {"agent.", Gate::open},
    {"kicked", Gate::open},
    // Acting on the host. "ctrl" releases held keys and buttons and may
    // write the configuration; "audio" starts capturing the host's sound.
    {"mouse", Gate::gated},
    {"key", Gate::gated},
    {"keys.reset", Gate::gated},
    {"ctrl", Gate::gated},
    {"audio", Gate::gated},
    {"input.", Gate::gated},
    {"file.", Gate::gated},
    {"fs.", Gate::gated},
    {"clip.", Gate::gated},
}};

}  // namespace

Gate gateOf(std::string_view type) {
  for (const auto& r : kRules)
    if (!r.type.ends_with('.') && r.type == type) return r.gate;
  for (const auto& r : kRules)
    if (r.type.ends_with('.') && type.starts_with(r.type)) return r.gate;
  return Gate::gated;
}

AuthGate::Verdict AuthGate::admit(Gate g, bool codeSet) {
  if (g == Gate::open || !codeSet || verified_) return Verdict::pass;
  if (asked_) return Verdict::drop;
  asked_ = true;
  return Verdict::dropAndAsk;
}

}  // namespace omb::host
