/*
 * Checks, on fixed strings and numbers and without a network, how a peer's candidates become
 * guesses at further ports. Candidate lines and SDP attributes are parsed first, and addresses are
 * sorted into local and public. A plan then takes one public address and a few anchor ports from
 * the parsed candidates, and candidates are built for the ports around each anchor. Ports already
 * tried are passed in by the caller, which is how a second, wider wave avoids repeating the first.
 */
#include <gtest/gtest.h>

#include "host/p2p/port_predict.h"

namespace omb::host {
namespace {

TEST(ParseCandLine, NotesOnlyWellFormedLines) {
  // Ports 1 and 65535 are accepted, 0 and 70000 refused. A number with a trailing letter is
  // refused as a whole, and so is one too long for an int, rather than being cut short or wrapped.
  struct Case {
    const char* line;
    bool ok;
    std::string addr;
    int port;
    std::string typ;
  } cases[] = {
      {"1 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 5000", true, "203.0.113.7", 40000, "srflx"},
      {"842163049 1 udp 2122260223 192.168.1.5 51234 typ host generation 0", true, "192.168.1.5", 51234, "host"},
      {"1 1 udp 1 1.2.3.4 1 typ host", true, "1.2.3.4", 1, "host"},
      {"1 1 udp 1 1.2.3.4 65535 typ relay", true, "1.2.3.4", 65535, "relay"},
      {"1 1 udp 1 1.2.3.4 0 typ host", false, "", 0, ""},
      {"1 1 udp 1 1.2.3.4 70000 typ host", false, "", 0, ""},
      {"1 1 udp 1 1.2.3.4 5x typ host", false, "", 0, ""},
      {"1 1 udp 1 1.2.3.4 500 type host", false, "", 0, ""},
      {"1 1 udp 1 1.2.3.4 500 typ", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"1 1 udp 1 1.2.3.4 99999999999999999999 typ host", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCandLine(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->addr, c.addr);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->typ, c.typ);
  }
}

TEST(AttrValue, FirstMatchingLineTrimmed) {
  // The spaces around the mid and the carriage return are trimmed off. Of two ufrag lines the
  // first counts, and a missing attribute gives an empty string.
  std::string sdp = "v=0\r\na=mid:  0 \r\na=ice-ufrag:abcd\r\na=ice-ufrag:zzz\r\n";
  EXPECT_EQ(attrValue(sdp, "a=ice-ufrag:"), "abcd");
  EXPECT_EQ(attrValue(sdp, "a=mid:"), "0");
  EXPECT_EQ(attrValue(sdp, "a=fingerprint:"), "");
  EXPECT_EQ(attrValue("", "a=mid:"), "");
}

TEST(IsLocalOnlyAddr, PrivateLinkLocalAndMdnsAreLocal) {
  // An empty address counts as local, and letter case does not matter. In 172.x only 16 to 31 are
  // private, so 15 and 32 are tested below as the nearest public neighbours.
  for (const char* a : {"", "x.local", "ABC.LOCAL", "10.0.0.2", "192.168.1.5", "127.0.0.1",
                        "169.254.3.4", "172.16.0.1", "172.31.255.1", "fe80::1", "FD00::1", "fc00::2"})
    EXPECT_TRUE(isLocalOnlyAddr(a)) << a;
  for (const char* a : {"203.0.113.7", "172.15.0.1", "172.32.0.1", "172.x.0.1", "8.8.8.8", "2001:db8::1"})
    EXPECT_FALSE(isLocalOnlyAddr(a)) << a;
}

TEST(PlanFromCands, ServerReflexiveFirstThenHostPorts) {
  auto plan = planFromCands({{"203.0.113.7", 40000, "srflx"}}, "uf", "");
  EXPECT_EQ(plan.pubIP, "203.0.113.7");
  EXPECT_EQ(plan.anchors, std::vector<int>({40000}));
  EXPECT_EQ(plan.mid, "0");

  // Anchors are the srflx ports in order, then the host ports, each once: 40000, 40001, 5000. The
  // private srflx address is passed over as public address but its port still counts, while the
  // relay port 6000 is left out.
  plan = planFromCands({{"192.168.1.5", 5000, "host"},
                        {"10.0.0.2", 40000, "srflx"},  // local: not the public address
                        {"198.51.100.1", 40001, "srflx"},
                        {"198.51.100.2", 40001, "srflx"},
                        {"x", 6000, "relay"},
                        {"192.168.1.5", 40000, "host"}},
                       "uf", "data");
  EXPECT_EQ(plan.pubIP, "198.51.100.1");
  EXPECT_EQ(plan.anchors, std::vector<int>({40000, 40001, 5000}));
  EXPECT_EQ(plan.mid, "data");

  // Only private host candidates: no public address, nothing to do.
  plan = planFromCands({{"192.168.1.5", 5000, "host"}, {"10.0.0.2", 5001, "host"}}, "", "");
  EXPECT_EQ(plan.pubIP, "");
  EXPECT_TRUE(buildPredictCands(plan, 8, {}).cands.empty());

  // A public host address stands in; seven anchors are cut to six.
  std::vector<candParts> seven;
  // Ports run from 20000 to 20600 in steps of 100; the last one is the one cut.
  for (int i = 0; i < 7; ++i) seven.push_back({"198.51.100.9", 20000 + i * 100, "host"});
  plan = planFromCands(seven, "", "");
  EXPECT_EQ(plan.pubIP, "198.51.100.9");
  EXPECT_EQ(plan.anchors, std::vector<int>({20000, 20100, 20200, 20300, 20400, 20500}));
}

TEST(BuildPredictCands, TwoWavesAroundOneAnchor) {
  predictPlan plan{"203.0.113.7", {40000}, "uf", "0"};
  std::set<int> injected;
  auto w1 = buildPredictCands(plan, 8, injected);
  ASSERT_EQ(w1.cands.size(), 16u);
  std::vector<int> want;
  // Eight ports on each side of the anchor, in ascending order; the anchor itself is left out,
  // which gives 16.
  for (int p = 39992; p <= 40008; ++p)
    if (p != 40000) want.push_back(p);
  EXPECT_EQ(w1.ports, want);
  EXPECT_EQ(w1.cands[0].candidate,
            "candidate:pred39992 1 udp 1 203.0.113.7 39992 typ host generation 0 ufrag uf");
  EXPECT_EQ(w1.cands[0].sdpMid, std::optional<std::string>("0"));
  EXPECT_EQ(w1.cands[0].sdpMLineIndex, std::optional<std::uint16_t>(0));
  EXPECT_EQ(w1.cands[0].usernameFragment, std::optional<std::string>("uf"));

  injected.insert(w1.ports.begin(), w1.ports.end());
  auto w2 = buildPredictCands(plan, 32, injected);
  // A reach of 32 covers 64 ports, less the 16 already injected. That leaves 39968 to 39991 below
  // the anchor and 40009 to 40032 above it, 24 each.
  ASSERT_EQ(w2.cands.size(), 48u);
  EXPECT_EQ(w2.ports.front(), 39968);
  EXPECT_EQ(w2.ports[23], 39991);
  EXPECT_EQ(w2.ports[24], 40009);
  EXPECT_EQ(w2.ports.back(), 40032);

  EXPECT_TRUE(buildPredictCands(plan, 0, {}).cands.empty());
  EXPECT_TRUE(buildPredictCands({"", {40000}, "", "0"}, 8, {}).cands.empty());
}

TEST(BuildPredictCands, StaysInsideThePortRangeWithoutRepeats) {
  predictPlan plan{"203.0.113.7", {1030, 1032, 65530}, "", ""};
  // Around 1030 the range is cut at 1024. Around 1032 only 1030, 1039 and 1040 are new: an anchor
  // is skipped in its own range but may appear in another's. Around 65530 the range ends at 65535.
  auto b = buildPredictCands(plan, 8, {});
  std::vector<int> want = {1024, 1025, 1026, 1027, 1028, 1029, 1031, 1032, 1033, 1034, 1035,
                           1036, 1037, 1038, 1030, 1039, 1040, 65522, 65523, 65524, 65525,
                           65526, 65527, 65528, 65529, 65531, 65532, 65533, 65534, 65535};
  EXPECT_EQ(b.ports, want);
  // Without a fragment: no " ufrag" suffix and null fields.
  EXPECT_EQ(b.cands[0].candidate, "candidate:pred1024 1 udp 1 203.0.113.7 1024 typ host generation 0");
  EXPECT_FALSE(b.cands[0].usernameFragment);
  EXPECT_FALSE(b.cands[0].sdpMid);
  EXPECT_EQ(formatPorts({40000, 40001}), "[40000 40001]");
}

}  // namespace
}  // namespace omb::host
