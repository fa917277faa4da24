#pragma once
// A run of consecutive free ports for tests of "first free port of a range"
// scans. Every port stays held by a bound socket of this block (listening,
// for TCP) until the test releases it for the code under test or takes the
// socket over, so a parallel test cannot slip in between. The run is picked
// below the kernel's ephemeral range, where port-0 binds never land.
#include <optional>
#include <vector>

namespace omb::test {

class PortBlock {
 public:
  enum class Proto { udp, tcp };
  // `count` consecutive ports bound on every IPv4 address; none when no
  // free run was found.
  static std::optional<PortBlock> reserve(Proto proto, int count);
  ~PortBlock();
  PortBlock(PortBlock&& o) noexcept;
  PortBlock& operator=(PortBlock&&) = delete;
  PortBlock(const PortBlock&) = delete;

  int first() const { return first_; }
  int last() const { return first_ + int(fds_.size()) - 1; }
  // Closes the holder of `port` so that something else may bind it.
  void release(int port);
  // Hands over the bound socket of `port`; the caller closes it.
  int take(int port);

 private:
  PortBlock(int first, std::vector<int> fds) : first_(first), fds_(std::move(fds)) {}
  int first_ = 0;
  std::vector<int> fds_;  // -1 once released or taken
};

}  // namespace omb::test
