// omb_fuzz [--runs N] [--seed S] [--target NAME]: mutated inputs for each
// parser target; exits 1 with the failing input's seed and bytes on the
// first broken property (sanitizers abort on their own).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "tests/fuzz/mutator.h"
#include "tests/fuzz/targets.h"

using namespace omb::fuzz;

namespace {

void dump(const std::string& s) {
  std::size_t n = std::min<std::size_t>(s.size(), 256);
  for (std::size_t i = 0; i < n; ++i) std::fprintf(stderr, "%02x", unsigned(std::uint8_t(s[i])));
  std::fprintf(stderr, "%s\n", s.size() > n ? "…" : "");
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  std::uint64_t seed = 1;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--target")) only = argv[i + 1];
  }
  // Parsers log what they refuse; thousands of lines would only slow this down.
  omb::logInit({.prefix = "fuzz", .toStderr = false});
  int ran = 0;
  for (const Target& t : targets()) {
    if (!only.empty() && only != t.name) continue;
    ++ran;
    auto seeds = t.seeds();
    for (const auto& s : seeds)
      if (auto err = t.check(s); !err.empty()) {
        std::fprintf(stderr, "%s: a seed fails: %s\n", t.name, err.c_str());
        return 1;
      }
    Mutator m(seed);
    std::string last = seeds.front();
    for (long i = 0; i < runs; ++i) {
      const std::string& base = m.chance(70) ? seeds[m.below(seeds.size())] : last;
      std::string in = m.mutate(base, seeds[m.below(seeds.size())]);
      if (auto err = t.check(in); !err.empty()) {
        std::fprintf(stderr, "%s: input %ld of seed %llu: %s\n", t.name, i, (unsigned long long)seed, err.c_str());
        dump(in);
        return 1;
      }
      // Mutations build on each other now and then, reaching deeper shapes.
      if (in.size() < (64u << 10)) last = std::move(in);
    }
    std::printf("%s: %ld inputs, no fault\n", t.name, runs);
  }
  if (ran == 0) {
    std::fprintf(stderr, "no target named %s\n", only.c_str());
    return 2;
  }
  return 0;
}
