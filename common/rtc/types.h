#pragma once
// Plain records of the WebRTC wrapper: candidates, descriptions and
// the state names the rest of the code logs. No GStreamer types here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace omb::rtc {

// The candidate initialisation record of the WebRTC standard.
struct IceCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
enum class GatheringState { New, Gathering, Complete };

// Standard lower-case names ("connected", "failed", ...).
std::string_view stateName(PeerState s);
std::string_view stateName(IceState s);
std::string_view stateName(GatheringState s);

}  // namespace omb::rtc
