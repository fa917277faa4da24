#pragma once
// A command's arguments as hiredis's binary-safe argv calls take them
// (pointers and lengths); the strings must outlive it.
#include <cstddef>
#include <string>
#include <vector>

namespace omb {

struct RedisArgv {
  explicit RedisArgv(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
  }
  int count() const { return int(argv.size()); }
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
};

}  // namespace omb
