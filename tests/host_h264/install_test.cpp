/*
 * Runs the FFmpeg installation from download to unpacked program, first step by step and then as a
 * whole. Archives are built on the spot with libzip and served by a small local HTTP server, so
 * size, digest and response can each be made right or wrong. InstallRig plays the host for the
 * installer: it supplies the folder and server address, says whether a session is active, and
 * records what is announced. Its clock and sleep are fake, which lets waits of minutes pass at
 * once. The functions under test return an error text, or nothing on success, hence the
 * ASSERT_FALSE around calls that must work.
 */
#include "host/h264/ffmpeg_install.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace omb::h264 {
namespace {

using omb::test::TempDir;

namespace fs = std::filesystem;

// Binary mode keeps archive bytes intact. A file that can't be opened reads as an empty string,
// not as an error.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates an archive already at that path, so a test can reuse one name. A name ending in a
// slash becomes a folder entry. The ASSERTs return from this helper only; the calling test carries
// on after a failure.
void writeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (auto& [name, data] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
    // strings in entries must therefore stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Gives 64 lowercase digits. The 02 in the format keeps leading zeros: a byte of 7 is written as
// 07.
std::string sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(UnzipFlat, TakesOnlyFFmpegAndLibrariesFlatAndNeverOutside) {
  TempDir d;
  fs::path zip = d.dir() / "a.zip", out = d.dir() / "out" / "bin";
  fs::create_directories(out);
  // A link left in the folder must be replaced, not written through.
  std::ofstream(d.dir() / "victim.dll") << "keep";
  fs::create_symlink(d.dir() / "victim.dll", out / "avutil.dll");
  // The names mix both kinds of slash, parent steps, an absolute path and an upper-case extension.
  // Only the last part of a name may survive, so ../../escape.dll has to land in out as
  // escape.dll. ffprobe.exe, the text file and the entry ending in two dots are left out.
  writeZip(zip, {{"bin/", ""},
                 {"bin/ffmpeg.exe", "EXE"},
                 {"bin/ffprobe.exe", "PROBE"},
                 {"bin/avcodec-61.dll", "CODEC"},
                 {"bin/avutil.dll", "UTIL"},
                 {"../../escape.dll", "E1"},
                 {"/abs/rooted.DLL", "E2"},
                 {"x\\..\\..\\win.dll", "E3"},
                 {"docs/readme.txt", "TXT"},
                 {"bin/..", "DOTS"}});
  ASSERT_FALSE(unzipFlat(zip.string(), out.string()));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"ffmpeg.exe", "avcodec-61.dll", "avutil.dll", "escape.dll", "rooted.DLL",
                                          "win.dll"}));
  EXPECT_EQ(readFile(out / "ffmpeg.exe"), "EXE");
  EXPECT_EQ(readFile(out / "escape.dll"), "E1");
  EXPECT_FALSE(fs::is_symlink(out / "avutil.dll"));
  EXPECT_EQ(readFile(out / "avutil.dll"), "UTIL");
  EXPECT_EQ(readFile(d.dir() / "victim.dll"), "keep");
  EXPECT_FALSE(fs::exists(d.dir() / "escape.dll"));
  EXPECT_FALSE(fs::exists(d.dir() / "out" / "escape.dll"));

  writeZip(zip, {{"bin/ffprobe.exe", "P"}, {"readme.txt", "T"}});
  // The folder still holds ffmpeg.exe from the first archive, so this error depends on what the
  // archive contains and not on what is already unpacked.
  auto e = unzipFlat(zip.string(), out.string());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "压缩包里没有可执行文件");
  std::ofstream(d.dir() / "junk.zip") << "not a zip";
  EXPECT_TRUE(unzipFlat((d.dir() / "junk.zip").string(), out.string()));
}

TEST(VerifyFFmpegZip, SizeAndDigest) {
  TempDir d;
  fs::path p = d.dir() / "f.zip";
  std::ofstream(p) << "abc";
  const std::string sha = sha256Hex("abc");
  // The digest is right here, so only the size can be refused; the next call has the right size
  // and a wrong digest. The digest error quotes the computed value, not the expected one.
  auto e = verifyFFmpegZip(p.string(), 4, sha);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "大小不符：3 != 4");
  e = verifyFFmpegZip(p.string(), 3, std::string(64, '0'));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "SHA256 不符：" + sha);
  std::string upper = sha;
  for (auto& c : upper) c = char(std::toupper(c));
  // Configured digests may be in upper case.
  EXPECT_FALSE(verifyFFmpegZip(p.string(), 3, upper));
  EXPECT_TRUE(verifyFFmpegZip((d.dir() / "missing.zip").string(), 3, sha));
  // Without configured values nothing passes.
  EXPECT_TRUE(verifyFFmpegZip(p.string()));
}

// A tiny HTTP server on 127.0.0.1 answering each path with a canned response
// (raw bytes, so it can lie about the length and hang up early).
class CannedServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname tells which. Listening
  // starts before the thread does, so a client that connects early waits in the backlog instead of
  // being refused.
  CannedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The accepting thread may be blocked in accept4. The shutdown makes that call fail, serve()
  // then returns, and the join can finish before the members it uses are destroyed.
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void set(const std::string& path, std::string response) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(response);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string lastRequest() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  // Handles one connection at a time and closes it after one response. Only the request head is
  // read, up to the blank line. The response is copied under the lock and sent without it, so a
  // slow client doesn't block set() or lastRequest().
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, std::size_t(n));
      }
      // Skips the four characters of "GET ". For "GET /ok HTTP/1.1" the next space is at 7, so 3
      // characters are taken: /ok.
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      {
        std::lock_guard lk(mu_);
        last_ = req;
        if (auto it = routes_.find(path); it != routes_.end()) resp = it->second;
      }
      std::size_t off = 0;
      while (off < resp.size()) {
        // A client may hang up in mid-body, as one does when the download is too large. Without
        // MSG_NOSIGNAL the resulting SIGPIPE would end the whole test process.
        ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body, when the members declared below it already exist.
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::string last_;
};

// Without claimed, the header states the true length. With 50 bytes and a claim of 100 the
// connection closes halfway, which the client must report as 50/100.
std::string ok200(const std::string& body, std::size_t claimed = std::string::npos) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     claimed == std::string::npos ? body.size() : claimed) +
         body;
}

TEST(DownloadToFile, StatusShortBodyOversizeAndSuccess) {
  TempDir d;
  CannedServer srv;
  std::string file = (d.dir() / "dl.bin").string();
  std::string body(300'000, 'x');
  srv.set("/ok", ok200(body));
  srv.set("/short", ok200(std::string(50, 'y'), 100));
  srv.set("/empty", ok200(""));

  auto e = downloadToFile(srv.base() + "/missing", file);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "HTTP 404");
  EXPECT_FALSE(fs::exists(file));  // nothing created for an error status

  ASSERT_FALSE(downloadToFile(srv.base() + "/ok", file));
  EXPECT_EQ(readFile(file), body);
  EXPECT_NE(srv.lastRequest().find("User-Agent: Zephrane/0.1.0"), std::string::npos);

  e = downloadToFile(srv.base() + "/short", file);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "下载不完整：50/100");

  e = downloadToFile(srv.base() + "/ok", file, 1000);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "下载过大：300000 > 1000");

  ASSERT_FALSE(downloadToFile(srv.base() + "/empty", file));
  EXPECT_EQ(fs::file_size(file), 0u);

  // Nobody listening.
  CannedServer* gone = new CannedServer;
  // The address is taken while the server lives; once it is deleted, connecting to that port is
  // refused.
  std::string url = gone->base() + "/x";
  delete gone;
  EXPECT_TRUE(downloadToFile(url, file));
}

// The order of the members matters: loc reads the folder from d while it is being built, and inst
// is given loc and the clock, so those three must come before it.
struct InstallRig final : InstallHost {
  TempDir d;
  CannedServer srv;
  FFmpegLocator loc;
  omb::test::FakeClock clock{1'700'000'000'000};
  FFmpegInstaller inst{loc, InstallSettings{.clock = &clock}};
  bool active = false;
  int sleeps = 0, streams = 0, forced = 0;
  std::vector<std::string> sent, modes;
  std::function<bool()> onActive;       // empty: `active`
  std::function<bool(int ms)> onSleep;  // empty: counts, true
  InstallRig() : loc([this] {
      ProbeSettings s;
      s.dataDir = d.dir().string();
      s.searchPath = false;
      s.retryPauseMs = 10;
      return s;
    }()) {}

  std::string appDataDir() override { return d.dir().string(); }
  // Ends in a slash on purpose: the address the installer logs must still have a single slash
  // before dl.
  std::string serverURL() override { return srv.base() + "/"; }
  bool sessionActive() override { return onActive ? onActive() : active; }
  void setMode(const std::string& m) override { modes.push_back(m); }
  void requestFullFrame() override { ++forced; }
  void startStream() override { ++streams; }
  void sendJSON(const std::string& j) override { sent.push_back(j); }
  // A test that sets onSleep must count for itself, since sleeps is raised only without it.
  bool sleep(int ms) override {
    if (onSleep) return onSleep(ms);
    ++sleeps;
    return true;
  }
};

TEST(InstallFFmpeg, DownloadsVerifiesUnpacksAndAnnounces) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  InstallRig r;
  fs::path zip = r.d.dir() / "src.zip";
  // The packed program is a script that passes its arguments to the real FFmpeg, so it answers
  // like one when run; hence the skip on machines without it.
  writeZip(zip, {{"pkg/bin/" + std::string(ffmpegExeName()), "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n"},
                 {"pkg/bin/ffprobe", "no"}});
  std::string data = readFile(zip);
  fs::remove(zip);
  r.srv.set("/dl/ffmpeg.zip", ok200(data));
  r.inst.expect(std::int64_t(data.size()), sha256Hex(data));
  // A session that ends after three checks a second apart.
  r.onSleep = [&](int ms) {
    EXPECT_EQ(ms, 1000);
    ++r.sleeps;
    return true;
  };
  // Active while 0, 1 or 2 pauses have passed, and over at the check after the third.
  r.onActive = [&] { return r.sleeps < 3; };
  r.inst.installFFmpegAsync(r);
  EXPECT_EQ(r.sleeps, 3);
  std::string exe = (r.d.dir() / "bin" / ffmpegExeName()).string();
  EXPECT_EQ(r.loc.ffmpegPath(), exe);
  EXPECT_FALSE(fs::exists(r.d.dir() / "ffmpeg.zip"));
  EXPECT_FALSE(fs::exists(r.d.dir() / "bin" / "ffprobe"));
  EXPECT_TRUE(logContains("开始下载视频编码组件（" + r.srv.base() + "/dl/ffmpeg.zip）"));
  EXPECT_TRUE(logContains("视频编码组件就绪：" + exe));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], R"({"codec":"h264","t":"video.ready"})");
  EXPECT_EQ(r.streams, 0);  // the session had ended
  EXPECT_FALSE(r.inst.ffInstalling.load());
  // Present now: nothing more to do.
  r.inst.installFFmpegAsync(r);
  EXPECT_EQ(r.sent.size(), 1u);
}

TEST(InstallFFmpeg, FailuresDropTheArchiveAndWait30Minutes) {
  InstallRig r;
  r.inst.installFFmpegAsync(r);  // the server answers 404
  EXPECT_TRUE(logContains("视频编码组件下载失败: HTTP 404"));
  EXPECT_FALSE(fs::exists(r.d.dir() / "ffmpeg.zip"));
  // The clock is in milliseconds and the retry time in seconds: 1,700,000,000 + 1800. The advance
  // of 1,799,000 ms below stops one second short, so that attempt must not even log a start.
  EXPECT_EQ(r.inst.ffRetryAt.load(), r.clock.nowMs() / 1000 + 1800);
  logClearRecent();
  r.clock.advance(1'799'000);
  r.inst.installFFmpegAsync(r);
  EXPECT_FALSE(logContains("开始下载视频编码组件"));

  // A substituted archive fails the digest and is deleted before unpacking.
  r.clock.advance(2'000);
  r.srv.set("/dl/ffmpeg.zip", ok200("PK-not-the-real-one"));
  // The served text is 19 bytes long, so it passes the size check and only the digest can reject
  // it.
  r.inst.expect(19, std::string(64, 'a'));
  r.inst.installFFmpegAsync(r);
  EXPECT_TRUE(logContains("视频编码组件校验失败，已丢弃: SHA256 不符："));
  EXPECT_FALSE(fs::exists(r.d.dir() / "ffmpeg.zip"));
  EXPECT_FALSE(fs::exists(r.d.dir() / "bin"));
  EXPECT_EQ(r.inst.ffRetryAt.load(), r.clock.nowMs() / 1000 + 1800);

  // An oversized body is cut off at the expected size.
  r.clock.advance(1'801'000);
  r.srv.set("/dl/ffmpeg.zip", ok200(std::string(100, 'z')));
  r.inst.installFFmpegAsync(r);
  EXPECT_TRUE(logContains("视频编码组件下载失败: 下载过大：100 > 19"));

  // A session that stays for 10 minutes postpones without a retry delay.
  r.clock.advance(1'801'000);
  r.active = true;
  // Cleared so that the 0 expected below shows this call set no delay of its own.
  r.inst.ffRetryAt = 0;
  logClearRecent();
  r.inst.installFFmpegAsync(r);
  // 600 pauses of one second each make the 10 minutes.
  EXPECT_EQ(r.sleeps, 600);
  EXPECT_FALSE(logContains("开始下载视频编码组件"));
  EXPECT_EQ(r.inst.ffRetryAt.load(), 0);
  EXPECT_FALSE(r.inst.ffInstalling.load());
}

}  // namespace
}  // namespace omb::h264
