#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"

TEST(Log, LineFormatAndRing) {
  omb::logInit({.prefix = "relay", .toStderr = false, .ringLines = 3});
  omb::logf("relay: 被控端上线 code={} n={}", "abc", 5);
  auto lines = omb::logRecent();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[relay\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} relay: 被控端上线 code=abc n=5)")))
      << lines[0];
  for (int i = 0; i < 5; ++i) omb::logf("x{}", i);
  lines = omb::logRecent();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.back().ends_with(" x4"));
  EXPECT_TRUE(omb::logContains("x2"));
  omb::logClearRecent();
  EXPECT_TRUE(omb::logRecent().empty());
}
