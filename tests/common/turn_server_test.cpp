// TURN servers as the signaling server hands them out and as the WebRTC
// stack takes them.
#include "common/turn_server.h"

#include <gtest/gtest.h>

namespace omb {
namespace {

TEST(TurnURI, CredentialsGoIntoTheUriEscaped) {
  struct Case {
    TurnServer in;
    std::string uri;
  };
  const Case cases[] = {
      {{"turn:127.0.0.1:3478", "1700086400:abcdefghjk", "zuh/Nsi+Vg4=="},
       "turn://1700086400%3Aabcdefghjk:zuh%2FNsi%2BVg4%3D%3D@127.0.0.1:3478"},
      {{"turns:turn.example.com:5349?transport=tcp", "u", "p"}, "turns://u:p@turn.example.com:5349?transport=tcp"},
      {{"turn://[::1]:3478", "a b", "@:"}, "turn://a%20b:%40%3A@[::1]:3478"},
      // Not TURN, no host, or credentials already in the URL: nothing.
      {{"stun:127.0.0.1:3478", "u", "p"}, ""},
      {{"turn:", "u", "p"}, ""},
      {{"turn:?transport=udp", "u", "p"}, ""},
      {{"turn:x@127.0.0.1", "u", "p"}, ""},
      {{"turn:127.0.0.1\n:3478", "u", "p"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(turnURI(c.in), c.uri) << c.in.url;
}

TEST(TurnFromMessage, TakesOnlyAUsableTurnKey) {
  const std::string good = R"({"credential":"c","url":"turn:127.0.0.1:3478","username":"1:u"})";
  struct Case {
    std::string msg;
    bool taken;
  };
  const Case cases[] = {
      {R"({"t":"join.ok","turn":)" + good + "}", true},
      {R"({"t":"join.ok"})", false},
      {R"({"t":"join.ok","turn":"turn:127.0.0.1:3478"})", false},
      {R"({"t":"join.ok","turn":{"url":"turn:127.0.0.1:3478","username":"1:u"}})", false},
      {R"({"t":"join.ok","turn":{"credential":7,"url":"turn:127.0.0.1:3478","username":"1:u"}})", false},
      {R"({"t":"join.ok","turn":{"credential":"c","url":"http://127.0.0.1","username":"1:u"}})", false},
      {R"({"t":"join.ok","turn":{"credential":")" + std::string(513, 'c') +
           R"(","url":"turn:127.0.0.1:3478","username":"1:u"}})",
       false},
  };
  for (const auto& c : cases) {
    auto t = turnFromMessage(Json::parse(c.msg));
    EXPECT_EQ(t.has_value(), c.taken) << c.msg;
    if (t && c.taken) {
      EXPECT_EQ(t->url, "turn:127.0.0.1:3478");
      EXPECT_EQ(t->username, "1:u");
      EXPECT_EQ(t->credential, "c");
    }
  }
  EXPECT_FALSE(turnFromMessage(Json::array()));
}

}  // namespace
}  // namespace omb
