#pragma once
// The parsers driven with random input. Each target names itself, gives a
// few valid inputs to start from and checks one input: empty on success,
// else what went wrong.
#include <string>
#include <vector>

namespace omb::fuzz {

struct Target {
  const char* name;
  std::vector<std::string> (*seeds)();
  std::string (*check)(const std::string& input);
};

const std::vector<Target>& targets();

}  // namespace omb::fuzz
