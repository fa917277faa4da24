#pragma once
// The relay's command line: "-name value",
// "-name=value", "--name value", "--name=value"; parsing stops at the first
// argument that is not a flag or after "--".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omb::relay {

struct FlagSpec {
  std::string name;
  std::string def;
  std::string help;
};

struct FlagParse {
  std::map<std::string, std::string> values;  // every flag, defaults filled in
  bool ok = true;
  std::string message;  // on failure: the error line ("flag provided but not defined: -x"); empty for -h
};

FlagParse parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);
// "Usage of PROG:" and one entry per flag, sorted by name.
std::string usageText(std::string_view prog, const std::vector<FlagSpec>& specs);

// The relay's flags.
struct RelayFlags {
  std::string addr = ":8090";
  std::string origin = "*";
  std::string trustedProxy = "127.0.0.0/8,::1";
};
const std::vector<FlagSpec>& relayFlagSpecs();

struct RelayFlagsOutcome {
  std::optional<RelayFlags> flags;  // nothing: print `output` to stderr and exit with `exitCode`
  int exitCode = 0;
  std::string output;
};
RelayFlagsOutcome parseRelayFlags(std::string_view prog, const std::vector<std::string>& args);

}  // namespace omb::relay
