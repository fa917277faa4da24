// Versions, the endpoint's answer, signatures, the lock, the clean-up and the
// updater's replacement step.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/release_sign.h"
#include "host/update/apply_update.h"
#include "host/update/release.h"
#include "host/update/update_files.h"
#include "host/update/versions.h"
#include "tests/support/temp_dir.h"

namespace omb::update {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Sets a path's modification time `ago` into the past.
void age(const std::string& path, std::chrono::seconds ago) {
  // The access time is set to the same moment.
  auto t = ::time(nullptr) - ago.count();
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0) << path;
}

// A leading v, blanks and everything from the '-' on are dropped, and a part that is not a number
// counts as 0, so "1.x. 4 " gives 1, 0, 4. Comparison treats missing parts as 0 too: "0.1.0-beta"
// equals "0.1".
TEST(Versions, PartsAndOrder) {
  EXPECT_EQ(verParts("V 1.2.3-beta+7 "), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(verParts("1.x. 4 "), (std::vector<std::int64_t>{1, 0, 4}));
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v0.2", "0.1.9", 1},   {"0.1.0-beta", "0.1", 0}, {"1.x", "1.0", 0},     {"0.10.0", "0.9.1", 1},
      {"0.1.0", "0.1.1", -1}, {"", "0", 0},             {"0.0.9", "0.1.0", -1}, {"2", "1.99.99", 1},
  };
  // Each pair is compared both ways round, so swapping the arguments must flip the sign.
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(cmpVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// The first answer carries an unknown field, "extra", which must not upset parsing. The table then
// covers what is refused: another status, broken or non-object JSON, a release lacking its version
// or path, and "ok" being false, where the server's own error text is passed on if there is one.
TEST(Release, Answers) {
  auto r = parseLatest(200, R"({"ok":true,"version":"0.2.0","path":"/dl/h","md5":"AB","size":12,"notes":"n",)"
                            R"("at":1700000000000,"sig":"c2ln","extra":[1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Version, "0.2.0");
  EXPECT_EQ(r->Path, "/dl/h");
  EXPECT_EQ(r->MD5, "AB");
  EXPECT_EQ(r->Size, 12);
  EXPECT_EQ(r->At, 1700000000000);
  EXPECT_EQ(r->Sig, "c2ln");
  struct Case {
    long status;
    const char* body;
    const char* error;  // the start of it
  } cases[] = {
      {503, "{}", "服务器返回 503"},
      {200, "{\"ok\":tru", "解析失败: "},
      {200, "[1]", "解析失败: "},
      {200, R"({"ok":true,"version":"0.2"})", "服务器未发布新版本"},
      {200, R"({"ok":true,"path":"/x"})", "服务器未发布新版本"},
      {200, R"({"ok":false,"error":"维护中"})", "维护中"},
      {200, R"({"ok":false})", "服务器未提供版本信息"},
      {200, R"({})", "服务器未提供版本信息"},
  };
  for (const auto& c : cases) {
    auto e = parseLatest(c.status, c.body);
    ASSERT_FALSE(e) << c.body;
    // Only the start is compared, since parse failures add details after the colon.
    EXPECT_TRUE(e.error().message.starts_with(c.error)) << c.body << " → " << e.error().message;
  }
}

// The name is "v", the version, "-" and the last part of the path, with a default when the path
// ends in a slash. Both kinds of slash separate parts, so "/dl/..\x" leaves just "x". A version
// with path parts, control characters or 65 characters is refused, as is an empty one.
TEST(Release, FileNames) {
  auto name = [](std::string v, std::string p) { return releaseFileName({.Version = v, .Path = p}); };
  EXPECT_EQ(*name("0.2.0", "/dl/host/OmbervaleHost.exe"), "v0.2.0-OmbervaleHost.exe");
  EXPECT_EQ(*name("0.2.0", "/dl/host/"), "v0.2.0-Zephrane.exe");
  EXPECT_EQ(*name("0.2.0", "/dl/..\\x"), "v0.2.0-x");
  EXPECT_FALSE(name("../../0.2", "/dl/h"));
  EXPECT_FALSE(name("0.2\n", "/dl/h"));
  EXPECT_FALSE(name("", "/dl/h"));
  EXPECT_FALSE(name(std::string(65, '1'), "/dl/h"));
  EXPECT_FALSE(name("0.2\x7f", "/dl/h"));
}

TEST(Signature, AcceptsOnlyThePublishersFile) {
  TempDir d;
  auto keys = generateSigningKeys();
  ASSERT_TRUE(keys) << keys.error().message;
  auto other = generateSigningKeys();
  ASSERT_TRUE(other);
  EXPECT_EQ(*publicKeyOf(keys->privatePem), keys->publicKey);
  std::string file = d / "pkg";
  // Long enough that a check of only the beginning would miss the changed last byte further down.
  writeFile(file, std::string(200000, 'x') + "end");
  auto sig = signFile(file, keys->privatePem);
  ASSERT_TRUE(sig) << sig.error().message;
  EXPECT_TRUE(verifyFileSignature(file, *sig, keys->publicKey));

  struct Case {
    std::string sig, key, error;
  } cases[] = {
      {*sig, other->publicKey, "签名不符"},
      {"", keys->publicKey, "缺少签名"},
      {"not base64!", keys->publicKey, "签名格式不正确"},
      {base64Encode(asBytes("short")), keys->publicKey, "签名格式不正确"},
      {*sig, "", "未配置有效的发布公钥"},
      {*sig, base64Encode(asBytes("too short")), "未配置有效的发布公钥"},
  };
  // The texts tell apart a signature that does not match, one that is absent, one of the wrong
  // form and a key that cannot be used. "short" is valid base64 but decodes to too few bytes.
  for (const auto& c : cases) {
    auto v = verifyFileSignature(file, c.sig, c.key);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().message, c.error);
  }
  // One byte changed anywhere.
  writeFile(file, std::string(200000, 'x') + "enD");
  auto v = verifyFileSignature(file, *sig, keys->publicKey);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "签名不符");
  EXPECT_FALSE(verifyFileSignature(d / "missing", *sig, keys->publicKey));
}

TEST(Signature, Base64AndMd5) {
  // Lengths 0 to 6 go through every padding case: "f" needs two '=' signs, "fo" one and "foo"
  // none.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64Decode(base64Encode(asBytes(s)));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(std::string(asText(*back)), s);
  }
  // Padding in the middle is refused, and so, below, is a length that is not a multiple of four.
  EXPECT_FALSE(base64Decode("Zm9v=mFy"));
  EXPECT_FALSE(base64Decode("Zm9"));
  TempDir d;
  writeFile(d / "a", "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(*md5File(d / "a"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_FALSE(md5File(d / "missing"));
}

TEST(UpdateLock, OneHolderAndStaleLocks) {
  TempDir d;
  std::string lock = d / "Zephrane/update.lock";
  // The lookup function takes the place of the environment: with ProgramData set the lock goes
  // below it, otherwise below /var/tmp.
  EXPECT_EQ(updateLockPath([](const char* k) { return std::string(k) == "ProgramData" ? "C:/PD" : ""; }),
            (fs::path("C:/PD") / "Zephrane" / "update.lock").string());
  EXPECT_EQ(updateLockPath([](const char*) { return std::string(); }), "/var/tmp/Zephrane/update.lock");

  // The Zephrane folder does not exist yet, so taking the lock has to create it.
  ASSERT_TRUE(acquireUpdateLock(lock));
  std::string content = readFile(lock);
  EXPECT_TRUE(content.starts_with(fmt::format("pid={} at=", ::getpid()))) << content;
  EXPECT_TRUE(content.ends_with("\n"));
  EXPECT_FALSE(acquireUpdateLock(lock));  // held, here or by another session
  age(lock, std::chrono::minutes(9));
  // At nine minutes the lock still counts as held, at eleven it may be taken over; the limit lies
  // between.
  EXPECT_FALSE(acquireUpdateLock(lock));
  age(lock, std::chrono::minutes(11));  // left behind by a host that died
  EXPECT_TRUE(acquireUpdateLock(lock));
  releaseUpdateLock(lock);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(acquireUpdateLock(lock));
  // A link planted at the lock's name is not written through.
  releaseUpdateLock(lock);
  // The target does not exist, so its absence afterwards proves that nothing was written through
  // the link.
  fs::create_symlink(d / "victim", lock);
  EXPECT_FALSE(acquireUpdateLock(lock));
  EXPECT_FALSE(fs::exists(d / "victim"));
}

// Leftover packages and partial downloads are removed by age, but the running version's package
// stays however old it is. The 100-minute-old package stays as well, while those of three and five
// hours go.
TEST(UpdateCleanup, OldPackagesGoUnlessAnUpdateRuns) {
  TempDir d;
  std::string dir = d / "update", lock = d / "update.lock";
  fs::create_directories(dir);
  auto put = [&](const std::string& name, std::size_t bytes, std::chrono::seconds ago) {
    writeFile(dir + "/" + name, std::string(bytes, 'z'));
    age(dir + "/" + name, ago);
  };
  put("v0.0.9-Zephrane.exe", 1048576, std::chrono::hours(3));
  put("v0.0.8-Zephrane.exe.part", 524288, std::chrono::hours(5));
  put("v0.1.0-Zephrane.exe", 10, std::chrono::hours(5));  // the running version
  put("v0.3.0-Zephrane.exe", 10, std::chrono::minutes(100));  // young
  fs::create_directories(dir + "/v0.0.1-folder");

  writeFile(lock, "pid=1\n");
  age(lock, std::chrono::minutes(20));
  // A lock of 20 minutes still blocks the clean-up, although acquireUpdateLock() would already
  // take it over; at 40 minutes it no longer does.
  EXPECT_EQ(cleanupUpdateDir(dir, lock, "0.1.0").files, 0);
  age(lock, std::chrono::minutes(40));
  // Empties the recent log, so that the line found below must come from this call.
  logClearRecent();
  auto c = cleanupUpdateDir(dir, lock, "0.1.0");
  EXPECT_EQ(c.files, 2);
  // 1572864 bytes in all, which the log line shows as 1.5 MB.
  EXPECT_EQ(c.bytes, 1048576 + 524288);
  EXPECT_TRUE(logContains("清理历史升级包 2 个，释放 1.5 MB"));
  EXPECT_TRUE(fs::exists(dir + "/v0.1.0-Zephrane.exe"));
  EXPECT_TRUE(fs::exists(dir + "/v0.3.0-Zephrane.exe"));
  EXPECT_TRUE(fs::exists(dir + "/v0.0.1-folder"));
  EXPECT_FALSE(fs::exists(dir + "/v0.0.9-Zephrane.exe"));
  // Nothing to do: no line.
  logClearRecent();
  fs::remove(lock);
  EXPECT_EQ(cleanupUpdateDir(dir, lock, "0.1.0").files, 0);
  EXPECT_FALSE(logContains("清理历史升级包"));
  // A folder that does not exist counts as nothing to clean.
  EXPECT_EQ(cleanupUpdateDir(d / "none", lock, "0.1.0").files, 0);
}

// The result has three states: no value when -apply-update is absent, a value holding an error
// when -dst is missing, and a value holding the request.
TEST(ApplyUpdate, Arguments) {
  EXPECT_FALSE(applyRequest({"-autostart"}));
  auto r = applyRequest({"-apply-update", "-src", "/a b/pkg", "-dst", "/opt/host", "-pid", "42", "-unit", "h.service"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->src, "/a b/pkg");
  EXPECT_EQ((*r)->dst, "/opt/host");
  EXPECT_EQ((*r)->pid, 42);
  EXPECT_EQ((*r)->unit, "h.service");
  auto bad = applyRequest({"-apply-update", "-src", "/a"});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  auto noPid = applyRequest({"-apply-update", "-src", "a", "-dst", "b", "-pid", "x1"});
  // A pid that is not a number becomes 0, for which waitProcessGone() returns at once.
  EXPECT_EQ((*noPid)->pid, 0);
}

TEST(ApplyUpdate, ReplacesInOneStep) {
  TempDir d;
  std::string src = d / "pkg", dst = d / "host";
  writeFile(src, "#!/bin/sh\necho new\n");
  writeFile(dst, "old");
  ::chmod(dst.c_str(), 0700);
  ASSERT_TRUE(replaceProgram(src, dst));
  EXPECT_EQ(readFile(dst), "#!/bin/sh\necho new\n");
  struct stat st{};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The mode was 0700 before, so 0755 shows that the replacement sets its own.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The two entries are the package and the program, so the package is kept and no temporary file
  // remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.dir()), {}), 2);  // nothing left beside it
  // A package that is gone leaves the program as it was.
  auto r = replaceProgram(d / "gone", dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(dst), "#!/bin/sh\necho new\n");
  // A folder it cannot write to: the old program stays.
  auto ro = replaceProgram(src, d / "no/such/dir/host");
  EXPECT_FALSE(ro);
}

TEST(ApplyUpdate, WaitsForTheOldProcess) {
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(300000);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The child sleeps 300 ms, so a wait of 50 ms has to time out.
  EXPECT_FALSE(waitProcessGone(child, std::chrono::milliseconds(50)));
  // Reaped here so the pid really goes away.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  EXPECT_TRUE(waitProcessGone(child, std::chrono::seconds(10)));
  reaper.join();
  EXPECT_TRUE(waitProcessGone(0, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace omb::update
