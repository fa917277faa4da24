#pragma once
// Large binary messages on a data channel travel as fragments:
// 0xFE, id (u32 BE), index (u16 BE), count (u16 BE), slice.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace omb {

inline constexpr std::size_t kFragmentThreshold = 60000;  // larger messages are cut
inline constexpr std::size_t kFragmentSlice = 56000;
inline constexpr std::size_t kFragmentHead = 9;
inline constexpr std::size_t kMaxPendingFragments = 8;
// Bytes held for all incomplete messages together: a peer announcing 65535
// slices per id must not make us hold gigabytes.
inline constexpr std::size_t kMaxAssembledBytes = 64u << 20;

// Cuts `msg` into fragments with the given id; empty when it would need more
// than 65535 slices.
std::vector<Bytes> fragmentMessage(ByteView msg, std::uint32_t id,
                                   std::size_t slice = kFragmentSlice);

struct FragmentView {
  std::uint32_t id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  ByteView payload;
};

// Nothing for a fragment shorter than its head, with count 0 or index >= count.
std::optional<FragmentView> parseFragment(ByteView frag);

// Collects fragments per id and yields whole messages. No time-out: an
// incomplete message stays until more than kMaxPendingFragments ids are
// pending, then the one created first goes; a fragment that would take the
// held bytes past kMaxAssembledBytes drops its whole message. Not thread-safe.
class FragmentAssembler {
 public:
  std::optional<Bytes> add(ByteView frag);
  std::size_t pending() const { return pending_.size(); }
  std::size_t heldBytes() const { return held_; }

 private:
  struct Partial {
    std::uint64_t created = 0;  // insertion order stands in for creation time
    std::uint16_t total = 0;
    std::uint16_t got = 0;
    std::size_t size = 0;
    std::vector<std::optional<Bytes>> slots;
  };
  std::map<std::uint32_t, Partial> pending_;
  std::uint64_t serial_ = 0;
  std::size_t held_ = 0;
};

}  // namespace omb
