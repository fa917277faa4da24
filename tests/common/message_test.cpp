#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/message.h"

using omb::Json;

TEST(Message, ParseObjectOnlyAcceptsObjects) {
  EXPECT_TRUE(omb::parseObject(R"({"t":"ping"})"));
  for (const char* bad : {"", "[]", "1", "\"x\"", "{", "{\"t\":}", "null", "{} x"})
    EXPECT_FALSE(omb::parseObject(bad)) << bad;
}

TEST(Message, EncodeSortsKeysAndRejectsBadUtf8) {
  Json j{{"t", "join.ok"}, {"version", "1"}, {"id", "x"}, {"name", "n"}};
  EXPECT_EQ(*omb::encodeJSON(j), R"({"id":"x","name":"n","t":"join.ok","version":"1"})");
  EXPECT_FALSE(omb::encodeJSON(Json{{"t", std::string("\xff\xfe")}}));
}

TEST(Message, TypeAndFields) {
  auto o = *omb::parseObject(R"({"t":"ctrl","fps":29.9,"q":-3.7,"big":1e300,"s":"x","b":true,"n":null})");
  EXPECT_EQ(omb::msgType(o), "ctrl");
  EXPECT_EQ(omb::numInt(o, "fps"), 29);
  EXPECT_EQ(omb::numInt(o, "q"), -3);
  EXPECT_EQ(omb::numInt(o, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(omb::numInt(o, "s", 7), 7);
  EXPECT_EQ(omb::numInt(o, "missing", 5), 5);
  EXPECT_EQ(omb::numInt(o, "n", 4), 4);
  EXPECT_EQ(omb::strField(o, "fps", "d"), "d");
  EXPECT_TRUE(omb::boolField(o, "b"));
  EXPECT_EQ(omb::msgType(*omb::parseObject(R"({"t":5})")), "");
  EXPECT_EQ(omb::msgType(Json::array()), "");
  EXPECT_EQ(omb::truncNumber(std::nan(""), 9), 9);
}
