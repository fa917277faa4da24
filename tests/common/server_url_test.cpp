#include "common/server_url.h"

#include <gtest/gtest.h>

namespace omb {
namespace {

// Host start-up (embedded service) and viewer server selection (LAN first)
// both decide with this function.
TEST(ServerURL, IsLocalServer) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"", true},
      {"  ", true},
      {"  LAN/ ", true},
      {"lan", true},
      {"auto", true},
      {"AUTO", true},
      {"http://auto/", true},
      {"local", true},
      {"Embedded", true},
      {"ws://localhost:1234", true},
      {"localhost:8090", true},
      {"wss://LOCALHOST/", true},
      {"HTTPS://LOCALHOST//", true},
      {"ws://127.0.0.1:8090/", true},
      {"http://127.0.0.1:8090", true},
      {"0.0.0.0", true},
      {"http://[::1]:8090", true},
      {"[::1]:8090", true},
      {"::1", true},
      {"[::1]", true},  // the IPv6 loopback without a port is still this machine
      {"http://[::1]/", true},
      {"http://127.0.0.2:8090", false},
      {"192.168.1.10:8090", false},
      {"https://10.0.0.9", false},
      {"http://10.0.0.1:8090", false},
      {"relay.example", false},
      {"localhost.example:80", false},
      {"[::1]:80:90", false},
      {"[::2]:8090", false},
      {"autox", false},
      {"ftp://localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalServer(c.in), c.want) << '"' << c.in << '"';
}

TEST(ServerURL, ParseWsURL) {
  struct Case {
    const char* in;
    bool ok;
    bool secure = false;
    const char *host = "", *port = "", *target = "", *hostHeader = "";
  } cases[] = {
      {"ws://[::1]:8090/ws/viewer?x=1", true, false, "::1", "8090", "/ws/viewer?x=1", "[::1]:8090"},
      {"ws://h/ws/viewer", true, false, "h", "80", "/ws/viewer", "h"},
      {"wss://relay.example", true, true, "relay.example", "443", "/", "relay.example"},
      {"ws://127.0.0.1:47600?id=a", true, false, "127.0.0.1", "47600", "/?id=a", "127.0.0.1:47600"},
      {"ws://user:pw@h:9/x", true, false, "h", "9", "/x", "h:9"},
      {"ws://h:/", true, false, "h", "80", "/", "h:"},
      {"ws://[::1]/", true, false, "::1", "80", "/", "[::1]"},
      {"http://h/", false},
      {"https://h/", false},
      {"ws://:80/", false},
      {"ws://", false},
      {"ws://[::1/", false},
      {"ws://[::1]x/", false},
  };
  for (const auto& c : cases) {
    auto u = parseWsURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->secure, c.secure) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.in;
  }
}

}  // namespace
}  // namespace omb
