#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/port_block.h"
#include "tests/support/udp_peer.h"
#include "viewer/discover/discover.h"

using namespace omb::viewer;
using namespace std::chrono_literals;

TEST(ViewerDiscover, DisplayServerShowsAutoModeOrTheBareAddress) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://10.0.0.2:8090/", "10.0.0.2:8090"},
      {"ws://10.0.0.2:8090", "ws://10.0.0.2:8090"},
      {"https://relay.example.com//", "relay.example.com"},
      {"HTTP://10.0.0.2", "HTTP://10.0.0.2"},  // exact-case prefix only
      {"auto", "自动发现（同网络直连，无需服务器）"},
      {"http://127.0.0.1:8090", "自动发现（同网络直连，无需服务器）"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayServer(c.in), c.want) << c.in;
}

TEST(ViewerDiscover, BroadcastTargetsAreLoopbackLimitedThenEachDirectedBroadcastOnce) {
  auto ip = [](const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
  };
  std::vector<InterfaceAddr> two{{ip("127.0.0.1"), ip("255.0.0.0")},
                                 {ip("192.168.1.23"), ip("255.255.255.0")},
                                 {ip("169.254.3.4"), ip("255.255.0.0")},
                                 {ip("10.1.2.3"), ip("255.0.0.0")},
                                 {ip("192.168.1.99"), ip("255.255.255.0")}};
  EXPECT_EQ(broadcastTargetsFrom(two),
            (std::vector<std::string>{"127.0.0.1", "255.255.255.255", "192.168.1.255",
                                      "10.255.255.255"}));
  EXPECT_EQ(broadcastTargetsFrom(std::nullopt),
            (std::vector<std::string>{"127.0.0.1", "255.255.255.255"}));
  // Whatever this machine has, the first two are fixed.
  auto real = broadcastTargets();
  ASSERT_GE(real.size(), 2u);
  EXPECT_EQ(real[0], "127.0.0.1");
}

namespace {

// A host's discovery socket, answering the first query with every scripted
// reply.
struct Responder {
  omb::test::UdpPeer sock;
  std::thread th;
  std::atomic<int> queries{0};

  Responder(int boundFd, std::vector<std::string> replies) : sock(boundFd) {
    th = std::thread([this, replies = std::move(replies)] {
      while (auto d = sock.receive(10s)) {
        if (d->data != "OVD1 AbCdEfGhJk") continue;
        ++queries;
        for (auto& r : replies) sock.send(d->fromPort, r);
        return;
      }
    });
  }
  ~Responder() { th.join(); }
};

}  // namespace

// Real UDP on loopback: run inside scripts/netns.sh. The discovery range is
// a block of ports held by the test, the host's socket in the middle of it.
TEST(ViewerDiscover, FindsTheHostAnywhereInTheRangeSkippingInvalidAnswers) {
  auto block = omb::test::PortBlock::reserve(omb::test::PortBlock::Proto::udp, 10);
  ASSERT_TRUE(block) << "no run of 10 free UDP ports";
  Responder r(block->take(block->first() + 4),
              {"ovd1 AbCdEfGhJk 47600", "OVD1 AbCdEfGhJk 0", "OVD1 AbCdEfGhJk 70000",
               "OVD1 zzzzzzzzzz 47601", "OVD1 abcdefghjk 47603 extra"});
  auto found = discoverLAN("AbCdEfGhJk", 10s, block->first(), block->last());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "127.0.0.1:47603");
  EXPECT_EQ(r.queries.load(), 1);
}

TEST(ViewerDiscover, InvalidAnswersOnlyMeanNotFoundAtTheDeadline) {
  auto block = omb::test::PortBlock::reserve(omb::test::PortBlock::Proto::udp, 1);
  ASSERT_TRUE(block) << "no free UDP port";
  Responder r(block->take(block->first()),
              {"OVD1 AbCdEfGhJk 0", "OVD1 AbCdEfGhJk 70000", "OVD2 AbCdEfGhJk 1"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverLAN("AbCdEfGhJk", 300ms, block->first(), block->last()));
  // Answers that do not count never end the search early (the wait is in
  // whole milliseconds, one cut per datagram read).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  EXPECT_EQ(r.queries.load(), 1);
}
