/*
 * Checks how the file pacer turns chunk sizes and link readings into waits and a send rate. A call
 * to take() either spends tokens and returns zero, or returns a time to wait, after which the
 * caller asks again for the same chunk. Lag, round trip and queue readings cut the rate and quiet
 * time raises it, both within fixed bounds. The clock moves only when a test advances it.
 */
#include "host/files/file_pacer.h"

#include <gtest/gtest.h>

#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct PacerTest : ::testing::Test {
  test::NanoClock clock;
  filePacer fp;
  nanoseconds take(std::uint64_t n, std::uint64_t buffered = 0, std::uint64_t limit = 0,
                   std::int64_t lag = 0, std::int64_t rtt = 0) {
    return fp.take(clock.steady(), n, buffered, limit, lag, rtt);
  }
};

TEST_F(PacerTest, FirstChunkWaitsAbout69ms) {
  auto w = take(49155);
  double ms = std::chrono::duration<double, std::milli>(w).count();
  // The pacer starts with about 13,107 tokens, so 36,048 bytes are short; at 524,288 bytes a
  // second they take 68.76 ms.
  EXPECT_NEAR(ms, (49155.0 - 13107) / 524288 * 1000, 0.01);
  EXPECT_NEAR(ms, 68.76, 0.1);
  EXPECT_EQ(fp.rateNow(), 524288);
  clock.advance(w);
  EXPECT_EQ(take(49155), nanoseconds(0));  // refilled enough now
}

TEST_F(PacerTest, LagHalvesRateAndCutsTokens) {
  take(100);  // first use
  clock.advance(milliseconds(100));
  take(49155, 0, 0, 300);
  EXPECT_EQ(fp.rateNow(), 262144);
  EXPECT_LE(fp.tokens, 49155.0);
  // The clock stands still here, so a second cut needs no pause after the first.
  take(49155, 0, 0, 300);
  take(49155, 0, 0, 300);
  EXPECT_EQ(fp.rateNow(), 131072);  // floor
  take(49155, 0, 0, 259);
  EXPECT_EQ(fp.rateNow(), 131072);
}

// A cut needs a round trip both 180 ms above the lowest one seen and above 200 ms. A lowest of 40
// puts the first bound at 220, a lowest of 10 at 190.
TEST_F(PacerTest, RoundTripRules) {
  take(100, 0, 0, 0, 40);
  EXPECT_EQ(fp.rttMin, 40);
  take(100, 0, 0, 0, 230);  // above 220 and above 200
  EXPECT_EQ(fp.rateNow(), 262144);

  filePacer other;
  other.take(clock.steady(), 100, 0, 0, 0, 10);
  other.take(clock.steady(), 100, 0, 0, 0, 195);  // above 190 but not above 200
  EXPECT_EQ(other.rateNow(), 524288);
  EXPECT_EQ(other.rttMin, 10);
}

TEST_F(PacerTest, BufferTrouble) {
  struct Case {
    std::uint64_t buffered, limit;
    bool trouble;
  } cases[] = {
      {600000, 0, true},      // above 2 x 262,144
      {500000, 0, false},
      {200000, 49152, true},  // above 98,304 and above 163,840
      {150000, 49152, false}, // below the absolute floor
      {700000, 393216, false},
      {800000, 393216, true},
  };
  for (auto& c : cases) {
    // A new pacer per row keeps one row's cut out of the next.
    filePacer p;
    p.take(clock.steady(), 100, c.buffered, c.limit, 0, 0);
    EXPECT_EQ(p.rateNow(), c.trouble ? 262144 : 524288) << c.buffered << " / " << c.limit;
  }
}

TEST_F(PacerTest, GrowsBy30PercentPerQuietPeriod) {
  take(100);
  for (int i = 0; i < 20; ++i) {  // 2 s of sending, every 100 ms
    clock.advance(milliseconds(100));
    take(100);
  }
  // Two gains fit into the 2 s: 524,288 becomes about 681,574, then 886,046.
  EXPECT_EQ(fp.rateNow(), std::int64_t(524288 * 1.3 * 1.3));

  for (int i = 0; i < 200; ++i) {
    clock.advance(milliseconds(950));
    take(100);
  }
  EXPECT_EQ(fp.rateNow(), 6291456);  // ceiling
}

TEST_F(PacerTest, WaitsAreBounded) {
  take(100);
  // Tiny shortfall: at least 5 ms.
  fp.tokens = 0;
  // Ten bytes would need only about 0.02 ms at this rate.
  EXPECT_EQ(take(10), milliseconds(5));
  // A huge chunk at the floor rate: at most 400 ms.
  for (int i = 0; i < 5; ++i) take(1, 0, 0, 500);
  // Without the bound this would be about 76 s at 131,072 bytes a second.
  EXPECT_EQ(take(10'000'000), milliseconds(400));
}

TEST_F(PacerTest, TokensCapAtTwoChunks) {
  take(100);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(take(1000), nanoseconds(0));
  EXPECT_DOUBLE_EQ(fp.tokens, 1000);  // capped at 2000, then 1000 taken
}

}  // namespace
}  // namespace omb::files
