#pragma once
#include <string_view>

namespace omb::host {

// Sent in the registration URL, "agent.auth" and "agent.hello". Defined in
// version.cpp alone, so a build of another version relinks one small object.
extern const std::string_view kVersion;

}  // namespace omb::host
