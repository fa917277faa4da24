// The web viewer's files over real HTTP on loopback, from the relay and
// from the embedded service: compiled-in bytes equal the source files, with
// content types, revalidation and a strict policy; other paths keep their
// answers.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/web_assets.h"
#include "tests/relay/relay_fixture.h"

namespace omb::test {
namespace {

// OMB_WEB_DIR comes from the build. Binary mode keeps line endings as they are, since the result
// is compared byte for byte. A file that cannot be opened gives an empty string.
std::string sourceFile(const std::string& rel) {
  std::ifstream f(std::string(OMB_WEB_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(WebViewer, ServesThePageAndItsFilesFromBothServices) {
  struct Expect {
    std::string path, file, type;
  };
  const std::vector<Expect> files = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app/main.js", "app/main.js", "text/javascript; charset=utf-8"},
      {"/app/session.js", "app/session.js", "text/javascript; charset=utf-8"},
      {"/app/style.css", "app/style.css", "text/css; charset=utf-8"},
  };
  // Both policies go through the same checks, so the two services cannot drift apart in what they
  // serve.
  for (bool embedded : {false, true}) {
    TestRelay r(embedded ? relay::embeddedPolicy() : relay::relayPolicy());
    for (const auto& e : files) {
      SCOPED_TRACE((embedded ? "embedded " : "relay ") + e.path);
      auto rep = httpGet(r.port(), e.path);
      EXPECT_EQ(rep.status, 200);
      EXPECT_EQ(rep.headers["content-type"], e.type);
      std::string src = sourceFile(e.file);
      // An unreadable source file would come back empty; stop here instead of comparing against
      // nothing.
      ASSERT_FALSE(src.empty());
      EXPECT_EQ(rep.body, src);
      EXPECT_EQ(rep.headers["cache-control"], "no-cache");
      EXPECT_EQ(rep.headers["x-content-type-options"], "nosniff");
      const std::string csp = rep.headers["content-security-policy"];
      EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
      EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
      EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
      // Inline scripts and eval must stay out of the policy, so the page has to keep its code in
      // files of its own.
      EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
      EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
      const std::string etag = rep.headers["etag"];
      // Two quotes and at least one character between them.
      ASSERT_GE(etag.size(), 3u);
      EXPECT_EQ(etag.front(), '"');

      // The browser's copy is current: 304 without a body.
      auto again = httpGet(r.port(), e.path, {{"If-None-Match", "\"other\", " + etag}});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.headers["etag"], etag);
      EXPECT_EQ(httpGet(r.port(), e.path, {{"If-None-Match", "\"stale\""}}).status, 200);

      auto head = httpGet(r.port(), e.path, {}, "HEAD");
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.body, "");
      auto post = httpGet(r.port(), e.path, {}, "POST");
      EXPECT_EQ(post.status, 405);
      // A 405 answer has to name the methods that do work.
      EXPECT_EQ(post.headers["allow"], "GET, HEAD");
    }
    // Everything that is not the page's own keeps its answer.
    for (std::string p : {"/index.html", "/app", "/app/", "/app/nope.js", "/app/../app/main.js", "/README.md",
                          "/test/code.test.mjs", "/app/main.js/", "//app/main.js"}) {
      auto rep = httpGet(r.port(), p);
      EXPECT_EQ(rep.status, 404) << p;
      EXPECT_EQ(rep.body, "404 page not found\n") << p;
    }
    // The page at "/" must not swallow the service's other endpoints.
    EXPECT_EQ(httpGet(r.port(), "/healthz").status, 200);
    EXPECT_EQ(httpGet(r.port(), "/ws/agent?id=abc").body, "bad id\n");
  }
}

TEST(WebViewer, EveryServedFileHasAPathTypeAndTag) {
  auto all = web::webAssets();
  ASSERT_FALSE(all.empty());
  for (const auto& a : all) {
    EXPECT_TRUE(a.path == "/" || a.path.starts_with("/app/")) << a.path;
    EXPECT_FALSE(a.contentType.empty()) << a.path;
    EXPECT_FALSE(a.body.empty()) << a.path;
    // Compares addresses, not contents: webAssets() must give a view of the same stored table that
    // findWebAsset searches. Returning copies would break this.
    EXPECT_EQ(web::findWebAsset(a.path), &a);
  }
  EXPECT_EQ(web::findWebAsset("/nope"), nullptr);
  EXPECT_TRUE(web::etagMatches("*", "\"x\""));
  // The weak prefix is ignored when tags are compared.
  EXPECT_TRUE(web::etagMatches("W/\"x\"", "\"x\""));
  // The whole tag has to match; a common beginning is not enough.
  EXPECT_FALSE(web::etagMatches("\"xy\"", "\"x\""));
  EXPECT_FALSE(web::etagMatches("", "\"x\""));
}

}  // namespace
}  // namespace omb::test
