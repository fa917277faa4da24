/*
 * Drives an update from the version check to the hand-over. checkUpdate asks the server and
 * compares versions; installUpdate downloads and verifies the package, starts a copy of the
 * running program as updater and then asks the host to exit. pushUpdate wraps this in the
 * machine-wide lock file, while busy_ and installMu_ guard against overlap inside the process.
 * Each step returns a Result, and the first error ends the chain before the host is told to exit.
 */
#include "host/update/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unique_fd.h"
#include "common/release_sign.h"
#include "common/text.h"
#include "host/update/http_fetch.h"
#include "host/update/update_files.h"
#include "host/update/versions.h"

#ifndef OMB_UPDATE_PUBLIC_KEY
#define OMB_UPDATE_PUBLIC_KEY ""
#endif

namespace omb::update {
namespace fs = std::filesystem;

namespace {

// A release file may not be larger than this when the answer names no size.
constexpr std::int64_t kMaxRelease = 1ll << 30;

std::string escapeComponent(const std::string& s) {
  // The escaped text is allocated by curl and must go back through curl_free.
  std::unique_ptr<char, void (*)(void*)> e(curl_easy_escape(nullptr, s.c_str(), int(s.size())), curl_free);
  return e ? std::string(e.get()) : std::string();
}

struct UrlParts {
  std::string scheme, host;
};

// Scheme and host of a URL as curl reads it; empty parts when absent.
UrlParts urlParts(const std::string& url) {
  UrlParts p;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // Accepts schemes curl itself cannot fetch, so that downloadRelease can reject them with its own
  // message.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return p;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    p.scheme = lowerASCII(part);
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    p.host = part;
    curl_free(part);
  }
  return p;
}

// Clears the busy mark on the way out when this call set it.
struct BusyMark {
  // Null until the mark is really taken, so a call that did not set it does not clear it either.
  std::atomic<bool>* mark = nullptr;
  ~BusyMark() {
    if (mark) *mark = false;
  }
};

}  // namespace

std::string builtinUpdateKey() { return OMB_UPDATE_PUBLIC_KEY; }

Updater::Updater(UpdateHost& host, UpdateSettings s) : host_(host), s_(std::move(s)) {}

std::string Updater::downloadDir() { return (fs::path(host_.appDataDir()) / "update").string(); }

std::string Updater::baseURL() {
  // Trailing slashes go because the paths appended later bring their own.
  std::string u = host_.serverURL();
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

Result<ReleaseInfo> Updater::checkLatest() {
  std::string base = baseURL();
  if (base.empty()) return Error{"服务器地址为空"};
  std::string url = base + "/api/agent/latest?flavor=" + escapeComponent(s_.flavor) +
                    "&cur=" + escapeComponent(s_.version);
  auto a = httpGet(url, kMaxAnswerBytes,
                   {.timeoutMs = s_.checkTimeoutMs, .userAgent = "Zephrane/" + s_.version, .caFile = s_.caFile});
  if (!a) return a.error();
  return parseLatest(a->status, a->body);
}

Result<std::optional<ReleaseInfo>> Updater::checkUpdate(bool install) {
  // exchange tests and sets in one step, so of two simultaneous calls only one gets past. BusyMark
  // is armed after that, which keeps a refused call from clearing the other's mark.
  if (busy_.exchange(true)) return Error{"正在检查或安装更新，请稍候"};
  BusyMark clear{&busy_};
  auto r = checkLatest();
  if (!r) return r.error();
  // An equal or older release is not an error but an empty optional, which pushUpdate tells apart
  // from a failure.
  if (cmpVer(r->Version, s_.version) <= 0) return std::optional<ReleaseInfo>();
  host_.notify("发现新版本", fmt::format("当前 v{}，最新 v{}。", s_.version, r->Version));
  if (install) {
    if (auto e = installUpdate(*r); !e) return e.error();
  }
  return std::optional<ReleaseInfo>(*r);
}

Result<void> Updater::installUpdate(const ReleaseInfo& r) {
  BusyMark clear;
  // Under checkUpdate the mark is already held by this very call chain.
  if (!busy_.load()) {
    if (busy_.exchange(true)) return Error{"正在安装更新"};
    clear.mark = &busy_;
  }
  // Held through download and launch, because two installs of the same release would use the same
  // .part file.
  std::lock_guard lk(installMu_);
  auto pkg = downloadRelease(r);
  if (!pkg) return pkg.error();
  std::string target = host_.updateTarget();
  // The order matters: the host is asked to exit only once the updater has started, so a failed
  // launch leaves this program running.
  if (auto e = launchUpdater(*pkg, target); !e) return e;
  logf("升级：已启动升级器，本进程退出（目标 {}）", target);
  host_.exitForUpdate();
  return {};
}

Result<void> Updater::checkFile(const ReleaseInfo& r, const std::string& path) {
  if (auto v = verifyFileSignature(path, r.Sig, s_.publicKey); !v)
    return Error{fmt::format("签名校验失败：{}", v.error().message)};
  return {};
}

Result<std::string> Updater::downloadRelease(const ReleaseInfo& r) {
  std::string dir = downloadDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{fmt::format("创建下载目录失败: {}", ec.message())};
  ::chmod(dir.c_str(), 0755);
  auto name = releaseFileName(r);
  if (!name) return name.error();
  std::string file = (fs::path(dir) / *name).string();
  std::string part = file + ".part";
  std::string md5 = lowerASCII(r.MD5);

  // A package left by an earlier attempt is reused only if its MD5 matches and its signature
  // holds. Without an MD5 in the answer it is downloaded again.
  if (!md5.empty() && fs::is_regular_file(file, ec)) {
    if (auto have = md5File(file); have && *have == md5) {
      if (checkFile(r, file)) return file;
      ::unlink(file.c_str());  // right bytes by MD5 but not signed by the publisher
    }
  }

  // Path comes from the server's answer and is simply appended, so it can change the host:
  // "@other/x" would turn the base's host into a user name. That is why the joined URL is parsed
  // again and its host compared with the server's.
  std::string url = baseURL() + r.Path;
  UrlParts u = urlParts(url);
  if (u.scheme != "http" && u.scheme != "https") return Error{fmt::format("下载地址不合法: {}", url)};
  if (std::string want = urlParts(baseURL()).host; !want.empty() && !equalFoldASCII(u.host, want))
    return Error{fmt::format("下载地址与服务器不一致: {}", u.host)};

  ::unlink(part.c_str());
  UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Error{fmt::format("创建 {} 失败: {}", part, std::strerror(errno))};
  auto dropPart = [&] { ::unlink(part.c_str()); };
  // The announced size doubles as the download limit; without one the general ceiling applies.
  std::int64_t limit = r.Size > 0 ? r.Size : kMaxRelease;
  auto got = downloadToFd(url, fd.get(), limit,
                          {.timeoutMs = s_.downloadTimeoutMs, .userAgent = "Zephrane/" + s_.version, .caFile = s_.caFile});
  if (!got) {
    dropPart();
    return got.error();
  }
  // Flushed while the descriptor is still open. close runs even after a failed fsync, and either
  // failure discards the file.
  bool synced = ::fsync(fd.get()) == 0;
  if (!fd.close() || !synced) {
    dropPart();
    return Error{fmt::format("写入 {} 失败", part)};
  }
  // With a size of 1000, both 900 and 1001 bytes fail here. With no size given, only exceeding the
  // ceiling does.
  if (*got > limit || (r.Size > 0 && *got != r.Size)) {
    dropPart();
    return Error{fmt::format("下载不完整：{}/{} 字节", *got, r.Size)};
  }
  if (!md5.empty()) {
    auto have = md5File(part);
    if (!have || *have != md5) {
      dropPart();
      return Error{fmt::format("校验失败：md5 {} ≠ {}", have ? *have : have.error().message, md5)};
    }
  }
  // Checked on the .part file, so the final name is given only to a package whose signature has
  // been verified.
  if (auto v = checkFile(r, part); !v) {
    dropPart();
    return v.error();
  }
  // Both names lie in the same folder, so the rename is a single step and the final name never
  // shows a partial file.
  if (::rename(part.c_str(), file.c_str()) != 0) {
    dropPart();
    return Error{fmt::format("重命名 {} 失败: {}", part, std::strerror(errno))};
  }
  return file;
}

Result<void> copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // Sets the mode explicitly, so the copy can be executed whatever mode the source had.
  if (!ec) fs::permissions(to, fs::perms(0755), ec);
  if (ec) {
    fs::remove(to, ec);
    return Error{ec.message()};
  }
  return {};
}

Result<void> Updater::launchUpdater(const std::string& package, const std::string& target) {
  std::string self = host_.runningExecutable();
  if (self.empty()) return Error{"复制升级器失败: 找不到本程序"};
  std::error_code ec;
  // The error_code overload keeps a missing temporary folder from throwing.
  fs::path tmp = s_.tempDir.empty() ? fs::temp_directory_path(ec) : fs::path(s_.tempDir);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // The process id and the clock's last five digits make a clash with another updater copy
  // unlikely.
  std::string copy = (tmp / fmt::format("zp-updater-{}-{}", ::getpid(), nanos % 100000)).string();
  if (auto c = copyFile(self, copy); !c) return Error{fmt::format("复制升级器失败: {}", c.error().message)};
  // These are the arguments applyRequest parses. Passing our own pid lets the updater wait for
  // this process to end before it replaces the target.
  auto started = host_.startUpdater(
      {copy, "-apply-update", "-src", package, "-dst", target, "-pid", std::to_string(::getpid())});
  if (!started) {
    // Nothing will run the copy now, so it is not left behind.
    fs::remove(copy, ec);
    return Error{fmt::format("启动升级器失败: {}", started.error().message)};
  }
  return {};
}

// The pushed version serves only the log and the balloon; what gets installed is the release
// checkLatest returns. On success the lock is deliberately not released here: the process is about
// to exit, and until the lock ages past acquireUpdateLock's ten minutes other hosts skip their own
// install.
void Updater::pushUpdate(const std::string& v) {
  if (!acquireUpdateLock(s_.lockPath)) {
    logf("推送更新 v{}：其他会话已在升级，本次跳过", v);
    return;
  }
  logf("推送更新 v{}：开始自动安装", v);
  host_.notify("正在自动更新", "服务器推送了新版本 v" + v + "，正在下载并安装，控制会短暂中断。");
  auto r = checkUpdate(true);
  if (!r) {
    logf("推送更新失败: {}", r.error().message);
    releaseUpdateLock(s_.lockPath);
  } else if (!*r) {
    // Nothing newer after all: nothing will exit, so the lock goes too.
    logf("推送更新 v{}：服务器上没有比 v{} 更新的版本", v, s_.version);
    releaseUpdateLock(s_.lockPath);
  }
}

}  // namespace omb::update
