/*
 * Checks how a host's configuration is loaded, repaired and written back, and then the small
 * helpers that turn settings into addresses, folders and log file names. The loading tests put a
 * config.json, and sometimes a server.txt, into a fresh temporary directory, call loadConfig on
 * it, and look both at the returned result and at what is on disk afterwards. Randomness comes in
 * through the load context, so a test can supply predictable bytes, a failing source or none. The
 * counting source keeps its position for the whole process, so no test here expects an exact code
 * from it.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/code.h"
#include "common/message.h"
#include "host/core/config.h"
#include "host/core/server_url.h"

namespace omb::host {
namespace {
namespace fs = std::filesystem;

// A directory that lives as long as the object. The process id keeps parallel test runs apart and
// the counter keeps instances within one run apart. Pass it by reference: a copy's destructor
// would remove the directory under the original.
struct TempDir {
  fs::path p;
  TempDir() {
    p = fs::temp_directory_path() / ("omb_cfg_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    fs::create_directories(p);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing a filesystem_error; an exception
    // leaving a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
  void write(const std::string& name, const std::string& text) const {
    // Binary mode matters for inputs such as "\r\n" and bytes outside ASCII, which must reach the
    // loader exactly as the test spells them.
    std::ofstream(p / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(p / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The position is static, so a second call continues where the first stopped: ten bytes 0 to 9,
// then 10 to 19. After 255 it wraps to 0. Two codes drawn one after the other therefore come from
// different bytes.
bool countingRandom(std::uint8_t* out, std::size_t n) {
  static std::uint8_t next = 0;
  for (std::size_t i = 0; i < n; i++) out[i] = next++;
  return true;
}

// The shared folder is only named here, not created, which lets LoadRules check that loading makes
// it. Pass the directory as exeDir when server.txt is to be found there.
LoadContext ctxFor(const TempDir& d, std::string exeDir = {}) {
  return LoadContext{exeDir, (d.p / "shared").string(), countingRandom};
}

// Each row starts from its own empty directory. Besides the row's own check, the loop verifies
// what holds for every row: no error, the shared folder taken from the context and created, and a
// rewritten file whenever the row expects one.
TEST(Config, LoadRules) {
  struct Case {
    std::string name;
    std::string file;      // empty: no file
    std::string serverTxt;  // empty: no server.txt
    // Expected value of the result's saved flag. It is true when loading had to settle something
    // new, such as a fresh code or a server taken from server.txt, and false when the file could
    // stay as it was.
    bool wantSaved;
    std::function<void(const Config&)> check;
  };
  const std::string kCode = "abcdEFGH23";
  std::vector<Case> cases = {
      {"missing file gives defaults and a new code", "", "", true,
       [](const Config& c) {
         EXPECT_TRUE(validCode(c.deviceID));
         EXPECT_EQ(c.server, "http://127.0.0.1:8090");
         EXPECT_EQ(c.fps, 20);
         EXPECT_EQ(c.scale, 100);
         EXPECT_EQ(c.quality, 70);
         EXPECT_FALSE(c.fixedCode);
       }},
      {"garbage file gives defaults", "{not json", "", true,
       [](const Config& c) { EXPECT_EQ(c.fps, 20); }},
      {"fixed code kept", R"({"device_id":"abcdEFGH23","fixed_code":true})", "", false,
       [&](const Config& c) { EXPECT_EQ(c.deviceID, kCode); }},
      {"fixed but invalid code replaced", R"({"device_id":"abc","fixed_code":true})", "", true,
       [](const Config& c) {
         // The fixed flag protects only a valid code; "abc" fails validCode, so a new one is drawn
         // and saved.
         EXPECT_TRUE(validCode(c.deviceID));
         EXPECT_NE(c.deviceID, "abc");
       }},
      {"not fixed: new code each start", R"({"device_id":"abcdEFGH23"})", "", true,
       [&](const Config& c) { EXPECT_NE(c.deviceID, kCode); }},
      {"secret, bind_code and code emptied",
       R"({"device_id":"abcdEFGH23","fixed_code":true,"secret":"s","bind_code":"b","code":"c"})", "", false,
       [](const Config& c) {
         // These values are dropped from the loaded settings, but that alone does not cause a
         // rewrite, which is why this row expects saved to be false.
         EXPECT_EQ(c.secret, "");
         EXPECT_EQ(c.bindCode, "");
         EXPECT_EQ(c.code, "");
       }},
      {"bad numbers fall back", R"({"fps":0,"quality":-5,"scale":"big"})", "", true,
       [](const Config& c) {
         // Zero, a negative number and a string are all refused, and each key falls back to its
         // own default.
         EXPECT_EQ(c.fps, 20);
         EXPECT_EQ(c.quality, 70);
         EXPECT_EQ(c.scale, 100);
       }},
      {"wrong type keeps that key's default only", R"({"fps":"x","quality":55,"server":7})", "", true,
       [](const Config& c) {
         EXPECT_EQ(c.fps, 20);
         EXPECT_EQ(c.quality, 55);
         EXPECT_EQ(c.server, "http://127.0.0.1:8090");
       }},
      {"empty server becomes default", R"({"server":"","device_id":"abcdEFGH23","fixed_code":true})", "", false,
       [](const Config& c) { EXPECT_EQ(c.server, "http://127.0.0.1:8090"); }},
      {"server.txt trimmed and applied",
       R"({"server":"http://a:1","device_id":"abcdEFGH23","fixed_code":true})", "  relay.example:9000 \r\n", true,
       [](const Config& c) { EXPECT_EQ(c.server, "relay.example:9000"); }},
      {"server.txt equal changes nothing",
       R"({"server":"http://a:1","device_id":"abcdEFGH23","fixed_code":true})", "http://a:1\n", false,
       [](const Config& c) { EXPECT_EQ(c.server, "http://a:1"); }},
      {"server.txt blank changes nothing",
       R"({"server":"http://a:1","device_id":"abcdEFGH23","fixed_code":true})", " \n\t", false,
       [](const Config& c) { EXPECT_EQ(c.server, "http://a:1"); }},
      {"retire keys kept",
       R"({"device_id":"abcdEFGH23","fixed_code":true,"retire_id":"r1","retire_secret":"r2","keep_discon":true})", "",
       false,
       [](const Config& c) {
         EXPECT_EQ(c.retireID, "r1");
         EXPECT_EQ(c.retireSecret, "r2");
         EXPECT_TRUE(c.keepDiscon);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    std::string path = (d.p / "config.json").string();
    if (!tc.file.empty()) d.write("config.json", tc.file);
    if (!tc.serverTxt.empty()) d.write("server.txt", tc.serverTxt);
    // An empty exeDir stands for the rows without a server.txt.
    auto r = loadConfig(path, ctxFor(d, tc.serverTxt.empty() ? "" : d.p.string()));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.saved, tc.wantSaved);
    tc.check(r.cfg);
    EXPECT_EQ(r.cfg.sharedDir, (d.p / "shared").string());
    EXPECT_TRUE(fs::is_directory(d.p / "shared"));
    if (tc.wantSaved) {
      // The null random source shows whether the reload needs a new code. With fixed_code set, the
      // code just saved is reused; without it, a new one is due and the load must fail.
      auto again = loadConfig(path, LoadContext{"", (d.p / "shared").string(), nullptr});
      // Reloading without a random source only works when the code is fixed;
      // otherwise the load reports the missing random source.
      if (!r.cfg.fixedCode) {
        EXPECT_NE(again.error, "");
      }
      // Read after the second load on purpose: the device_id must still be the one from the first
      // load, so a failed reload has not overwritten the file.
      auto saved = parseObject(d.read("config.json"));
      ASSERT_TRUE(saved);
      EXPECT_EQ((*saved)["device_id"], r.cfg.deviceID);
      EXPECT_EQ((*saved)["code"], "");
      EXPECT_EQ((*saved)["secret"], "");
    }
  }
}

// Compares the whole text, so key order, two-space indentation and the missing final newline are
// all part of the format. The TLS keys do not appear because they are empty here.
TEST(Config, SaveFormatAndRoundTrip) {
  TempDir d;
  Config c;
  c.deviceID = "abcdEFGH23";
  c.server = "https://x";
  c.sharedDir = "/tmp/s";
  c.retireID = "rid";
  c.fixedCode = true;
  std::string path = (d.p / "config.json").string();
  ASSERT_TRUE(saveConfig(path, c));
  std::string text = d.read("config.json");
  EXPECT_EQ(text,
            "{\n  \"device_id\": \"abcdEFGH23\",\n  \"secret\": \"\",\n  \"bind_code\": \"\",\n  \"code\": \"\",\n"
            "  \"server\": \"https://x\",\n  \"fps\": 20,\n  \"scale\": 100,\n  \"quality\": 70,\n"
            "  \"shared_dir\": \"/tmp/s\",\n  \"retire_id\": \"rid\",\n  \"keep_discon\": false,\n"
            "  \"fixed_code\": true\n}");
  // Masking with perms::all and comparing for equality means owner read and write and nothing
  // else, so a bit for group or others fails the test too.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The context names the same shared folder as the saved settings, because loading takes that
  // field from the context; otherwise the comparison below would fail.
  auto r = loadConfig(path, LoadContext{"", "/tmp/s", countingRandom});
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.cfg, c);
}

TEST(Config, TlsSettingsAreKeptWhenSet) {
  TempDir d;
  Config c;
  c.deviceID = "abcdEFGH23";
  c.tlsPin = "AB:CD";
  c.tlsCAFile = "/etc/relay-ca.pem";
  std::string path = (d.p / "config.json").string();
  ASSERT_TRUE(saveConfig(path, c));
  std::string text = d.read("config.json");
  EXPECT_NE(text.find("\"fixed_code\": false,\n  \"tls_pin\": \"AB:CD\",\n  \"tls_ca_file\": \"/etc/relay-ca.pem\"\n}"),
            std::string::npos)
      << text;
  // fixed_code is false, so this load draws a new device code. Only the TLS fields can be
  // compared, not the whole Config.
  auto r = loadConfig(path, ctxFor(d));
  EXPECT_EQ(r.cfg.tlsPin, c.tlsPin);
  EXPECT_EQ(r.cfg.tlsCAFile, c.tlsCAFile);
}

// The bytes 0xff and 0xfe never occur in valid UTF-8. Whatever the loader makes of them, the file
// it writes must still parse as a JSON object.
TEST(Config, HostileServerTxtDoesNotBreakSaving) {
  TempDir d;
  d.write("server.txt", std::string("http://\xff\xfe bad\n"));
  std::string path = (d.p / "config.json").string();
  auto r = loadConfig(path, ctxFor(d, d.p.string()));
  EXPECT_TRUE(r.saved);
  EXPECT_TRUE(parseObject(d.read("config.json")).has_value());
}

// The bytes run from 56 to 65, past the end of the 56-character alphabet, so the expected text
// only comes out if they are reduced: 56 gives index 0, 65 gives index 9. A source that fails or
// is null gives no code, and loading then reports an error and leaves no file behind.
TEST(Config, NewCodeNeedsTheRandomSource) {
  auto code = newCode([](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) p[i] = std::uint8_t(56 + i);  // modulo 56 -> alphabet[i]
    return true;
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "23456789ab");
  EXPECT_FALSE(newCode([](std::uint8_t*, std::size_t) { return false; }));
  EXPECT_FALSE(newCode(nullptr));
  TempDir d;
  auto r = loadConfig((d.p / "config.json").string(), LoadContext{"", "", [](std::uint8_t*, std::size_t) { return false; }});
  EXPECT_NE(r.error, "");
  EXPECT_FALSE(fs::exists(d.p / "config.json"));
}

TEST(Config, NormalizeServer) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "http://127.0.0.1:8090"},
      {"   ", "http://127.0.0.1:8090"},
      {"relay.example:9000/", "https://relay.example:9000"},
      {" http://10.0.0.2:8090// ", "http://10.0.0.2:8090"},
      {"https://r.example/", "https://r.example"},
      {"ws://r.example", "https://ws://r.example"},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeServer(c.in), c.want) << c.in;
}

// isLocalServer is common; its table is in tests/common.
TEST(Config, IsEmbeddedURL) {
  // The last address is loopback as well, so it is the port that rules it out.
  EXPECT_TRUE(isEmbeddedURL("http://127.0.0.1:47600"));
  EXPECT_TRUE(isEmbeddedURL("ws://localhost:47609/ws"));
  EXPECT_FALSE(isEmbeddedURL("http://127.0.0.1:8090"));
}

// https becomes wss and http becomes ws. The name is form-encoded: a space turns into "+", and "é"
// into its two UTF-8 bytes, %C3%A9.
TEST(Config, AgentURL) {
  EXPECT_EQ(agentURL("https://r.example:9000", "abcdEFGH23", "my pc", "3"),
            "wss://r.example:9000/ws/agent?id=abcdEFGH23&v=0.1.0&name=my+pc&sid=3");
  EXPECT_EQ(agentURL("http://127.0.0.1:8090", "abcdEFGH23", "a&b=c/é", "12"),
            "ws://127.0.0.1:8090/ws/agent?id=abcdEFGH23&v=0.1.0&name=a%26b%3Dc%2F%C3%A9&sid=12");
  // Brackets around an IPv6 host are removed, and a wss address without a port gets 443.
  ParsedWsURL u;
  ASSERT_TRUE(parseWsURL("ws://[::1]:47600/ws/agent?id=x", u));
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "47600");
  EXPECT_EQ(u.target, "/ws/agent?id=x");
  ASSERT_TRUE(parseWsURL("wss://r.example/ws", u));
  EXPECT_TRUE(u.secure);
  EXPECT_EQ(u.port, "443");
  EXPECT_FALSE(parseWsURL("https://r.example", u));
}

TEST(Config, DataFolderAndLogFile) {
  // The map is captured by value, so the returned function outlives the argument. An unset
  // variable reads as an empty string.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* k) { auto it = m.find(k); return it == m.end() ? std::string() : it->second; };
  };
  // Order of preference: APPDATA, XDG_CONFIG_HOME, HOME with .config, and finally the current
  // directory.
  EXPECT_EQ(appDataDir(env({{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}})), "/a/Ombervale");
  EXPECT_EQ(appDataDir(env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/Ombervale");
  EXPECT_EQ(appDataDir(env({{"HOME", "/h"}})), "/h/.config/Ombervale");
  EXPECT_EQ(appDataDir(env({})), "./Ombervale");
  // Sessions 0 and 1 share the plain name; session 3 gets its own file.
  EXPECT_EQ(logFileName("0"), "host.log");
  EXPECT_EQ(logFileName("1"), "host.log");
  EXPECT_EQ(logFileName("3"), "host-s3.log");

  TempDir d;
  // Documents is the fallback even though it does not exist yet; Downloads wins as soon as it is
  // there.
  EXPECT_EQ(defaultSharedDir(d.p.string()), (d.p / "Documents" / "翎澈接收").string());
  fs::create_directories(d.p / "Downloads");
  EXPECT_EQ(defaultSharedDir(d.p.string()), (d.p / "Downloads" / "翎澈接收").string());

  // The limit is 2 MiB, 2,097,152 bytes, and must be exceeded: the edge file of exactly that size
  // stays, while the one of 3,000,000 bytes is gone afterwards.
  d.write("big.log", std::string(3'000'000, 'x'));
  d.write("small.log", std::string(1'000'000, 'x'));
  d.write("edge.log", std::string(2'097'152, 'x'));
  EXPECT_TRUE(trimLogFile((d.p / "big.log").string()));
  EXPECT_FALSE(fs::exists(d.p / "big.log"));
  EXPECT_FALSE(trimLogFile((d.p / "small.log").string()));
  EXPECT_FALSE(trimLogFile((d.p / "edge.log").string()));
  EXPECT_TRUE(fs::exists(d.p / "small.log"));
}

}  // namespace
}  // namespace omb::host
