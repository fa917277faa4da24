// Lending a frame to a child's input: the bytes must arrive exactly as they
// were when lent, although the caller rewrites its buffer right after. And a
// grown output pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/process.h"

namespace omb {
namespace {

TEST(ProcessLend, BytesArriveAsLentThoughTheBufferIsRewrittenAfter) {
  std::string err;
  auto p = Process::start({"cat"}, err);
  ASSERT_TRUE(p) << err;
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t buf[65536];
    while (std::size_t n = p->readOut(buf, sizeof buf)) got.insert(got.end(), buf, buf + n);
  });
  // Larger than the pipe, so most of each frame is read while we wait, and
  // not a whole number of pages.
  const std::size_t frame = 3 * 1024 * 1024 + 123;
  std::vector<std::uint8_t> buf(frame);
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < frame; ++j) buf[j] = std::uint8_t(i * 31 + j * 7);
    want.insert(want.end(), buf.begin(), buf.end());
    ASSERT_TRUE(p->lendIn(buf, err)) << err;
    std::fill(buf.begin(), buf.end(), 0xEE);  // what a next grab would do
  }
  p->closeIn();
  reader.join();
  EXPECT_EQ(p->wait(), 0);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A grown stdout pipe holds most of a megabyte: the child writes it all and
// ends before anyone reads, and every byte is still there afterwards.
TEST(ProcessPipe, GrownOutputHoldsAPictureWithoutAReader) {
  std::string err;
  auto p = Process::start({"head", "-c", "900000", "/dev/zero"}, err);
  ASSERT_TRUE(p) << err;
  ASSERT_TRUE(p->growOutPipe(1 << 20));
  EXPECT_EQ(p->waitFor(10000), 0);
  std::vector<std::uint8_t> got(900000, 1);
  ASSERT_TRUE(p->readOutFull(got.data(), got.size(), err)) << err;
  EXPECT_EQ(std::count(got.begin(), got.end(), 0), 900000);
  std::uint8_t more;
  EXPECT_EQ(p->readOut(&more, 1), 0u);
}

TEST(ProcessLend, ChildThatStopsReadingFailsTheWriteInsteadOfHanging) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  for (const Case& c : {Case{"never reads", {"true"}}, Case{"reads a little, then exits", {"head", "-c", "100000"}}}) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto p = Process::start(c.argv, err, {.in = true, .out = false, .err = false});
    ASSERT_TRUE(p) << err;
    if (c.argv[0] == std::string("true")) p->wait();  // gone before the first byte
    std::vector<std::uint8_t> buf(8 * 1024 * 1024, 1);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) ok = p->lendIn(buf, err);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Broken pipe"), std::string::npos) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

TEST(ProcessLend, KillUnblocksALenderWaitingOnAStuckChild) {
  std::string err;
  // Keeps its input open but never reads it.
  auto p = Process::start({"sleep", "30"}, err, {.in = true, .out = false, .err = false});
  ASSERT_TRUE(p) << err;
  std::vector<std::uint8_t> buf(4 * 1024 * 1024, 2);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p->kill();
  });
  EXPECT_FALSE(p->lendIn(buf, err));
  killer.join();
}

}  // namespace
}  // namespace omb
