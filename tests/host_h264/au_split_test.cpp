/*
 * Turns a raw H.264 byte stream into separate access units and checks how they wait in the
 * encoder's queue. splitComplete cuts a buffer at its delimiters and returns the tail; auPump
 * keeps that tail between reads and releases it on a timer or at the end; pumpAU does the same
 * from a blocking read function. The queue cases push units in by hand under a fake clock, so that
 * times compare exactly.
 */
#include "host/h264/au_split.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/h264/h264_encoder.h"
#include "host/h264/log_ring.h"
#include "tests/support/fake_clock.h"

namespace omb::h264 {
namespace {

using namespace std::chrono_literals;

// 00 00 00 01 09 F0, then a slice of `type` with some payload bytes.
Bytes unitWith(int type, std::uint8_t fill, std::size_t n = 6) {
  // Ten fixed bytes come first, so the default n of 6 gives a 16-byte unit. The tenth is the slice
  // header: type 5 makes it 0x65, a key slice, and type 1 makes it 0x61.
  Bytes b(10 + n, fill);
  const std::uint8_t head[10] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, std::uint8_t(0x60 | type)};
  std::copy(std::begin(head), std::end(head), b.begin());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SplitComplete, EmitsEveryUnitBeforeTheLastDelimiter) {
  Bytes a = unitWith(5, 0xAA), b = unitWith(1, 0xBB), c = unitWith(1, 0xCC);
  std::vector<Bytes> out;
  // Nothing after the last unit proves it complete, so it comes back as the rest instead of going
  // to the callback.
  Bytes rest = splitComplete(cat({a, b}), [&](Bytes u) { out.push_back(std::move(u)); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(rest, b);

  out.clear();
  rest = splitComplete(cat({a, b, c}), [&](Bytes u) { out.push_back(std::move(u)); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], b);
  EXPECT_EQ(rest, c);

  // A lone unit, and a three-byte start code, are left whole.
  out.clear();
  EXPECT_EQ(splitComplete(a, [&](Bytes u) { out.push_back(std::move(u)); }), a);
  Bytes three{0, 0, 1, 9, 0xF0, 0x41, 1, 2, 0, 0, 1, 9, 0xF0, 0x41};
  rest = splitComplete(three, [&](Bytes u) { out.push_back(std::move(u)); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes({0, 0, 1, 9, 0xF0, 0x41, 1, 2}));
}

TEST(AuPump, DelimiterSplitAcrossReadsAndIdleFlush) {
  Bytes a = unitWith(5, 0xAA), b = unitWith(1, 0xBB);
  Bytes all = cat({a, b});
  std::vector<Bytes> out;
  auPump pump([&](Bytes u) { out.push_back(std::move(u)); });
  // Cut inside B's delimiter: A is only complete once the rest arrives.
  std::size_t cut = a.size() + 3;
  // This read holds 19 bytes: the 16 of A and the three zeros of B's start code. Zeros alone are
  // no delimiter, so A has to be held.
  pump.onChunk(ByteView(all).first(cut));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(pump.armed());
  pump.onChunk(ByteView(all).subspan(cut));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], a);
  // B leaves when the timer fires...
  EXPECT_TRUE(pump.armed());
  pump.onTimer();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], b);
  EXPECT_FALSE(pump.armed());
  // ...or when a third delimiter arrives.
  pump.onChunk(cat({b, a}));
  // The 0xCC unit brings the third delimiter, which frees A after B. It has nothing behind it, so
  // it leaves only through finish(), as the fifth unit.
  pump.onChunk(unitWith(1, 0xCC));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], b);
  EXPECT_EQ(out[3], a);
  pump.finish();
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(pump.pending(), 0u);
}

TEST(PumpAU, FlushesTheLastUnitAfterQuietAndReturnsTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Bytes a = unitWith(5, 0xAA), b = unitWith(1, 0xBB);
  Bytes both = cat({a, b});
  std::mutex mu;
  std::vector<Bytes> out;
  std::atomic<int> count{0};
  std::thread pumpT([&] {
    std::string err = pumpAU(
        [&](std::uint8_t* p, std::size_t n, std::string& e) -> std::size_t {
          ssize_t r = ::read(fds[0], p, n);
          if (r <= 0) e = "EOF";
          return r > 0 ? std::size_t(r) : 0;
        },
        0ms, [&](Bytes u) {
          std::lock_guard lk(mu);
          out.push_back(std::move(u));
          ++count;
        });
    EXPECT_EQ(err, "EOF");
  });
  ASSERT_EQ(::write(fds[1], both.data(), both.size()), ssize_t(both.size()));
  // Both arrive without the writer closing: B by the idle flush.
  for (int i = 0; i < 1000 && count < 2; ++i) std::this_thread::sleep_for(5ms);
  // Checked while the pipe is still open, so the end of the stream can't be what released B. The
  // poll above gives up after 1000 × 5 ms, so a missing flush fails here instead of hanging.
  EXPECT_EQ(count.load(), 2);
  ::close(fds[1]);
  pumpT.join();
  ::close(fds[0]);
  std::lock_guard lk(mu);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], b);
}

TEST(UnitKinds, KeyUnitsAndCodecString) {
  Bytes sps{0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x65, 1, 2};
  EXPECT_TRUE(isKeyUnit(sps));
  EXPECT_TRUE(isKeyUnit(unitWith(5, 1)));
  EXPECT_FALSE(isKeyUnit(unitWith(1, 1)));
  EXPECT_EQ(spsCodec(sps), "avc1.64001f");
  EXPECT_EQ(spsCodec(unitWith(1, 1)), "");
  EXPECT_EQ(spsCodec(Bytes{0, 0, 1, 0x67, 0x64, 0x00}), "");  // too short
}

TEST(EncoderQueue, KeyUnitReplacesAFullQueueAndOthersAreDropped) {
  omb::test::FakeClock clock{1000};
  h264Encoder enc(64, 48, 64, 48, clock);
  // Three plain units and a key unit fill the queue to 4. At that size a plain unit is counted as
  // dropped, while a key unit clears those waiting, since decoding can restart from it.
  for (int i = 0; i < 3; ++i) enc.push(unitWith(1, std::uint8_t(i)));
  enc.push(unitWith(5, 9));
  EXPECT_EQ(enc.aus.size(), 4u);
  enc.push(unitWith(1, 7));
  EXPECT_EQ(enc.dropped.load(), 1);
  EXPECT_EQ(enc.aus.size(), 4u);
  enc.push(unitWith(5, 8));
  ASSERT_EQ(enc.aus.size(), 1u);
  auto au = enc.aus.tryPop();
  ASSERT_TRUE(au);
  EXPECT_TRUE(au->key);
  EXPECT_EQ(au->data, unitWith(5, 8));
  EXPECT_EQ(au->feed, au->ready);  // no write pending
  // Units shorter than 8 bytes are ignored.
  enc.push(Bytes{0, 0, 1, 9, 0xF0});
  EXPECT_EQ(enc.aus.size(), 0u);
}

TEST(EncoderQueue, KeepsTheNewest16WriteTimesAndPairsThemOldestFirst) {
  omb::test::FakeClock clock{1000};
  h264Encoder enc(2, 2, 2, 2, clock);
  Bytes frame(16, 0);
  for (int i = 0; i < 17; ++i) {
    clock.now = 1000 + i;
    ASSERT_FALSE(enc.WriteFrame(frame));
  }
  EXPECT_EQ(enc.feedQueued(), 16u);
  clock.now = 2000;
  enc.push(unitWith(1, 1));
  auto au = enc.aus.tryPop();
  ASSERT_TRUE(au);
  EXPECT_EQ(au->feed, 1001);  // the first write time was pushed out
  EXPECT_EQ(au->ready, 2000);
  enc.Close();
  auto err = enc.WriteFrame(frame);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "编码器已关闭");
  EXPECT_TRUE(enc.aus.drained());
}

TEST(LogTails, KeepTheNewestBytesAndQuote) {
  logRing r;
  r.Write(asBytes(std::string(5000, 'a')));
  r.Write(asBytes("xyz"));
  // 5003 bytes went in and 4096 stay: 4093 times the letter a, then xyz. The capBuf below is given
  // 1000 bytes and keeps 800.
  std::string s = r.String();
  EXPECT_EQ(s.size(), 4096u);
  EXPECT_EQ(s.substr(4093), "xyz");
  capBuf c;
  for (int i = 0; i < 100; ++i) c.Write(asBytes("0123456789"));
  EXPECT_EQ(c.String().size(), 800u);
}

}  // namespace
}  // namespace omb::h264
