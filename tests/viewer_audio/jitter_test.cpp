// The viewer's jitter buffer: order, gaps, late messages, start level,
// catching up, running dry, and a host clock that runs fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "viewer/audio/jitter_buffer.h"

namespace omb::viewer {
namespace {

// Message `seq` whose samples are all `seq` (easy to follow through).
AudioMessage msg(std::uint32_t seq) {
  AudioMessage m;
  m.seq = seq;
  m.samples.fill(std::int16_t(seq));
  return m;
}

std::vector<std::int16_t> pull(JitterBuffer& j, std::size_t n) {
  std::vector<std::int16_t> out(n, -1);
  j.pull(out.data(), n);
  return out;
}

// Which message each run of samples came from (0 = silence), collapsed.
std::vector<int> runs(const std::vector<std::int16_t>& x) {
  std::vector<int> r;
  for (auto v : x)
    if (r.empty() || r.back() != v) r.push_back(v);
  return r;
}

TEST(Jitter, PlaysOnlyOnce40msAreBufferedThenInOrder) {
  JitterBuffer j;
  j.push(msg(1));
  EXPECT_EQ(runs(pull(j, 160)), std::vector<int>{0});
  EXPECT_FALSE(j.playing());
  j.push(msg(2));
  // Odd pull sizes do not lose or repeat samples.
  std::vector<std::int16_t> all;
  for (std::size_t n : {7u, 313u, 320u}) {
    auto p = pull(j, n);
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(runs(all), (std::vector<int>{1, 2}));
  EXPECT_EQ(std::count(all.begin(), all.end(), 1), 320);
  EXPECT_EQ(std::count(all.begin(), all.end(), 2), 320);
}

TEST(Jitter, SequenceRulesTable) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> seqs;
    std::vector<int> heard;  // runs of what plays
    std::uint64_t late, concealed;
  };
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3}, {1, 2, 3}, 0, 0},
      {"two lost: silence in their place", {1, 4}, {1, 0, 4}, 0, 640},
      {"late and repeated dropped", {5, 6, 5, 6, 4, 7}, {5, 6, 7}, 3, 0},
      {"a jump past five lost starts over", {10, 30, 31}, {10, 30, 31}, 0, 0},
      {"the host's next run starts at 1", {40, 41, 1, 2}, {40, 41, 1, 2}, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer j({.startMs = 0, .maxMs = 1000});
    for (auto s : c.seqs) j.push(msg(s));
    auto out = pull(j, j.bufferedSamples());
    EXPECT_EQ(runs(out), c.heard);
    EXPECT_EQ(j.stats().late, c.late);
    EXPECT_EQ(j.stats().concealed, c.concealed);
  }
}

TEST(Jitter, MoreThan60msIsCutBackToTheNewest40ms) {
  JitterBuffer j;
  for (std::uint32_t s = 1; s <= 12; s++) {
    j.push(msg(s));
    EXPECT_LE(j.bufferedSamples(), 960u) << s;
  }
  auto out = pull(j, j.bufferedSamples());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 12);  // the newest survived
  EXPECT_GT(j.stats().dropped, 0u);
}

TEST(Jitter, RunningDryWaitsFor40msAgain) {
  JitterBuffer j;
  j.push(msg(1));
  j.push(msg(2));
  auto p = pull(j, 800);  // 640 there
  EXPECT_EQ(runs(p), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(j.stats().underruns, 1u);
  EXPECT_FALSE(j.playing());
  j.push(msg(3));
  EXPECT_EQ(runs(pull(j, 160)), std::vector<int>{0});
  j.push(msg(4));
  EXPECT_EQ(runs(pull(j, 160)), std::vector<int>{3});
}

// A host whose sound clock runs 2 % fast (or slow) against the device for a
// minute: the delay stays within 60 ms, and a slow one only ever waits.
TEST(Jitter, ClockDriftNeverBuildsDelay) {
  for (double hostRate : {1.02, 0.98}) {
    SCOPED_TRACE(hostRate);
    JitterBuffer j;
    double hostClock = 0;  // ms of sound the host has sent
    std::uint32_t seq = 0;
    std::size_t most = 0;
    std::vector<std::int16_t> out(160);
    for (int tick = 0; tick < 6000; tick++) {  // the device pulls 10 ms a tick
      hostClock += 10 * hostRate;
      while (hostClock >= 20 * (seq + 1)) j.push(msg(++seq));
      most = std::max(most, j.bufferedSamples());
      j.pull(out.data(), out.size());
    }
    EXPECT_LE(most, 960u);
    EXPECT_GT(j.stats().played, 6000u * 160 * 9 / 10);
  }
}

TEST(Jitter, ResetForgetsEverything) {
  JitterBuffer j;
  j.push(msg(7));
  j.push(msg(8));
  j.reset();
  EXPECT_EQ(j.bufferedSamples(), 0u);
  j.push(msg(3));  // not late after a reset
  EXPECT_EQ(j.stats().late, 0u);
  EXPECT_EQ(j.bufferedSamples(), 320u);
}

}  // namespace
}  // namespace omb::viewer
