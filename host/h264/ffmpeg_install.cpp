/*
 * Downloads the FFmpeg archive from the server, checks its size and SHA-256, unpacks the wanted
 * files into one folder and has the locator probe again. installFFmpegAsync runs these steps in
 * that order, and nothing is unpacked before the check has passed. The helpers report through
 * Error, which is empty on success and otherwise holds the text to log. During a download, a
 * Download object carries the state between downloadToFile and the curl callback onBody.
 */
#include "host/h264/ffmpeg_install.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/log.h"
#include "common/message.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/clock.h"

#ifndef OMB_FFMPEG_ZIP_SIZE
// In downloadToFile a limit of 0 means no limit, whereas verifyFFmpegZip compares the file with
// whatever size it is given, 0 included.
#define OMB_FFMPEG_ZIP_SIZE 0
#endif
#ifndef OMB_FFMPEG_ZIP_SHA256
#define OMB_FFMPEG_ZIP_SHA256 ""
#endif

namespace omb::h264 {
namespace fs = std::filesystem;

std::int64_t builtinZipSize() { return std::int64_t(OMB_FFMPEG_ZIP_SIZE); }
std::string builtinZipSha256() { return OMB_FFMPEG_ZIP_SHA256; }

namespace {

std::string errnoText(const std::string& what, int e) { return what + ": " + std::strerror(e); }

Error writeAll(int fd, const std::uint8_t* p, std::size_t n, const std::string& path) {
  // write may take only part of the buffer, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errnoText("write " + path, errno);
    }
    p += w;
    n -= std::size_t(w);
  }
  return std::nullopt;
}

void curlGlobalInit() {
  // Global set-up has to happen once and must not race, whichever thread downloads first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer. The target file is opened only once a 200 status is known, so an error
// page never truncates or fills it.
struct Download {
  CURL* curl = nullptr;
  std::string path;
  std::int64_t maxBytes = 0;
  UniqueFd file;
  bool opened = false;
  long status = 0;
  std::int64_t length = -1;  // -1: unknown
  std::int64_t got = 0;
  Error err;
  std::chrono::steady_clock::time_point lastLine = std::chrono::steady_clock::now();

  Error open() {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errnoText("open " + path, errno);
    file.reset(fd);
    opened = true;
    return std::nullopt;
  }
};

// Returning less than n makes curl abort the transfer. Before doing so the callback leaves the
// reason in err or status, which downloadToFile examines ahead of curl's own generic write error.
std::size_t onBody(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t n = size * nmemb;
  if (!d->opened) {
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &d->status);
    if (d->status != 200) return 0;  // the status decides the error
    curl_off_t len = -1;
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    // A reported length of 0 or below is treated as unknown, which turns off both the progress
    // lines and the final length comparison.
    d->length = len > 0 ? std::int64_t(len) : -1;
    if (d->maxBytes > 0 && d->length > d->maxBytes) {
      d->err = fmt::format("下载过大：{} > {}", d->length, d->maxBytes);
      return 0;
    }
    if ((d->err = d->open())) return 0;
  }
  // The announced length may be missing, so the running total is checked too, before the write:
  // with 90 bytes received, a piece of 20 and a limit of 100, the transfer stops at 90.
  if (d->maxBytes > 0 && d->got + std::int64_t(n) > d->maxBytes) {
    d->err = fmt::format("下载过大：{} > {}", d->got + std::int64_t(n), d->maxBytes);
    return 0;
  }
  if ((d->err = writeAll(d->file.get(), reinterpret_cast<const std::uint8_t*>(data), n, d->path))) return 0;
  d->got += std::int64_t(n);
  auto now = std::chrono::steady_clock::now();
  // The test for a known length also keeps the percentage below from dividing by zero.
  if (d->length > 0 && now - d->lastLine > std::chrono::seconds(5)) {
    d->lastLine = now;
    logf("视频编码组件下载中 {}%（{:.1f}/{:.1f} MB）", d->got * 100 / d->length, double(d->got) / 1048576.0,
         double(d->length) / 1048576.0);
  }
  return n;
}

}  // namespace

Error downloadToFile(const std::string& url, const std::string& path, std::int64_t maxBytes) {
  curlGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string("curl_easy_init failed");
  Download d;
  d.curl = curl.get();
  d.path = path;
  d.maxBytes = maxBytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Zephrane/0.1.0");
  // Limits the whole transfer, not a single stall, to 1,800,000 ms, which is 30 minutes.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30L * 60 * 1000);
  // Keeps curl from using signals for its timeouts, as they would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  CURLcode rc = curl_easy_perform(c);
  // Checked first because an abort by onBody also makes rc an error, but with a less useful text.
  if (d.err) return d.err;
  // No body was accepted: the connection failed, the status was not 200, or the reply was empty.
  // Redirects are not followed by default, so a 301 ends here as "HTTP 301". An empty 200 reply
  // still creates the file, so success always leaves one at path.
  if (!d.opened) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
    if (d.status == 0 && rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    if (d.status != 200) return fmt::format("HTTP {}", d.status);
    if (auto e = d.open()) return e;
    curl_off_t len = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    d.length = len > 0 ? std::int64_t(len) : -1;
  }
  // A body cut short shows as a length mismatch (curl calls it a partial file).
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) return std::string(curl_easy_strerror(rc));
  if (d.length > 0 && d.length != d.got) return fmt::format("下载不完整：{}/{}", d.got, d.length);
  // Catches a partial transfer whose length was unknown, which the comparison above cannot notice.
  if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
  // Success is reported only after the data has been flushed to disk.
  if (::fsync(d.file.get()) != 0) return errnoText("fsync " + path, errno);
  return std::nullopt;
}

Error verifyFFmpegZip(const std::string& path, std::int64_t expectedSize, const std::string& expectedSha256) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errnoText("stat " + path, errno);
  // The cheap size test comes first, so a file of the wrong length is refused without being read
  // and hashed.
  if (std::int64_t(st.st_size) != expectedSize) return fmt::format("大小不符：{} != {}", st.st_size, expectedSize);
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return errnoText("open " + path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::string("sha256 init failed");
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText("read " + path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), std::size_t(n));
  }
  unsigned char dig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), dig, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", dig[i]);
  // The computed digest is 64 lower-case hex digits; the comparison ignores case, so the expected
  // one may be written either way.
  if (!equalFoldASCII(hex, expectedSha256)) return fmt::format("SHA256 不符：{}", hex);
  return std::nullopt;
}

Error verifyFFmpegZip(const std::string& path) { return verifyFFmpegZip(path, builtinZipSize(), builtinZipSha256()); }

namespace {

// Limit for one unpacked entry: 1,073,741,824 bytes, or 1 GiB.
constexpr zip_uint64_t kMaxEntryBytes = 1ull << 30;

// When zip_open fails there is no archive handle to ask, only a code, so a temporary error object
// is built from it. The text is copied before zip_error_fini releases that object.
std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return s;
}

// The last path element, by either separator.
std::string baseName(std::string_view name) {
  // Archives may use either separator: "x/bin\ffmpeg.exe" gives "ffmpeg.exe".
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string extension(const std::string& base) {
  auto dot = base.rfind('.');
  // The dot is part of the result and the case is folded, so "A.DLL" gives ".dll".
  return dot == std::string::npos ? std::string() : lowerASCII(base.substr(dot));
}

// Libraries, and of the programs only FFmpeg itself.
bool takeEntry(const std::string& base) {
  if (extension(base) == ".dll") return true;
  return equalFoldASCII(base, "ffmpeg.exe") || equalFoldASCII(base, ffmpegExeName());
}

}  // namespace

// Folders inside the archive are ignored, so an entry's path has no say in where it is written. If
// two entries share a last element, the later one replaces the earlier.
Error unzipFlat(const std::string& archive, const std::string& folder) {
  int code = 0;
  // The archive is only read, so it is closed with zip_discard, which writes nothing back. Each
  // entry handle is declared later and so is closed before it.
  std::unique_ptr<zip_t, void (*)(zip_t*)> za(zip_open(archive.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!za) return fmt::format("open {}: {}", archive, zipErrorText(code));
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  int taken = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string_view name = st.name;
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    std::string base = baseName(name);
    if (base.empty() || base == "." || base == ".." || !takeEntry(base)) continue;
    // Refuses an oversized entry by its declared size before any file is created.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntryBytes) return fmt::format("{}: 条目过大", base);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za.get(), zip_uint64_t(i), 0), zip_fclose);
    if (!zf) return fmt::format("{}: {}", base, zip_strerror(za.get()));
    std::string out = (fs::path(folder) / base).string();
    // Never through a link that someone left in the folder.
    ::unlink(out.c_str());
    bool exe = extension(base) != ".dll";
    // O_EXCL makes the open fail if the name exists again after the unlink, and O_NOFOLLOW refuses
    // a link. Programs get the execute bits and libraries do not.
    UniqueFd f(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exe ? 0755 : 0644));
    if (!f.valid()) return errnoText("create " + out, errno);
    std::vector<std::uint8_t> buf(1 << 16);
    zip_uint64_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) return fmt::format("{}: {}", base, zip_file_strerror(zf.get()));
      if (n == 0) break;
      total += zip_uint64_t(n);
      // The declared size may be absent or wrong, so the bytes actually unpacked are counted as
      // well.
      if (total > kMaxEntryBytes) return fmt::format("{}: 条目过大", base);
      if (auto e = writeAll(f.get(), buf.data(), std::size_t(n), out)) return e;
    }
    ++taken;
  }
  // A single library is enough to pass here; whether a usable program arrived is settled by the
  // caller's new probe.
  if (taken == 0) return std::string("压缩包里没有可执行文件");
  return std::nullopt;
}

FFmpegInstaller::FFmpegInstaller(FFmpegLocator& locator, InstallSettings s) : loc_(locator), s_(std::move(s)) {}

std::int64_t FFmpegInstaller::nowSec() const { return (s_.clock ? *s_.clock : systemClock()).nowMs() / 1000; }

// Runs from start to finish on the calling thread, including the wait for an idle session, so the
// caller needs a thread it can spare.
void FFmpegInstaller::installFFmpegAsync(InstallHost& host) {
  FFmpegLocator& loc = loc_;
  if (!loc.ffmpegPath().empty()) return;
  if (nowSec() < ffRetryAt.load()) return;
  // exchange lets exactly one caller through; the others see true and leave.
  if (ffInstalling.exchange(true)) return;
  // Resets the flag on every way out. It is created only after the exchange succeeded, so a caller
  // turned away cannot clear the flag of the one at work.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{ffInstalling};
  // Sets the earliest next attempt 1800 seconds ahead: a failure at second 10,000 blocks new
  // attempts until 11,800.
  auto retryLater = [&] { ffRetryAt = nowSec() + 30 * 60; };
  auto active = [&] { return host.sessionActive(); };

  // Gives a running session up to 600 waits of 1000 ms, about ten minutes, to end before the
  // download starts. A false from sleep abandons the attempt.
  for (int i = 0; i < 600 && active(); ++i) {
    if (!host.sleep(1000)) return;
  }
  // Still in session: leaves without setting a retry time, so the next call may begin waiting at
  // once.
  if (active()) return;

  fs::path data = fs::path(host.appDataDir());
  std::string archive = (data / "ffmpeg.zip").string();
  fs::path folder = data / "bin";
  std::string base = host.serverURL();
  if (base.empty()) base = "http://127.0.0.1:8090";
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/dl/ffmpeg.zip";
  logf("开始下载视频编码组件（{}）", url);
  auto dropArchive = [&] { ::unlink(archive.c_str()); };

  // The expected size doubles as the download limit, so a longer reply is cut off early instead of
  // filling the disk.
  if (auto e = downloadToFile(url, archive, s_.expectedSize > 0 ? s_.expectedSize : 0)) {
    logf("视频编码组件下载失败: {}", *e);
    dropArchive();
    retryLater();
    return;
  }
  // Must stay ahead of unzipFlat, because the unpacked program is meant to be run. A mismatch
  // deletes the archive, and the next attempt fetches it anew.
  if (auto e = verifyFFmpegZip(archive, s_.expectedSize, s_.expectedSha256)) {
    logf("视频编码组件校验失败，已丢弃: {}", *e);
    dropArchive();
    retryLater();
    return;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    logf("创建目录失败: {}", ec.message());
    dropArchive();
    return;
  }
  if (auto e = unzipFlat(archive, folder.string())) {
    logf("解压视频编码组件失败: {}", *e);
    dropArchive();
    retryLater();
    return;
  }
  dropArchive();
  // The path was empty on entry, so the locator has to look again before it can report the new
  // program.
  loc.reProbeFFmpeg();
  std::string path = loc.ffmpegPath();
  if (path.empty()) {
    logf("组件安装完成，但没找到可用的 {}", ffmpegExeName());
    retryLater();
    return;
  }
  logf("视频编码组件就绪：{}", path);
  if (auto t = encodeJSON(Json{{"t", "video.ready"}, {"codec", "h264"}})) host.sendJSON(*t);
  // No session was active before the download, so one found now began in the meantime. It is
  // switched over by setting the mode first, then asking for a full frame and starting the stream.
  if (active()) {
    host.setMode("h264");
    host.requestFullFrame();
    host.startStream();
  }
}

}  // namespace omb::h264
