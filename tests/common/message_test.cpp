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

std::string nested(int depth, const std::string& open, const std::string& close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; i++) s += open;
  s += inner;
  for (int i = 0; i < depth; i++) s += close;
  return s;
}

TEST(Message, DeepNestingIsRefusedBeforeParsing) {
  // A whole object at the limit parses; one level more is refused, however
  // deep it goes (a million levels would overflow the stack when copied).
  std::string atLimit = R"({"t":"ping","ts":)" + nested(omb::kMaxJsonDepth - 1, "[", "]", "1") + "}";
  EXPECT_TRUE(omb::parseObject(atLimit));
  for (int depth : {omb::kMaxJsonDepth, 100'000, 1'000'000}) {
    std::string deep = R"({"t":"ping","ts":)" + nested(depth, "[", "]", "1") + "}";
    EXPECT_FALSE(omb::parseObject(deep)) << depth;
  }
  std::string objects = R"({"t":"fs.list","p":)" + nested(200, R"({"a":)", "}", "0") + "}";
  EXPECT_FALSE(omb::parseObject(objects));
  // Brackets inside strings (escaped quotes included) do not count.
  std::string text = R"({"t":"x","s":")" + std::string(500, '[') + R"(\"[[[[" })";
  EXPECT_TRUE(omb::parseObject(text));
  // An unbalanced closer does not let a later opener past the limit.
  EXPECT_FALSE(omb::nestingWithin("]]]]" + nested(3, "[", "]", ""), 2));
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

TEST(Message, ControlTypesAreSizeCappedBeforeParsing) {
  // Exactly `size` bytes of an object of type `t` whose last key is "t".
  auto sized = [](const std::string& t, std::size_t size) {
    std::string head = R"({"pad":")", tail = R"(","t":")" + t + "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string text;
    bool parses;
  };
  const std::size_t cap = omb::kMaxControlText;
  const Case cases[] = {
      {sized("join", cap), true},
      {sized("join", cap + 1), false},
      {sized("ping", 1u << 20), false},
      {sized("mouse", cap + 1), false},
      {sized("ctrl", 1u << 20), true},   // other types: only the frame limit
      {sized("fs.items", cap + 1), true},
      {R"({"t":"join","t":"ctrl","p":")" + std::string(cap, 'x') + "\"}", true},  // the last "t" counts
      {R"({"t":"ctrl","p":")" + std::string(cap, 'x') + R"(","t":"join"})", false},
      {"[" + std::string(cap, ' ') + "]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(omb::parseObject(c.text).has_value(), c.parses) << c.text.substr(0, 40) << " … " << c.text.size();
  EXPECT_EQ(omb::maxTextBytes("join"), cap);
  EXPECT_EQ(omb::maxTextBytes("video.cap"), SIZE_MAX);
}
