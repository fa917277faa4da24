// The LAN beacon with real datagrams on loopback, on ports of the test's own.
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/core/beacon.h"
#include "tests/support/port_block.h"
#include "tests/support/udp_peer.h"

namespace omb::host {
namespace {

using namespace std::chrono_literals;
using omb::test::PortBlock;
using omb::test::UdpPeer;

TEST(Beacon, AnswersOnlyItsOwnCodeWithTheSignalingPort) {
  logClearRecent();
  auto b = LanBeacon::start("abcdEFGH23", 47603, 0, 0);
  ASSERT_TRUE(b);
  ASSERT_GT(b->port(), 0);
  EXPECT_TRUE(logContains("局域网发现已开启：UDP " + std::to_string(b->port()) + "（同网络的电脑输码即可连）"));
  UdpPeer c;
  ASSERT_TRUE(c.ok());
  c.send(b->port(), "OVD1 abcdEFGH23");
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603");
  c.send(b->port(), "   OVD1   ABCDefgh23  \r\n");
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603");
  // Queries that must go unanswered come from a second socket, each followed
  // by a good query: the beacon reads one datagram at a time, so once the
  // good one is answered any answer to the bad one has already arrived.
  UdpPeer other;
  for (std::string bad : std::vector<std::string>{"ovd1 abcdEFGH23", "OVD2 abcdEFGH23", "OVD1 abcdEFGH24", "OVD1", "",
                          std::string("OVD1 abcdEFGH23\0", 16), std::string(5000, 'A'),
                          // Over 512 bytes: read truncated, so the code at the end is lost.
                          "OVD1 " + std::string(600, ' ') + "abcdEFGH23"}) {
    std::size_t before = b->received();
    other.send(b->port(), bad);
    c.send(b->port(), "OVD1 abcdEFGH23");
    EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603") << bad.substr(0, 20);
    EXPECT_EQ(b->received(), before + 2) << bad.substr(0, 20);
    EXPECT_FALSE(other.reply(0ms)) << bad.substr(0, 20);
  }
  // Padding that ends within 512 bytes still matches.
  c.send(b->port(), "OVD1 abcdEFGH23" + std::string(600, ' '));
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603");
  // A flood is answered datagram by datagram without trouble.
  // (The kernel may drop part of it; the responder must still be there.)
  for (int i = 0; i < 300; i++) c.send(b->port(), "OVD1 zzzzzzzzzz");
  std::optional<std::string> r;
  for (int i = 0; i < 20 && !r; i++) {
    c.send(b->port(), "OVD1 abcdEFGH23");
    r = c.reply(1s);
  }
  EXPECT_EQ(r, "OVD1 abcdEFGH23 47603");
}

TEST(Beacon, TakesTheFirstFreePortOfItsRangeAndLogsWhenNoneIs) {
  auto block = PortBlock::reserve(PortBlock::Proto::udp, 10);
  ASSERT_TRUE(block) << "no run of 10 free UDP ports";
  const int first = block->first(), last = block->last();
  // The first two stay taken.
  for (int p = first + 2; p <= last; p++) block->release(p);
  auto b = LanBeacon::start("abcdEFGH23", 47600, first, last);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), first + 2);
  UdpPeer c;
  c.send(b->port(), "OVD1 abcdEFGH23");
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47600");

  // A range with every port taken.
  logClearRecent();
  auto all = PortBlock::reserve(PortBlock::Proto::udp, 3);
  ASSERT_TRUE(all);
  EXPECT_FALSE(LanBeacon::start("abcdEFGH23", 47600, all->first(), all->last()));
  EXPECT_TRUE(logContains("局域网发现未能监听 UDP " + std::to_string(all->first()) + "~" +
                          std::to_string(all->last()) + "（可能被占用）"));
}

}  // namespace
}  // namespace omb::host
