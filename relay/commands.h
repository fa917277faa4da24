#pragma once
// The relay's commands besides serving:
//   relay keygen -out KEY.pem            a publisher key pair (prints the public key)
//   relay publish -updates DIR -key KEY.pem -version V [-notes T] FILE
//   relay push-update [-addr HOST:PORT] -admin-token FILE [VERSION]
#include <optional>
#include <string>
#include <vector>

namespace omb::relay {

// The exit status of the command `args[0]` names; none when it names none.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace omb::relay
