// TURN credentials: the time-limited user name and HMAC password that TURN
// servers check, and their place in the messages that start a session.
#include "relay/turn_creds.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/fake_clock.h"

namespace omb::test {
namespace {

TEST(TurnCredentials, Base64OfTheStandardVectors) {
  // The lengths cover all remainders modulo 3: one byte over gives "==", two give "=", none gives
  // no padding. The last row has high bytes and a NUL, so it needs the explicit length 3, and its
  // result shows the alphabet that uses a slash.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay::base64(in), out) << in;
}

TEST(TurnCredentials, UserNameCarriesTheExpiryAndPasswordIsItsHmac) {
  struct Case {
    std::string secret;
    // Milliseconds are cut off, not rounded: 1700000000999 becomes 1700000000 s, and 24 hours
    // (86400 s) later is 1700086400.
    std::int64_t nowMs;
    std::chrono::seconds ttl;
    // The label goes into the user name with its letter case unchanged, as the second row shows.
    std::string label, username, password;
  };
  // Passwords computed independently (HMAC-SHA1, base64).
  const Case cases[] = {
      {"north-wind", 1'700'000'000'999, std::chrono::hours(24), "abcdefghjk", "1700086400:abcdefghjk",
       "zuhNsiTVg4ZosNn4KjUIBc4TvuQ="},
      {"k", 1'700'000'000'000, std::chrono::seconds(60), "Fx7Kq2Lm9P", "1700000060:Fx7Kq2Lm9P",
       "Ey/l63ATVLdcp/WTPVHtOqjQgfo="},
  };
  for (const auto& c : cases) {
    auto cred = relay::turnCredential(c.secret, c.nowMs, c.ttl, c.label);
    EXPECT_EQ(cred.username, c.username);
    EXPECT_EQ(cred.password, c.password);
  }
}

TEST_F(RelayTest, PairingHandsBothEndsTurnCredentialsOfTheMoment) {
  // Time, secret and host id equal the first row of the table above, so the password is already
  // known.
  FakeClock clock(1'700'000'000'999);
  const relay::TurnSettings turn{.url = "turn:127.0.0.1:3478", .secret = "north-wind"};
  TestRelay r(relay::relayPolicy(), {}, "*", &clock, turn);
  WsClient host, viewer;
  connectHost(host, r.port(), "abcdefghjk");
  connectViewer(viewer, r.port());
  // The viewer types the id in upper case, but the credentials must carry the registered
  // lower-case form, or the user name and its HMAC would differ from the expected text.
  ASSERT_TRUE(viewer.sendText(R"({"t":"join","id":"ABCDEFGHJK"})"));
  const std::string cred =
      R"({"credential":"zuhNsiTVg4ZosNn4KjUIBc4TvuQ=","url":"turn:127.0.0.1:3478","username":"1700086400:abcdefghjk"})";
  EXPECT_EQ(viewer.readText(),
            R"({"id":"abcdefghjk","name":"PC-1","t":"join.ok","turn":)" + cred + R"(,"version":"1.2.3"})");
  EXPECT_EQ(host.readText(), R"({"binary":true,"t":"session.start","viewer_ip":"127.0.0.1"})");
  std::string grant = kGrant;
  // Inserted before the closing brace, which makes "turn" the last key of the grant.
  grant.insert(grant.size() - 1, R"(,"turn":)" + cred);
  EXPECT_EQ(host.readText(), grant);

  // The next pairing an hour later gets credentials of its own time.
  ASSERT_TRUE(viewer.sendText(R"({"t":"leave"})"));
  // Reading this first makes sure that the relay has ended the old session before the next viewer
  // joins.
  EXPECT_EQ(host.readText(), R"({"t":"session.end"})");
  clock.advance(3'600'000);
  WsClient again;
  connectViewer(again, r.port());
  ASSERT_TRUE(again.sendText(R"({"t":"join","id":"abcdefghjk"})"));
  auto ok = nextOfType(again, "join.ok");
  ASSERT_TRUE(ok);
  // One hour is 3600 s, so the expiry moves from 1700086400 to 1700090000.
  EXPECT_EQ((*ok)["turn"]["username"], "1700090000:abcdefghjk");
  EXPECT_EQ((*ok)["turn"]["credential"],
            relay::turnCredential("north-wind", clock.nowMs(), std::chrono::hours(24), "abcdefghjk").password);
  // The secret itself travels nowhere and is never logged.
  for (const auto& l : logRecent()) EXPECT_EQ(l.find("north-wind"), std::string::npos) << l;
}

}  // namespace
}  // namespace omb::test
