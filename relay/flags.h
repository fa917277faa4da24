#pragma once
// The relay's command line: "-name value",
// "-name=value", "--name value", "--name=value"; parsing stops at the first
// argument that is not a flag or after "--".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace omb::relay {

struct flagSpec {
  std::string name;
  std::string def;
  std::string help;
};

// Every flag by name, defaults filled in; or the error line ("flag provided
// but not defined: -x"), empty when -h or -help asked for the usage.
Result<std::map<std::string, std::string>> parseFlags(const std::vector<flagSpec>& specs,
                                                      const std::vector<std::string>& args);
// "Usage of PROG:" and one entry per flag, sorted by name.
std::string usageText(std::string_view prog, const std::vector<flagSpec>& specs);

// The relay's flags.
struct RelayFlags {
  std::string addr = ":8090";
  std::string origin = "*";
  std::string trustedProxy = "127.0.0.0/8,::1";
  std::string tlsCert;  // both empty: plain HTTP
  std::string tlsKey;
  std::string turn;        // TURN server URL; empty: none
  std::string turnSecret;  // its use-auth-secret; never logged
  std::string updates;     // folder of published host releases; empty: none
  std::string adminToken;  // file holding the admin token for update pushes; empty: no admin endpoint
  std::string redis;       // URL of the directory shared with other nodes; empty: this node alone
};
const std::vector<flagSpec>& relayFlagSpecs();

struct RelayFlagsOutcome {
  std::optional<RelayFlags> flags;  // nothing: print `output` to stderr and exit with `exitCode`
  int exitCode = 0;
  std::string output;
};
RelayFlagsOutcome parseRelayFlags(std::string_view prog, const std::vector<std::string>& args);

}  // namespace omb::relay
