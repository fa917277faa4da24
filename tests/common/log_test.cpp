#include <regex>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"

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

// Outside text in log lines: escaped so one line stays one line, and cut at
// a character boundary when hostile-long.
TEST(Log, QuotedOutsideText) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c\n\x01中", SIZE_MAX, "\"a\\\"b\\\\c\\n\\x01中\""},
      {"tab\there\r\x7f", SIZE_MAX, "\"tab\\there\\r\\x7f\""},
      {"", SIZE_MAX, "\"\""},
      {"abcdef", 3, "\"abc\"…"},
      {"ab中", 4, "\"ab\"…"},  // the 3-byte character does not fit whole
      {"ab中", 5, "\"ab中\""},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::quoteText(c.in, c.max), c.want) << c.in;
}
