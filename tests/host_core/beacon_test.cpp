// The LAN beacon with real datagrams on loopback.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/core/beacon.h"

namespace omb::host {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Test ports away from the real range so a running host cannot interfere.
constexpr int kFirst = 47701, kLast = 47710;

struct Client {
  asio::io_context io;
  udp::socket s{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  void send(int port, const std::string& data) {
    s.send_to(asio::buffer(data), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The reply, or none within `d`.
  std::optional<std::string> reply(std::chrono::milliseconds d) {
    std::string buf(1024, '\0');
    udp::endpoint from;
    std::size_t n = 0;
    bool got = false;
    s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t k) {
      if (!ec) {
        n = k;
        got = true;
      }
    });
    io.restart();
    io.run_for(d);
    if (!got) {
      s.cancel();
      io.restart();
      io.run();
      return std::nullopt;
    }
    return buf.substr(0, n);
  }
};

TEST(Beacon, AnswersItsCodeOnly) {
  logClearRecent();
  auto b = LanBeacon::start("abcdEFGH23", 47603, kFirst, kLast);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), kFirst);
  EXPECT_TRUE(logContains("局域网发现已开启：UDP 47701（同网络的电脑输码即可连）"));
  Client c;
  c.send(b->port(), "OVD1 abcdEFGH23");
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603");
  c.send(b->port(), "   OVD1   ABCDefgh23  \r\n");
  EXPECT_EQ(c.reply(5s), "OVD1 abcdEFGH23 47603");
  for (std::string bad : std::vector<std::string>{"ovd1 abcdEFGH23", "OVD2 abcdEFGH23", "OVD1 abcdEFGH24", "OVD1", "",
                          std::string("OVD1 abcdEFGH23\0", 16), std::string(5000, 'A')}) {
    c.send(b->port(), bad);
    EXPECT_FALSE(c.reply(300ms)) << bad.substr(0, 20);
  }
  // Over 512 bytes: read truncated, so the code at the end is lost...
  c.send(b->port(), "OVD1 " + std::string(600, ' ') + "abcdEFGH23");
  EXPECT_FALSE(c.reply(300ms));
  // ...while padding that ends within 512 bytes still matches.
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

TEST(Beacon, PortsTaken) {
  asio::io_context io;
  std::vector<std::unique_ptr<udp::socket>> held;
  for (int p = kFirst; p < kFirst + 2; p++)
    held.push_back(std::make_unique<udp::socket>(io, udp::endpoint(udp::v4(), p)));
  auto b = LanBeacon::start("abcdEFGH23", 47600, kFirst, kLast);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), kFirst + 2);
  b.reset();
  for (int p = kFirst + 2; p <= kLast; p++)
    held.push_back(std::make_unique<udp::socket>(io, udp::endpoint(udp::v4(), p)));
  logClearRecent();
  EXPECT_FALSE(LanBeacon::start("abcdEFGH23", 47600, kFirst, kLast));
  EXPECT_TRUE(logContains("局域网发现未能监听 UDP 47701~47710（可能被占用）"));
}

}  // namespace
}  // namespace omb::host
