/*
 * Checks how the viewer finds its data folder, loads and saves its settings, opens its log and
 * reads its command line. The settings tests work on real files: throwaway folders take the place
 * of the data folder and the program's folder, loadConfig reads both, and save writes back to the
 * data folder the settings came from. The log tests go through the process-wide logger, so they
 * reset it or clear its recent lines around their checks. The option tests need no files and
 * compare plain inputs with results.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/code.h"
#include "common/log.h"
#include "common/message.h"
#include "viewer/config/config.h"
#include "viewer/config/options.h"
#include "viewer/config/startup.h"

namespace fs = std::filesystem;
using namespace omb::viewer;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/omb_viewer_cfg_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code, a failed removal is reported rather than thrown, and an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // loadConfig reads it.
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

}  // namespace

// The first usable argument wins, and an empty string counts as unset just like null. The home
// folder alone gets ".config" in between; with nothing set, the current folder is used.
TEST(ViewerConfig, DataFolderFollowsEnvironment) {
  EXPECT_EQ(appDataDirFrom("/a", "/x", "/h"), fs::path("/a/Ombervale"));
  EXPECT_EQ(appDataDirFrom("", "/x", "/h"), fs::path("/x/Ombervale"));
  EXPECT_EQ(appDataDirFrom(nullptr, nullptr, "/h"), fs::path("/h/.config/Ombervale"));
  EXPECT_EQ(appDataDirFrom(nullptr, "", ""), fs::path("./Ombervale"));
}

TEST(ViewerConfig, LoadRules) {
  // A viewer.json that is malformed, not an object or of the wrong types falls back to the default
  // server instead of failing. A server.txt is trimmed and beats the JSON, unless nothing but
  // white space is in it.
  struct Case {
    const char* name;
    const char* json;    // nullptr: no viewer.json
    const char* server;  // nullptr: no server.txt
    std::string wantServer, wantLast;
  } cases[] = {
      {"nothing", nullptr, nullptr, "http://127.0.0.1:8090", ""},
      {"json", R"({"server":"http://10.0.0.2:8090","last_id":"abcdefghij","x":1})", nullptr,
       "http://10.0.0.2:8090", "abcdefghij"},
      {"empty server", R"({"server":""})", nullptr, "http://127.0.0.1:8090", ""},
      {"malformed", R"({"server":"http://x)", nullptr, "http://127.0.0.1:8090", ""},
      {"not an object", R"(["server"])", nullptr, "http://127.0.0.1:8090", ""},
      {"wrong types", R"({"server":5,"last_id":null})", nullptr, "http://127.0.0.1:8090", ""},
      {"server.txt wins", R"({"server":"http://a"})", "  relay.example:9000 \n", "relay.example:9000",
       ""},
      {"blank server.txt", R"({"server":"http://a"})", " \t\n ", "http://a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two folders, because viewer.json is looked up in the data folder and server.txt in the
    // program's.
    TempDir data, exe;
    if (c.json) data.write("viewer.json", c.json);
    if (c.server) exe.write("server.txt", c.server);
    Config cfg = loadConfig(data.path, exe.path);
    EXPECT_EQ(cfg.Server, c.wantServer);
    EXPECT_EQ(cfg.LastID, c.wantLast);
  }
}

TEST(ViewerConfig, SaveWritesPrettyPrivateFileAndReloads) {
  TempDir base;
  // Neither "deep" nor the folder below it exists yet: loading must cope with that, and save must
  // create both.
  fs::path data = base.path / "deep" / "Ombervale";
  Config cfg = loadConfig(data, base.path);
  cfg.Server = "http://10.1.2.3:8090";
  cfg.LastID = "k3m4n5p6q7";
  cfg.save();
  struct stat st{};
  ASSERT_EQ(::stat(configPath(data).c_str(), &st), 0);
  // The mask strips the file type bits; 0600 leaves the file readable and writable for its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(configPath(data));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n  \"server\": \"http://10.1.2.3:8090\""), std::string::npos) << text;
  Config again = loadConfig(data, base.path);
  EXPECT_EQ(again.Server, cfg.Server);
  EXPECT_EQ(again.LastID, cfg.LastID);
}

TEST(ViewerConfig, TlsSettingsAreKeptWhenSet) {
  TempDir base;
  Config cfg = loadConfig(base.path, base.path);
  cfg.save();  // nothing set: no keys
  std::ifstream plain(configPath(base.path));
  std::string text((std::istreambuf_iterator<char>(plain)), {});
  EXPECT_EQ(text.find("tls_"), std::string::npos) << text;
  cfg.TLSPin = "ab:cd";
  cfg.TLSCAFile = "/etc/relay-ca.pem";
  cfg.save();
  Config again = loadConfig(base.path, base.path);
  EXPECT_EQ(again.TLSPin, "ab:cd");
  EXPECT_EQ(again.TLSCAFile, "/etc/relay-ca.pem");
}

TEST(ViewerConfig, StartLogAppendsWithPrefix) {
  TempDir base;
  fs::path data = base.path / "Ombervale";
  ASSERT_TRUE(startLog(data));
  omb::logLine("第二行");
  omb::logInit({.prefix = "viewer"});  // release the file
  std::ifstream in(data / "viewer.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // startLog writes the startup line itself, which is why it comes before the line logged by the
  // test.
  EXPECT_TRUE(first.starts_with("[viewer] ")) << first;
  EXPECT_NE(first.find("启动：pid="), std::string::npos) << first;
  EXPECT_NE(first.find(" v0.1.0"), std::string::npos) << first;
  EXPECT_TRUE(second.ends_with(" 第二行")) << second;
}

TEST(ViewerConfig, StartLogFallsBackWhenFileCannotOpen) {
  TempDir base;
  fs::path data = base.path / "Ombervale";
  fs::create_directories(data / "viewer.log");  // a folder where the file should be
  // Drops the startup line of an earlier test, which would otherwise satisfy the search below.
  omb::logClearRecent();
  EXPECT_FALSE(startLog(data));
  EXPECT_FALSE(omb::logContains("启动："));
}

TEST(ViewerOptions, ScanningTable) {
  // Each row names just the fields it expects to be set; the others must stay empty. One or two
  // dashes and the "=" form are equal, an unknown option is passed over, a repeated one keeps its
  // last value, and an option at the end without a value sets nothing.
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{"-connect", "abcdefghjk"}, {.connect = "abcdefghjk"}},
      {{"--connect", "abcdefghjk"}, {.connect = "abcdefghjk"}},
      {{"-connect=abcdefghjk"}, {.connect = "abcdefghjk"}},
      {{"-connect"}, {}},
      {{"-connect="}, {}},
      {{"-bogus", "x", "-snap", "/tmp/a.png"}, {.snap = "/tmp/a.png"}},
      {{"-ls", "C:\\a", "-ls", "D:\\b"}, {.ls = "D:\\b"}},
      // The value is examined in its own turn: "-snap" here is both a value
      // and an option taking "-ls" as its path.
      {{"-upload", "-snap", "-ls"}, {.snap = "-ls", .upload = "-snap"}},
      {{"--download", "/r/f.txt", "--mouse", "30"}, {.download = "/r/f.txt", .mouse = "30"}},
      {{"-mouse"}, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Options o = scanOptions(c.args);
    EXPECT_EQ(o.connect, c.want.connect);
    EXPECT_EQ(o.snap, c.want.snap);
    EXPECT_EQ(o.upload, c.want.upload);
    EXPECT_EQ(o.download, c.want.download);
    EXPECT_EQ(o.ls, c.want.ls);
    EXPECT_EQ(o.mouse, c.want.mouse);
  }
}

TEST(ViewerOptions, SanitizeCode) {
  // Without the hyphens there are eleven letters; the code stops at ten, so the "m" falls away.
  EXPECT_EQ(sanitizeCode("ab-cd-ef-gh-jkm"), "abcdefghjk");
  EXPECT_EQ(sanitizeCode("  k3m4 n5p6q7 "), "k3m4n5p6q7");
  EXPECT_EQ(sanitizeCode("翎澈ab1"), "ab1");
  EXPECT_EQ(sanitizeCode(""), "");
  // Thirteen characters with a hyphen and a digit outside the alphabet: the
  // first ten letters and digits are kept, and the code check then fails.
  std::string s = sanitizeCode("1bcde-fghjkmn");
  EXPECT_EQ(s, "1bcdefghjk");
  EXPECT_FALSE(omb::validCode(s));
  EXPECT_TRUE(omb::validCode(sanitizeCode("2bcde-fghjkmn")));
}

TEST(ViewerOptions, MousePoint) {
  EXPECT_EQ(parseMousePoint("30"), std::make_pair(30, 0));
  EXPECT_EQ(parseMousePoint("100,200"), std::make_pair(100, 200));
  // A part that is no number counts as 0, as does a missing one, while a minus sign is kept.
  EXPECT_EQ(parseMousePoint("x,7"), std::make_pair(0, 7));
  EXPECT_EQ(parseMousePoint("-5,"), std::make_pair(-5, 0));
  EXPECT_EQ(parseMousePoint(""), std::make_pair(0, 0));
}
