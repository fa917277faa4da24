#pragma once
// Seeded byte-level mutations: flips, inserts, deletes, truncation, splices
// and bytes that parsers treat specially.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace omb::fuzz {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n ? std::size_t(rng_() % n) : 0; }
  bool chance(int percent) { return int(below(100)) < percent; }

  // One to eight mutations of `in`; `other` is spliced from sometimes.
  std::string mutate(std::string in, const std::string& other);

 private:
  char special();
  std::mt19937_64 rng_;
};

}  // namespace omb::fuzz
