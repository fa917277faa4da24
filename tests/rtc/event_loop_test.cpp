#include "common/rtc/event_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <memory>
#include <vector>

namespace omb::rtc {
namespace {

TEST(EventLoop, RunsCallbacksInOrderOnItsOwnThread) {
  EventLoop loop;
  std::vector<int> seen;
  std::promise<bool> onThread;
  for (int i = 0; i < 100; ++i) loop.post([&seen, i] { seen.push_back(i); });
  loop.post([&] { onThread.set_value(loop.onLoopThread()); });
  ASSERT_TRUE(onThread.get_future().get());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[std::size_t(i)], i);
  EXPECT_FALSE(loop.onLoopThread());
}

// A connection's last callback may hold the last reference to the loop: the
// loop then ends from its own thread instead of joining itself.
TEST(EventLoop, TheLastReferenceMayGoOnItsOwnThread) {
  auto loop = std::make_shared<EventLoop>();
  std::promise<void> ran;
  auto done = ran.get_future();
  EventLoop* raw = loop.get();
  raw->post([held = std::move(loop), &ran]() mutable {
    held.reset();  // the only reference: the loop is destroyed right here
    ran.set_value();
  });
  done.get();
}

TEST(EventLoop, ACallbackThatThrowsDoesNotStopTheLoop) {
  EventLoop loop;
  std::promise<int> after;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { after.set_value(7); });
  EXPECT_EQ(after.get_future().get(), 7);
}

}  // namespace
}  // namespace omb::rtc
