/*
 * Checks small functions around peer signalling: placing candidate lines in a session description,
 * converting ICE candidates to and from JSON, and working out send limits from a budget or a
 * round-trip time. The checks compare return values alone, mostly from tables of edge cases. No
 * peer connection is opened, and no test depends on another.
 */
#include <gtest/gtest.h>

#include "host/p2p/send_limits.h"
#include "host/p2p/signal_codec.h"

namespace omb::host {
namespace {

TEST(AppendCandidates, WritesLinesWhereTheyBelong) {
  const std::vector<std::string> two = {"candidate:1 1 UDP 2 127.0.0.1 5000 typ host",
                                        "candidate:2 1 TCP 1 127.0.0.1 9 typ host tcptype active"};
  const std::string lines = "a=candidate:1 1 UDP 2 127.0.0.1 5000 typ host\r\n"
                            "a=candidate:2 1 TCP 1 127.0.0.1 9 typ host tcptype active\r\n";
  // Lines go before the first end-of-candidates only, or at the end if there is none. A text
  // without a final line break gets one first, which is why an empty text yields a leading break.
  struct Case {
    std::string sdp;
    std::vector<std::string> cands;
    std::string want;
  } cases[] = {
      {"v=0\r\nm=application\r\n", {}, "v=0\r\nm=application\r\n"},
      {"v=0\r\nm=application\r\n", two, "v=0\r\nm=application\r\n" + lines},
      {"v=0\r\nm=application", two, "v=0\r\nm=application\r\n" + lines},
      {"v=0\r\na=end-of-candidates\r\na=x\r\na=end-of-candidates\r\n", two,
       "v=0\r\n" + lines + "a=end-of-candidates\r\na=x\r\na=end-of-candidates\r\n"},
      {"", two, "\r\n" + lines},
  };
  for (const auto& c : cases) EXPECT_EQ(appendCandidates(c.sdp, c.cands), c.want) << c.sdp;
  EXPECT_EQ(countCandidateLines(appendCandidates("v=0\r\n", two)), 2);
}

TEST(IceFromMap, TakesOnlyWellTypedFields) {
  // A field of the wrong type counts as absent. A numeric index is cut to 16 bits, not rejected:
  // 1.9 gives 1, 70000 gives 4464, -1 gives 65535, and 1e300 is capped at INT64_MAX, whose low 16
  // bits give 65535.
  struct Case {
    const char* json;
    std::string cand;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    std::optional<std::string> ufrag;
  } cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})",
       "candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", 0, "ab"},
      {R"({"candidate":5,"sdpMid":1,"sdpMLineIndex":"0","usernameFragment":null})", "", {}, {}, {}},
      {R"({"sdpMLineIndex":1.9})", "", {}, 1, {}},
      {R"({"sdpMLineIndex":70000})", "", {}, std::uint16_t(70000 % 65536), {}},
      {R"({"sdpMLineIndex":-1})", "", {}, 65535, {}},
      {R"({"sdpMLineIndex":1e300})", "", {}, std::uint16_t(std::uint64_t(INT64_MAX)), {}},
      {R"({})", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = iceFromMap(Json::parse(c.json));
    EXPECT_EQ(r.candidate, c.cand) << c.json;
    EXPECT_EQ(r.sdpMid, c.mid) << c.json;
    EXPECT_EQ(r.sdpMLineIndex, c.index) << c.json;
    EXPECT_EQ(r.usernameFragment, c.ufrag) << c.json;
  }
  EXPECT_EQ(iceFromMap(Json::array()).candidate, "");
}

TEST(IceToJSON, HostCandidatesCarryEmptyMidAndNullFragment) {
  rtc::IceCandidate c{"candidate:1 1 udp 1 127.0.0.1 5 typ host", std::string(), 0, std::nullopt};
  EXPECT_EQ(iceToJSON(c).dump(),
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null})");
  auto back = iceFromMap(iceToJSON(c));
  EXPECT_EQ(back.candidate, c.candidate);
  // An empty mid is a value, so it must come back as an empty string and not as absent.
  EXPECT_EQ(back.sdpMid, std::optional<std::string>(""));
}

TEST(SendLimits, BufferedLimitFollowsTheBudgetDoubledForKeysWithinFloorAndCeiling) {
  // Budget 0 selects a default of 393216. The floor comes before the doubling and the ceiling
  // after: 10000 becomes 49152, then 98304 for a key, while 500000 doubles to 1000000 and is cut
  // to 786432.
  struct Case {
    std::uint64_t budget;
    bool key;
    std::uint64_t want;
  } cases[] = {
      {0, false, 393216},      {0, true, 786432},        {100000, true, 200000},
      {100000, false, 100000}, {500000, true, 786432},   {10000, false, 49152},
      {10000, true, 98304},    {1048576, true, 786432},  {1048576, false, 786432},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bufferedLimit(c.budget, c.key), c.want) << c.budget << " key=" << c.key;
}

TEST(SendLimits, BlockingThresholdIsThreeRoundTripsWithA600msFloor) {
  struct Case {
    int rttMs, want;
  } cases[] = {{0, 600}, {100, 600}, {200, 600}, {250, 750}};
  for (const auto& c : cases) EXPECT_EQ(blockThresholdMs(c.rttMs), c.want) << c.rttMs;
}

}  // namespace
}  // namespace omb::host
