// The updater against a loopback update server: the latest check, the
// download with its size, MD5 and signature checks, and a pushed update.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/message.h"
#include "common/release_sign.h"
#include "host/update/update_files.h"
#include "host/update/updater.h"
#include "tests/support/temp_dir.h"
#include "tests/update/http_stub.h"

namespace omb::update {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Stands in for the program the updater lives in. The getters hand back whatever the test stored,
// and the calls that would act on the outside world are recorded, so a test can check afterwards
// what was asked for and how often.
class FakeHost final : public UpdateHost {
 public:
  std::string server, data, target, self;
  std::string startError;  // non-empty: starting the updater fails
  // Held while notify and startUpdater append. The tests read both lists without it, after the
  // updater call has returned.
  std::mutex mu;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> notes;
  int exits = 0;

  std::string serverURL() override { return server; }
  std::string appDataDir() override { return data; }
  std::string updateTarget() override { return target; }
  std::string runningExecutable() override { return self; }
  void notify(const std::string& title, const std::string& text) override {
    std::lock_guard lk(mu);
    notes.push_back(title + "|" + text);
  }
  Result<void> startUpdater(const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu);
    // Returns before argv is recorded, so started lists just the launches that succeeded.
    if (!startError.empty()) return Error{startError};
    started.push_back(argv);
    return {};
  }
  // Counts instead of ending the process, so the test lives on to look at the lock and the files.
  void exitForUpdate() override { exits++; }
};

// Members are destroyed in reverse order: up goes first, while the host it was built on, the stub
// server and the folder still exist.
struct UpdaterTest : ::testing::Test {
  TempDir dir;
  test::HttpStub srv;
  FakeHost host;
  SigningKeys keys = *generateSigningKeys();
  // 100000 + 7 = 100007 bytes, the total that the short body case expects in its message.
  std::string pkg = std::string(100000, 'P') + "release";
  std::unique_ptr<Updater> up;

  void SetUp() override {
    // The address ends in a slash and the request paths begin with one, yet the request target is
    // expected with a single slash.
    host.server = srv.url() + "/";
    host.data = dir / "data";
    host.target = dir / "installed";
    host.self = dir / "self";
    writeFile(host.self, "running program");
    // The folder for the updater copy is made here, but the lock's folder is not: the updater has
    // to create that itself.
    fs::create_directories(dir / "tmp");
    up = std::make_unique<Updater>(host, UpdateSettings{.version = "0.1.0",
                                                        .publicKey = keys.publicKey,
                                                        .lockPath = dir / "lock/update.lock",
                                                        .tempDir = dir / "tmp"});
  }

  // Publishes `body` at /dl/host under version 0.2.0 with its own checks.
  ReleaseInfo publish(const std::string& body, long length = -1) {
    // MD5, size and signature are taken from pkg, whatever body is served. Passing a different
    // body therefore publishes a download that must be refused. The file "signed" stays on disk,
    // and a later case signs it again with another key.
    writeFile(dir / "signed", pkg);
    ReleaseInfo r{.Version = "0.2.0", .Path = "/dl/host", .MD5 = *md5File(dir / "signed"),
                  .Size = std::int64_t(pkg.size()), .Sig = *signFile(dir / "signed", keys.privatePem)};
    srv.answer("/dl/host", 200, body, length);
    Json j{{"ok", true}, {"version", r.Version}, {"path", r.Path}, {"md5", r.MD5}, {"size", r.Size}, {"sig", r.Sig}};
    srv.answer("/api/agent/latest", 200, j.dump());
    return r;
  }
  // Fixed to version 0.2.0, so it fits just the releases that publish() makes.
  std::string releaseFile() { return dir / "data/update/v0.2.0-host"; }
  // Looks for the finished file and for the partial one, since a refused download must leave
  // neither.
  bool leftovers() { return fs::exists(releaseFile()) || fs::exists(releaseFile() + ".part"); }
};

TEST_F(UpdaterTest, ChecksTheLatestRelease) {
  publish(pkg);
  auto r = up->checkLatest();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Version, "0.2.0");
  // The running version travels in the query. The stub was given the path alone and still answers.
  EXPECT_EQ(srv.targets().back(), "/api/agent/latest?flavor=std&cur=0.1.0");
  auto newer = up->checkUpdate(false);
  // Two layers: the check itself must succeed, and the value inside it must say that there is a
  // newer version.
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ(host.notes.back(), "发现新版本|当前 v0.1.0，最新 v0.2.0。");

  srv.answer("/api/agent/latest", 200, R"({"ok":true,"version":"0.1.0","path":"/dl/x"})");
  auto same = up->checkUpdate(true);
  ASSERT_TRUE(same);
  // An equal version is a successful check with the answer false, not an error.
  EXPECT_FALSE(*same);
  EXPECT_TRUE(host.started.empty());

  srv.answer("/api/agent/latest", 200, std::string(70000, ' ') + "{}");  // only 64 KiB are read
  // 64 KiB is 65536 bytes, so the cut falls inside the 70000 blanks and the parser never sees
  // "{}". Read in full, the body would have been valid JSON.
  auto big = up->checkLatest();
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message.starts_with("解析失败: ")) << big.error().message;

  host.server = "";
  EXPECT_EQ(up->checkLatest().error().message, "服务器地址为空");
}

TEST_F(UpdaterTest, DownloadsAndVerifies) {
  auto r = publish(pkg);
  auto path = up->downloadRelease(r);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, releaseFile());
  EXPECT_EQ(readFile(*path), pkg);
  EXPECT_FALSE(fs::exists(*path + ".part"));
  EXPECT_EQ(srv.hits("/dl/host"), 1);
  // Downloaded before, same MD5 and signature: no second download.
  auto again = up->downloadRelease(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(srv.hits("/dl/host"), 1);
  // A file that lies there with the right MD5 but is not signed is fetched anew.
  auto unsignedRelease = r;
  unsignedRelease.Sig = "";
  auto refused = up->downloadRelease(unsignedRelease);
  ASSERT_FALSE(refused);
  // The first download still lay there with a matching MD5. The missing signature must both keep
  // it from being reused and get it removed.
  EXPECT_FALSE(leftovers());
}

TEST_F(UpdaterTest, RefusesWhatFailsAnyCheck) {
  auto good = publish(pkg);
  std::string tampered = pkg;
  // One byte changes and the length stays, so the size check passes and it is left to the MD5 or
  // the signature to notice.
  tampered[5000] = 'Q';
  auto wrongKey = *generateSigningKeys();
  writeFile(dir / "t", tampered);
  // body and length go to the stub, r to the updater. The rows peel the checks off one by one:
  // size first, then MD5, then the signature. An empty MD5 and a Size of 0 switch those two checks
  // off, but an empty Sig is itself a failure.
  struct Case {
    std::string name;
    std::string body;
    long length;
    ReleaseInfo r;
    std::string error;  // its start
  } cases[] = {
      {"short body", pkg.substr(0, 5000), long(pkg.size()), good, "下载不完整：5000/100007 字节"},
      {"longer than size", pkg + "tail", -1, good, "下载不完整："},
      {"md5", tampered, -1, good, "校验失败：md5 "},
      {"tampered, md5 matching", tampered, -1,
       [&] { auto r = good; r.MD5 = *md5File(dir / "t"); return r; }(), "签名校验失败：签名不符"},
      {"no md5, no size, tampered", tampered, -1,
       [&] { auto r = good; r.MD5 = ""; r.Size = 0; return r; }(), "签名校验失败：签名不符"},
      {"unsigned", pkg, -1, [&] { auto r = good; r.Sig = ""; return r; }(), "签名校验失败：缺少签名"},
      {"other publisher", pkg, -1,
       [&] { auto r = good; r.Sig = *signFile(dir / "signed", wrongKey.privatePem); return r; }(),
       "签名校验失败：签名不符"},
  };
  for (const auto& c : cases) {
    srv.answer("/dl/host", 200, c.body, c.length);
    auto p = up->downloadRelease(c.r);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().message.starts_with(c.error)) << c.name << ": " << p.error().message;
    // Also keeps the rows independent: a file kept from one row would be lying there for the next.
    EXPECT_FALSE(leftovers()) << c.name;
  }
  srv.answer("/dl/host", 404, "");
  EXPECT_EQ(up->downloadRelease(good).error().message, "下载失败：服务器返回 404");
  EXPECT_FALSE(leftovers());
}

TEST_F(UpdaterTest, StaysOnTheSignalingServer) {
  auto r = publish(pkg);
  // The path is joined straight onto the server address, so a leading "@" turns that address into
  // the user part of the URL and evil.example into its host. The message names the host without
  // the port.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"@evil.example/x", "下载地址与服务器不一致: evil.example"},
      {"@evil.example:8080/x", "下载地址与服务器不一致: evil.example"},
  };
  for (const auto& c : cases) {
    auto bad = r;
    bad.Path = c.path;
    auto p = up->downloadRelease(bad);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().message, c.error);
  }
  host.server = "ftp://127.0.0.1";
  auto p = up->downloadRelease(r);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message.starts_with("下载地址不合法: ftp://")) << p.error().message;
  // Covers the whole test: the refusals come before the package is requested.
  EXPECT_EQ(srv.hits("/dl/host"), 0);
}

TEST_F(UpdaterTest, PushInstallsAndHandsOver) {
  publish(pkg);
  // The recent log lines are shared by the whole process, so older ones must go before logContains
  // can prove anything.
  logClearRecent();
  up->pushUpdate("0.2.0");
  EXPECT_TRUE(logContains("推送更新 v0.2.0：开始自动安装"));
  EXPECT_EQ(host.notes.front(), "正在自动更新|服务器推送了新版本 v0.2.0，正在下载并安装，控制会短暂中断。");
  ASSERT_EQ(host.started.size(), 1u);
  const auto& argv = host.started[0];
  // The comparison below reads entries 1 to 7, so eight must exist. Further arguments are allowed
  // and not compared.
  ASSERT_GE(argv.size(), 8u);
  EXPECT_TRUE(fs::path(argv[0]).filename().string().starts_with(fmt::format("zp-updater-{}-", ::getpid())));
  // What gets started is a copy of the running program under a name with this process's id, not
  // the program file itself.
  EXPECT_EQ(readFile(argv[0]), "running program");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 8),
            (std::vector<std::string>{"-apply-update", "-src", releaseFile(), "-dst", host.target, "-pid",
                                      std::to_string(::getpid())}));
  EXPECT_TRUE(logContains("升级：已启动升级器，本进程退出（目标 " + host.target + "）"));
  EXPECT_EQ(host.exits, 1);
  // The process is about to exit: the lock stays for the updater's time.
  EXPECT_TRUE(fs::exists(dir / "lock/update.lock"));
  // Another session's push meanwhile is skipped.
  up->pushUpdate("0.2.0");
  EXPECT_TRUE(logContains("推送更新 v0.2.0：其他会话已在升级，本次跳过"));
  EXPECT_EQ(host.started.size(), 1u);
}

TEST_F(UpdaterTest, FailedPushKeepsTheOldProgram) {
  publish(pkg.substr(1));  // a file that fails its checks
  logClearRecent();
  up->pushUpdate("0.2.0");
  // The body has 100006 of 100007 bytes, so the size check reports before the MD5 is looked at.
  EXPECT_TRUE(logContains("推送更新失败: 下载不完整"));
  EXPECT_TRUE(host.started.empty());
  EXPECT_EQ(host.exits, 0);
  // Unlike after a successful hand-over, the lock must be gone, or the next push would be skipped
  // as another session's.
  EXPECT_FALSE(fs::exists(dir / "lock/update.lock"));
  // The next push tries again; an updater that cannot start leaves no copy.
  publish(pkg);
  host.startError = "no exec";
  up->pushUpdate("0.2.0");
  EXPECT_TRUE(logContains("推送更新失败: 启动升级器失败: no exec"));
  // This time the download passed and the program was copied. The failed start has to take that
  // copy away again.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_FALSE(fs::exists(dir / "lock/update.lock"));
  host.startError = "";
  up->pushUpdate("0.2.0");
  // Exactly one: the refused start was not recorded, and the released lock let this push through.
  EXPECT_EQ(host.started.size(), 1u);
}

}  // namespace
}  // namespace omb::update
