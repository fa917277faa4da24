#pragma once
// Plain records of the WebRTC wrapper: errors, candidates, descriptions and
// the state names the rest of the code logs. No GStreamer types here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace omb::rtc {

// Empty message means success: `if (auto e = pc.setRemoteDescription(...))`.
struct Error {
  std::string msg;
  explicit operator bool() const { return !msg.empty(); }
};

template <class T>
struct Result {
  std::optional<T> value;
  Error error;
  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string m) { return Result{std::nullopt, Error{std::move(m)}}; }
  explicit operator bool() const { return value.has_value(); }
};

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
