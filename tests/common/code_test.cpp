#include <gtest/gtest.h>

#include "common/code.h"

TEST(ValidCode, AcceptsAndRejects) {
  struct Case { std::string code; bool ok; };
  const Case cases[] = {
      {"23456789ab", true},
      {"ABCDEFGHJK", true},
      {"zZyYxXwWvV", true},
      {"23456789a", false},     // 9
      {"23456789abc", false},   // 11
      {"", false},
      {"0234567890", false},
      {"123456789a", false},
      {"23456789al", false},
      {"23456789ao", false},
      {"23456789aI", false},
      {"23456789aO", false},
      {"2345678\xc3\xa9", false},  // 10 bytes with a two-byte character
      {"23456789a ", false},
      {std::string("23456789a\0", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(omb::validCode(c.code), c.ok) << c.code;
}
