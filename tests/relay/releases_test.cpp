// Published releases: which files the relay serves, ranges, the release
// tool's latest.json, and the administrator's push to registered hosts.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/release_sign.h"
#include "relay/releases.h"
#include "relay/server.h"
#include "tests/relay/relay_fixture.h"
#include "tests/support/temp_dir.h"

namespace omb::relay {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The file "outside" really exists next to the served folder, so a path or link that climbs out
// has a target. A refusal then comes from the containment rule and not from a missing file.
TEST(Releases, OnlyFilesInsideTheFolder) {
  TempDir root;
  std::string dir = root / "pub";
  fs::create_directories(dir + "/v1/sub");
  writeFile(dir + "/v1/host", "program");
  writeFile(dir + "/.admin", "secret");
  writeFile(root / "outside", "other");
  fs::create_symlink(root / "outside", dir + "/v1/link-out");
  fs::create_symlink(dir + "/v1/host", dir + "/v1/link-in");
  ReleaseDir rel(dir);
  // The expected path is made canonical too, because the temp folder itself may be reached through
  // a symlink on some systems.
  EXPECT_EQ(rel.fileFor("/dl/v1/host"), fs::canonical(dir + "/v1/host").string());
  // A link is judged by where it ends: this one stays in the folder and gives the real file's
  // path, while link-out in the list below is refused.
  EXPECT_EQ(rel.fileFor("/dl/v1/link-in"), fs::canonical(dir + "/v1/host").string());
  // Several of these would reach a real file if the path were tidied first, such as
  // "/dl/./v1/host" or "/dl//v1/host". They must fail as written. A directory, a dot file and a
  // path without the /dl/ prefix give nothing either.
  for (const char* bad : {"/dl/../outside", "/dl/v1/../../outside", "/dl/.admin", "/dl/v1/link-out", "/dl/v1/sub",
                          "/dl/v1", "/dl/", "/dl//v1/host", "/dl/v1/host/", "/dl/v1\\host", "/dl/missing",
                          "/other/v1/host", "/dl/./v1/host"}) {
    EXPECT_FALSE(rel.fileFor(bad)) << bad;
  }
}

TEST(Releases, Ranges) {
  struct Case {
    const char* header;
    std::uint64_t size;
    ByteRange::Kind kind;
    // Both ends are inclusive: the last 100 of 1000 bytes are 900 to 999. The zeros in rows that
    // are not "part" are filler and are not compared.
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1000, ByteRange::part, 0, 99},
      {"bytes=500-", 1000, ByteRange::part, 500, 999},
      {"bytes=900-5000", 1000, ByteRange::part, 900, 999},
      {"bytes=-100", 1000, ByteRange::part, 900, 999},
      {"bytes=-5000", 1000, ByteRange::part, 0, 999},
      {"bytes=1000-", 1000, ByteRange::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, ByteRange::unsatisfiable, 0, 0},
      {"bytes=5-2", 1000, ByteRange::whole, 0, 0},
      {"bytes=0-1,5-6", 1000, ByteRange::whole, 0, 0},
      {"items=0-1", 1000, ByteRange::whole, 0, 0},
      {"bytes=x-", 1000, ByteRange::whole, 0, 0},
  };
  // A start at or past the end is unsatisfiable, as 1000 is for a size of 1000, whose last offset
  // is 999. An end past the size is cut to 999. A reversed, multiple, malformed or foreign-unit
  // range counts as no range at all and gives the whole file.
  for (const auto& c : cases) {
    auto r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == ByteRange::part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(Releases, PublishWritesASignedAnswer) {
  TempDir root;
  auto keys = *generateSigningKeys();
  writeFile(root / "ombervale-host", "new program");
  ReleaseDir rel(root / "pub");
  // Nothing has created "pub" yet. A missing folder must still give a well-formed JSON answer that
  // says no.
  EXPECT_EQ(Json::parse(rel.latestBody()), (Json{{"ok", false}, {"error", "服务器未发布新版本"}}));
  auto r = publishRelease({.dir = root / "pub", .file = root / "ombervale-host", .version = "0.2.0",
                           .privatePem = keys.privatePem, .notes = "n", .atMs = 1234});
  ASSERT_TRUE(r) << r.error().message;
  // The same ReleaseDir object, built before the publication, must see the new release without
  // being made again.
  Json latest = Json::parse(rel.latestBody());
  EXPECT_EQ(latest, *r);
  EXPECT_EQ(latest["path"], "/dl/v0.2.0/ombervale-host");
  // "new program" is 11 bytes long.
  EXPECT_EQ(latest["size"], 11);
  EXPECT_EQ(latest["at"], 1234);
  EXPECT_EQ(rel.latestVersion(), "0.2.0");
  auto file = rel.fileFor(latest["path"].get<std::string>());
  ASSERT_TRUE(file);
  // Checksum and signature are tested against the file that fileFor finds under the announced
  // path, which is the copy a host would download, not the input of the release tool.
  EXPECT_EQ(latest["md5"], *md5File(*file));
  EXPECT_TRUE(verifyFileSignature(*file, latest["sig"].get<std::string>(), keys.publicKey));
  // The version becomes a folder name in the path, as in /dl/v0.2.0/, so one that climbs out of
  // the folder must be refused.
  EXPECT_FALSE(publishRelease({.dir = root / "pub", .file = root / "ombervale-host", .version = "../x",
                               .privatePem = keys.privatePem}));
  EXPECT_FALSE(publishRelease({.dir = root / "pub", .file = root / "ombervale-host", .version = "0.3",
                               .privatePem = "not a key"}));
  EXPECT_EQ(rel.latestVersion(), "0.2.0");  // a failed publication leaves the last one
  // A latest.json that does not parse turns into an answer with ok false instead of being passed
  // on as it is.
  writeFile(root / "pub/latest.json", "{broken");
  EXPECT_EQ(Json::parse(rel.latestBody())["ok"], false);
}

// A relay serving a release folder, with the admin endpoint: in the test's
// process, or the relay program when one is given (relay_fixture.h).
struct ServedReleases : ::testing::Test {
  // Declared first and so destroyed last: the server or program below is gone before the folder it
  // serves from.
  TempDir root;
  // 200007 bytes in all. The ending differs from the filler, so a body that is cut short or
  // shifted does not compare equal.
  std::string body = std::string(200000, 'a') + "the end";
  // start() fills exactly one of these two, and port() picks whichever is set, so start() must run
  // before port() is called.
  std::unique_ptr<SignalServer> server;
  std::unique_ptr<test::RelayProgram> program;

  std::uint16_t port() const { return program ? program->port() : server->port(); }

  void start(std::string token) {
    // The release is laid out before either kind of relay starts, so the first request already
    // finds it.
    fs::create_directories(root / "pub/v0.2.0");
    writeFile(root / "pub/v0.2.0/host", body);
    writeFile(root / "pub/latest.json", R"({"ok":true,"version":"0.2.0","path":"/dl/v0.2.0/host"})");
    if (auto cmd = test::RelayCommand::fromEnvironment()) {
      std::vector<std::string> flags{"-updates", root / "pub"};
      // With an empty token the flag is left out, which keeps the admin endpoint off. The program
      // gets the token as a file path, the in-process server gets it as a value.
      if (!token.empty()) {
        writeFile(root / "admin-token", token);
        flags.insert(flags.end(), {"-admin-token", root / "admin-token"});
      }
      program = std::make_unique<test::RelayProgram>(*cmd, flags);
      ASSERT_TRUE(program->ok()) << program->error();
      return;
    }
    server = std::make_unique<SignalServer>(
        ServerOptions{.threads = 1, .updatesDir = root / "pub", .adminToken = std::move(token)});
    // Port 0 lets the system choose a free port, which port() reports afterwards. A false result
    // from listen means that no error occurred.
    ASSERT_FALSE(server->listen("127.0.0.1:0"));
    server->start();
  }
};

TEST_F(ServedReleases, AnswerFilesAndRanges) {
  start("");
  auto latest = test::httpGet(port(), "/api/agent/latest?flavor=std&cur=0.1.0");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(Json::parse(latest.body)["version"], "0.2.0");

  auto whole = test::httpGet(port(), "/dl/v0.2.0/host");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, body);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");

  auto head = test::httpGet(port(), "/dl/v0.2.0/host", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the full 200007 bytes although no body follows.
  EXPECT_EQ(head.headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(head.body, "");

  // Resuming after the first 150000 bytes.
  auto rest = test::httpGet(port(), "/dl/v0.2.0/host", {{"Range", "bytes=150000-"}});
  // From offset 150000 on, 50007 bytes remain, so the header reads "bytes 150000-200006/200007":
  // the end is the last offset, the total is the size.
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, body.substr(150000));
  EXPECT_EQ(rest.headers["content-range"], fmt::format("bytes 150000-{}/{}", body.size() - 1, body.size()));
  auto beyond = test::httpGet(port(), "/dl/v0.2.0/host", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(beyond.status, 416);
  // With nothing to send, the star takes the place of the range and the size tells the client
  // where the file ends.
  EXPECT_EQ(beyond.headers["content-range"], fmt::format("bytes */{}", body.size()));

  // This file lies beside the served folder, so both climbing paths below, plain and
  // percent-encoded, point at something that exists.
  writeFile(root / "secret", "x");
  for (const char* t : {"/dl/../secret", "/dl/%2e%2e/secret", "/dl/latest.jsonx", "/dl/v0.2.0"})
    EXPECT_EQ(test::httpGet(port(), t).status, 404) << t;
  // The admin endpoint is off without a token.
  EXPECT_EQ(test::httpGet(port(), "/api/admin/push-update", {}, "POST").status, 404);
  // The connection still serves after a file.
  EXPECT_EQ(test::httpGet(port(), "/healthz").status, 200);
}

TEST_F(ServedReleases, AdminPushReachesEveryHost) {
  const std::string token = "0123456789abcdef0123";
  start(token);
  test::WsClient a, b;
  test::connectHost(a, port(), "aaaaaaaaaa");
  test::connectHost(b, port(), "bbbbbbbbbb");
  auto push = [&](std::map<std::string, std::string> h, std::string method = "POST") {
    return test::httpGet(port(), "/api/admin/push-update", h, method);
  };
  // A missing and a wrong token get the same status. The right token with the wrong method gets
  // past that check and fails on the method instead.
  EXPECT_EQ(push({}).status, 401);
  EXPECT_EQ(push({{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(push({{"Authorization", "Bearer " + token}}, "GET").status, 405);
  auto ok = push({{"Authorization", "Bearer " + token}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The version comes from latest.json and the count covers both hosts connected above.
  EXPECT_EQ(Json::parse(ok.body), (Json{{"ok", true}, {"version", "0.2.0"}, {"hosts", 2}}));
  for (auto* c : {&a, &b}) {
    auto m = test::nextOfType(*c, "agent.update", std::chrono::seconds(5));
    ASSERT_TRUE(m);
    // The whole message is compared, so an extra field would fail here.
    EXPECT_EQ(*m, (Json{{"t", "agent.update"}, {"version", "0.2.0"}}));
  }
}

}  // namespace
}  // namespace omb::relay
