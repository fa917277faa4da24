// Pieces of the service without sockets: hub, text classification, client
// address, query parameters.
#include <gtest/gtest.h>

#include "common/drop_counter.h"
#include "relay/handlers.h"
#include "relay/http_util.h"
#include "relay/hub.h"
#include "relay/net_addr.h"
#include "tests/support/fake_clock.h"

namespace omb::relay {
namespace {

using namespace std::chrono_literals;

TEST(Hub, RegisterFindUnregisterIgnoreLetterCase) {
  Timing t;
  test::FakeClock clock;
  Hub hub(t, clock);
  // Peers are only compared by identity here; aliasing pointers stand in.
  int a = 0, b = 0;
  // The empty owner means that nothing is ever deleted through these pointers. They point at plain
  // ints, so the hub may store and compare them but must not dereference them.
  std::shared_ptr<Peer> pa(std::shared_ptr<void>(), reinterpret_cast<Peer*>(&a));
  std::shared_ptr<Peer> pb(std::shared_ptr<void>(), reinterpret_cast<Peer*>(&b));
  EXPECT_EQ(hub.registerPeer("abcdefghjk", pa), nullptr);
  EXPECT_EQ(hub.find("ABCDEFGHJK"), pa);
  // Registering under a taken id replaces the peer and returns the displaced one, so that the
  // caller can deal with it.
  EXPECT_EQ(hub.registerPeer("ABCDEFGHJK", pb), pa);  // same entry
  hub.unregister("abcdefghjk", pa.get());             // displaced: removes nothing
  // Unregistering compares the peer as well as the id. Otherwise the late goodbye of a replaced
  // connection would remove its successor.
  EXPECT_EQ(hub.find("abcdefghjk"), pb);
  EXPECT_EQ(hub.hostCount(), 1u);
  hub.unregister("abcdefghjk", pb.get());
  EXPECT_EQ(hub.find("abcdefghjk"), nullptr);
}

TEST(Hub, AttemptWindowIsFixed) {
  Timing t;
  test::FakeClock now;
  Hub hub(t, now);
  // The call counts an attempt and answers in one step: attempts 1 to 30 pass, the 31st is over
  // the limit. Each address has a count of its own.
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(hub.tooManyFails("1.2.3.4")) << i;
  EXPECT_TRUE(hub.tooManyFails("1.2.3.4"));
  EXPECT_FALSE(hub.tooManyFails("5.6.7.8"));
  now += 60'000;  // not more than 60 s yet
  EXPECT_TRUE(hub.tooManyFails("1.2.3.4"));
  // Now 60001 ms after the first attempt. The refused calls in between did not move the start of
  // the window.
  now += 1;
  EXPECT_FALSE(hub.tooManyFails("1.2.3.4"));  // new window, count 1
  // Starts at 2 because the call above was already the first attempt of the new window.
  for (int i = 2; i <= 30; ++i) EXPECT_FALSE(hub.tooManyFails("1.2.3.4"));
  EXPECT_TRUE(hub.tooManyFails("1.2.3.4"));
  // Expired entries of other addresses are swept.
  now += 120'000;
  hub.tooManyFails("9.9.9.9");
  // The call adds its own address while it sweeps, so one entry is left and both earlier addresses
  // are gone.
  EXPECT_EQ(hub.attemptEntries(), 1u);
}

TEST(DropCounter, OneLineASecondCarryingEveryDropSinceTheLast) {
  struct Step {
    std::int64_t atMs;
    std::int64_t line;  // count for a line now; 0: none
  };
  DropCounter c(1000);
  // Drops at 1, 500 and 999 ms are held, and the one at 1000 makes 4. The next line would be due
  // at 2000, so 1999 is held and goes out with the drop at 5000 as 2.
  const Step steps[] = {
      {0, 1},                      // the first drop is reported at once
      {1, 0},    {500, 0}, {999, 0},  // then held back for a second …
      {1000, 4},                   // … and counted into the next line
      {1999, 0}, {5000, 2},        // quiet gaps do not lose the held one
      {5001, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(c.drop(s.atMs), s.line) << s.atMs;
  // The drop at 5001 was still held back; take() hands it over and resets the count.
  EXPECT_EQ(c.take(), 1);  // what closing reports
  EXPECT_EQ(c.take(), 0);
}

TEST(ClassifyText, Table) {
  struct Case {
    const char* text;
    bool object;
    // Set only when the top-level "t" is a string. A nested "t" does not count, the last of two
    // duplicates wins, and escapes are decoded before comparison.
    std::optional<std::string> type;
  };
  // The loop keeps the temporary vector alive until it ends, so binding each row by reference is
  // valid. Text after the closing brace, or a missing brace, makes the whole text no object.
  for (const Case& c : std::vector<Case>{
           {R"({"t":"join","id":"x"})", true, "join"},
           {R"( {"a":{"t":"x"},"t":"leave"} )", true, "leave"},
           {R"({"t":"a","t":"b"})", true, "b"},
           {R"({"t":5})", true, std::nullopt},
           {R"({"t":{"t":"join"}})", true, std::nullopt},
           {R"({"t":["join"]})", true, std::nullopt},
           {R"({"x":1})", true, std::nullopt},
           {R"({"t":"jo\u0069n"})", true, "join"},
           {R"([{"t":"join"}])", false, std::nullopt},
           {R"("join")", false, std::nullopt},
           {R"(5)", false, std::nullopt},
           {R"({"t":"join"} x)", false, std::nullopt},
           {R"({"t":"join")", false, std::nullopt},
           {"", false, std::nullopt},
       }) {
    auto k = classifyText(c.text);
    EXPECT_EQ(k.object, c.object) << c.text;
    EXPECT_EQ(k.type, c.type) << c.text;
  }
  EXPECT_TRUE(serverOnlyType("session.grant"));
  EXPECT_FALSE(serverOnlyType("ctrl"));
  EXPECT_FALSE(serverOnlyType("join"));
}

TEST(ClientAddress, Table) {
  // The rows point at these three rules, so they are kept as locals that outlive the loop. The
  // first believes the forwarded header from loopback peers, the second ignores it even there.
  auto relayRule = relayPolicy().clientAddr;
  auto embedded = embeddedPolicy().clientAddr;
  auto only10 = relayPolicy(*parseAddrBlocks("10.0.0.0/8, 192.0.2.1")).clientAddr;
  struct Case {
    std::optional<std::string> xff;
    std::string peer;
    const ClientAddrRule* rule;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "127.0.0.1", &relayRule, "127.0.0.1"},
           {"", "127.0.0.1", &relayRule, "127.0.0.1"},
           {" 1.2.3.4 , 5.6.7.8", "127.0.0.1", &relayRule, "1.2.3.4"},
           {"1.2.3.4", "::1", &relayRule, "1.2.3.4"},
           {",1.2.3.4", "127.0.0.5", &relayRule, ",1.2.3.4"},
           {"1.2.3.4", "203.0.113.9", &relayRule, "203.0.113.9"},  // untrusted peer
           {"1.2.3.4", "127.0.0.1", &embedded, "127.0.0.1"},
           {"1.2.3.4", "10.9.8.7", &only10, "1.2.3.4"},
           {"1.2.3.4", "192.0.2.1", &only10, "1.2.3.4"},
           {"1.2.3.4", "192.0.2.2", &only10, "192.0.2.2"},
           {"1.2.3.4", "127.0.0.1", &only10, "127.0.0.1"},
       }) {
    EXPECT_EQ(clientAddress(c.xff, c.peer, *c.rule), c.want) << c.xff.value_or("-") << " via " << c.peer;
  }
  // An IPv4 address in its IPv6-mapped form is matched as IPv4, which matters when a dual-stack
  // socket reports peers that way.
  EXPECT_TRUE(addrInBlocks("::ffff:127.0.0.1", loopbackBlocks()));
  EXPECT_FALSE(parseAddrBlocks("10.0.0.0/33"));
  // Names are not resolved; only numeric addresses form a block.
  EXPECT_FALSE(parseAddrBlocks("host.example"));
  EXPECT_EQ(ipText("::ffff:10.1.2.3"), "10.1.2.3");
}

TEST(SplitHostPort, Table) {
  EXPECT_EQ(splitHostPort(":8090")->host, "");
  EXPECT_EQ(splitHostPort(":8090")->port, "8090");
  EXPECT_EQ(splitHostPort("[::1]:80")->host, "::1");
  // The port stays text, so a service name passes through unchanged.
  EXPECT_EQ(splitHostPort("localhost:http")->port, "http");
  std::string err;
  EXPECT_FALSE(splitHostPort("8090", &err));
  EXPECT_EQ(err, "address 8090: missing port in address");
  // An IPv6 address needs brackets, since without them it is unclear which colon starts the port.
  EXPECT_FALSE(splitHostPort("::1:80", &err));
  EXPECT_FALSE(splitHostPort("[::1]80", &err));
}

TEST(Query, GoRules) {
  EXPECT_EQ(queryGet("id=abc&v=1.0&name=My+PC%21", "name"), "My PC!");
  EXPECT_EQ(queryGet("id=a&id=b", "id"), "a");
  // A pair with a broken escape is skipped and the search goes on to the next one with the same
  // name.
  EXPECT_EQ(queryGet("id=%zz&id=ok", "id"), "ok");
  // A semicolon does not separate pairs: the pair that contains one is dropped as a whole, so no
  // value is found.
  EXPECT_EQ(queryGet("id=a;b&x=1", "id"), "");
  EXPECT_EQ(queryGet("name", "name"), "");
  EXPECT_EQ(queryGet("", "id"), "");
  EXPECT_EQ(splitTarget("/ws/agent?id=x").path, "/ws/agent");
  // The path is percent-decoded, so "%61" matches as "a" when the request is routed.
  EXPECT_EQ(splitTarget("/ws/%61gent").path, "/ws/agent");
  EXPECT_EQ(splitTarget("http://h:1/healthz?x").path, "/healthz");
  // The no-break space and the ideographic space, both several bytes in UTF-8, are trimmed like
  // ASCII blanks.
  EXPECT_EQ(trimUnicodeSpace("\xc2\xa0 abc\t\xe3\x80\x80"), "abc");
}

}  // namespace
}  // namespace omb::relay
