#include <gtest/gtest.h>

#include "common/discovery.h"
#include "common/fragment.h"
#include "common/media.h"

using namespace omb;

static Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}

TEST(Media, RoundTripAndBounds) {
  Bytes payload = B({9, 8, 7});
  Bytes m = buildMedia(kKindFrame, R"({"full":1})", payload);
  ASSERT_EQ(m.size(), 5u + 10 + 3);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(getU32(m.data() + 1), 10u);
  auto v = parseMedia(m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->header, R"({"full":1})");
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), payload);

  struct Case { Bytes msg; bool ok; };
  const Case cases[] = {
      {B({}), false},
      {B({1, 0, 0, 0}), false},
      {B({1, 0, 0, 0, 0}), false},              // header length 0
      {B({1, 0, 0, 0, 2, '{'}), false},         // truncated header
      {B({1, 0, 0, 0, 2, '{', '}'}), true},     // empty payload is fine
      {B({1, 0, 0, 0x10, 0x01}), false},        // 4097
      {B({1, 0xff, 0xff, 0xff, 0xff, 1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMedia(c.msg).has_value(), c.ok);
}

TEST(FileChunk, RoundTripAndBounds) {
  Bytes data(1000, 0x5a);
  Bytes m = buildFileChunk("up7", data);
  EXPECT_EQ(m[0], 2);
  auto v = parseFileChunk(m);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "up7");
  EXPECT_EQ(v->data.size(), 1000u);

  EXPECT_FALSE(parseFileChunk(B({2, 0})));
  EXPECT_FALSE(parseFileChunk(B({3, 0, 0, 1})));
  EXPECT_FALSE(parseFileChunk(B({2, 0, 5, '{', '}'})));
  auto bad = parseFileChunk(B({2, 0, 2, 'x', 'y', 1, 2}));  // header not JSON
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->id, "");
  EXPECT_EQ(bad->data.size(), 2u);
}

TEST(Fragment, SizesAndRoundTrip) {
  struct Case { std::size_t len; std::size_t parts; };
  for (auto c : {Case{1, 1}, Case{56000, 1}, Case{56001, 2}, Case{60001, 2}, Case{112000, 2},
                 Case{112001, 3}}) {
    Bytes msg(c.len);
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = std::uint8_t(i * 31);
    auto frags = fragmentMessage(msg, 42);
    ASSERT_EQ(frags.size(), c.parts) << c.len;
    FragmentAssembler a;
    std::optional<Bytes> whole;
    for (std::size_t i = frags.size(); i-- > 0;) whole = a.add(frags[i]);  // reverse order
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, msg);
    EXPECT_EQ(a.pending(), 0u);
  }
  EXPECT_TRUE(fragmentMessage(Bytes(), 1).empty());
}

TEST(Fragment, ReceiverRules) {
  FragmentAssembler a;
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 0, 0})));        // 8 bytes
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 1})));  // count 0
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 2, 0, 2, 1})));  // index == count
  EXPECT_EQ(a.pending(), 0u);

  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 0, 0, 2, 'a'})));
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 0, 0, 2, 'z'})));     // repeated index ignored
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 1, 0, 3, 'q'})));     // count mismatch ignored
  auto whole = a.add(B({0xFE, 0, 0, 0, 1, 0, 1, 0, 2, 'b'}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, B({'a', 'b'}));
}

TEST(Fragment, EvictsOldestOfNinePending) {
  FragmentAssembler a;
  for (int id = 1; id <= 9; ++id) a.add(B({0xFE, 0, 0, 0, id, 0, 0, 0, 2, 'x'}));
  EXPECT_EQ(a.pending(), 9u);
  a.add(B({0xFE, 0, 0, 0, 10, 0, 0, 0, 2, 'x'}));  // evicts id 1
  EXPECT_EQ(a.pending(), 9u);
  EXPECT_TRUE(a.add(B({0xFE, 0, 0, 0, 2, 0, 1, 0, 2, 'y'})));   // id 2 survived
  EXPECT_EQ(a.pending(), 8u);
  EXPECT_FALSE(a.add(B({0xFE, 0, 0, 0, 1, 0, 1, 0, 2, 'y'})));  // id 1 starts afresh
}

// A peer that starts many huge messages and never finishes them: the held
// bytes stay under the cap, and a message that fits still comes through.
TEST(Fragment, HeldBytesStayUnderTheCap) {
  FragmentAssembler a;
  Bytes slice(kFragmentSlice, 7);
  for (std::uint32_t id = 1; id <= 3; ++id)
    for (std::uint16_t i = 0; i < 700; ++i) {
      Bytes f{0xFE, 0, 0, 0, std::uint8_t(id), std::uint8_t(i >> 8), std::uint8_t(i), 0xFF, 0xFF};
      f.insert(f.end(), slice.begin(), slice.end());
      EXPECT_FALSE(a.add(f));
      ASSERT_LE(a.heldBytes(), kMaxAssembledBytes);
    }
  auto frags = fragmentMessage(Bytes(200000, 1), 99);
  std::optional<Bytes> whole;
  for (auto& f : frags) whole = a.add(f);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 200000u);
}

TEST(Discovery, RequestMatching) {
  EXPECT_EQ(discoveryQuery("AbCdEfGhJk"), "OVD1 AbCdEfGhJk");
  EXPECT_TRUE(discoveryRequestMatches("OVD1 abcdefghjk", "AbCdEfGhJk"));
  EXPECT_TRUE(discoveryRequestMatches("   OVD1   ABCDEFGHJK  \r\n", "AbCdEfGhJk"));
  EXPECT_TRUE(discoveryRequestMatches("OVD1abcdefghjk", "AbCdEfGhJk"));
  EXPECT_FALSE(discoveryRequestMatches("ovd1 abcdefghjk", "AbCdEfGhJk"));
  EXPECT_FALSE(discoveryRequestMatches("OVD1 abcdefghjm", "AbCdEfGhJk"));
  EXPECT_FALSE(discoveryRequestMatches("", "AbCdEfGhJk"));
  EXPECT_EQ(discoveryReply("AbCdEfGhJk", 47600), "OVD1 AbCdEfGhJk 47600");
}

TEST(Discovery, ReplyParsing) {
  struct Case { const char* d; std::optional<int> port; };
  const Case cases[] = {
      {"OVD1 abcdefghjk 47600", 47600},
      {"  OVD1\tABCDEFGHJK 47602 extra\n", 47602},
      {"ovd1 abcdefghjk 47600", std::nullopt},
      {"OVD1 abcdefghjm 47600", std::nullopt},
      {"OVD1 abcdefghjk 0", std::nullopt},
      {"OVD1 abcdefghjk 70000", std::nullopt},
      {"OVD1 abcdefghjk 47x", std::nullopt},
      {"OVD1 abcdefghjk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDiscoveryReply(c.d, "AbCdEfGhJk"), c.port) << c.d;
}
