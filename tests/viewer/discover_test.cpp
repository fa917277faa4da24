#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "viewer/discover/discover.h"

using namespace omb::viewer;
using namespace std::chrono_literals;

TEST(ViewerDiscover, DisplayServerTable) {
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

TEST(ViewerDiscover, BroadcastTargets) {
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

// A host's discovery socket on one of the ports, answering each query with
// the next scripted reply.
struct Responder {
  int fd = -1;
  std::thread th;
  std::atomic<int> queries{0};
  std::vector<std::string> replies;

  Responder(int port, std::vector<std::string> r) : replies(std::move(r)) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    th = std::thread([this] {
      char buf[512];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        if (std::string(buf, std::size_t(n)) != "OVD1 AbCdEfGhJk") continue;
        ++queries;
        for (auto& r : replies)
          ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        return;
      }
    });
  }
  ~Responder() {
    if (th.joinable()) th.join();
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Real UDP on loopback: run inside scripts/netns.sh.
TEST(ViewerDiscover, FindsHostSkippingInvalidAnswers) {
  Responder r(47605, {"ovd1 AbCdEfGhJk 47600", "OVD1 AbCdEfGhJk 0", "OVD1 AbCdEfGhJk 70000",
                      "OVD1 zzzzzzzzzz 47601", "OVD1 abcdefghjk 47603 extra"});
  ASSERT_GE(r.fd, 0) << "port 47605 busy";
  auto found = discoverLAN("AbCdEfGhJk", 3s);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "127.0.0.1:47603");
  EXPECT_EQ(r.queries.load(), 1);
}

TEST(ViewerDiscover, InvalidAnswersOnlyMeanNotFoundAtDeadline) {
  Responder r(47610, {"OVD1 AbCdEfGhJk 0", "OVD1 AbCdEfGhJk 70000", "OVD2 AbCdEfGhJk 1"});
  ASSERT_GE(r.fd, 0) << "port 47610 busy";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverLAN("AbCdEfGhJk", 300ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}
