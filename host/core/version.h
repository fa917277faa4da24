#pragma once
#include <string_view>

namespace omb::host {

// Sent in the registration URL, "agent.auth" and "agent.hello".
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace omb::host
