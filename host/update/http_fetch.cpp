/*
 * Runs blocking GET requests through libcurl, one fresh handle per call. makeCurl sets the options
 * both requests share; each request then adds a write callback that either fills a string or
 * writes to a descriptor. The callbacks enforce the size limits by returning a short count, which
 * makes curl stop with CURLE_WRITE_ERROR, so the callers look at what was collected before they
 * judge curl's result code.
 */
#include "host/update/http_fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace omb::update {

namespace {

using Curl = std::unique_ptr<CURL, void (*)(CURL*)>;

Result<Curl> makeCurl(const std::string& url, const FetchOptions& opt) {
  static std::once_flag once;
  // The global setup must run once before handles are made, and call_once also holds back other
  // threads until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Error{"curl_easy_init failed"};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(opt.timeoutMs));
  // Keeps curl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect therefore comes back as a plain 3xx status, which parseLatest and downloadToFd turn
  // into an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!opt.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opt.userAgent.c_str());
  if (!opt.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.caFile.c_str());
  return c;
}

long statusOf(CURL* h) {
  long st = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &st);
  return st;
}

struct SmallBody {
  std::string* out;
  std::size_t max;
};

// Keeps what fits and stops the transfer once something does not: with max 10 and 8 bytes stored,
// a chunk of 5 adds 2 and returns 0.
std::size_t onSmall(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* b = static_cast<SmallBody*>(user);
  std::size_t n = size * nmemb;
  // The inner min keeps the unsigned subtraction from wrapping below zero.
  std::size_t room = b->max - std::min(b->max, b->out->size());
  std::size_t take = std::min(n, room);
  b->out->append(data, take);
  return take == n ? n : 0;
}

struct FileBody {
  CURL* h;
  int fd;
  std::int64_t max;
  std::int64_t got = 0;
  long status = 0;
  std::optional<std::string> err{};
};

std::size_t onFile(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* b = static_cast<FileBody*>(user);
  std::size_t n = size * nmemb;
  // The headers are in by the time body data arrives, so the status is known at the first chunk.
  // The body of an error page never reaches the file.
  if (b->status == 0) b->status = statusOf(b->h);
  if (b->status != 200) return 0;
  std::size_t take = n;
  // Takes one byte past the limit so that the count proves the excess: with max 100, got 90 and a
  // chunk of 20, it writes 11 and got becomes 101.
  if (b->got + std::int64_t(n) > b->max) take = std::size_t(std::max<std::int64_t>(0, b->max - b->got) + 1);
  take = std::min(take, n);
  for (std::size_t off = 0; off < take;) {
    ssize_t w = ::write(b->fd, data + off, take - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      b->err = fmt::format("写入失败: {}", std::strerror(errno));
      return 0;
    }
    off += std::size_t(w);
  }
  b->got += std::int64_t(take);
  return take == n && b->got <= b->max ? n : 0;
}

}  // namespace

Result<Answer> httpGet(const std::string& url, std::size_t maxBytes, const FetchOptions& opt) {
  auto c = makeCurl(url, opt);
  if (!c) return c.error();
  Answer a;
  SmallBody b{&a.body, maxBytes};
  curl_easy_setopt(c->get(), CURLOPT_WRITEFUNCTION, onSmall);
  curl_easy_setopt(c->get(), CURLOPT_WRITEDATA, &b);
  CURLcode rc = curl_easy_perform(c->get());
  a.status = statusOf(c->get());
  // Stopping at the limit is ours, not a failure.
  bool cut = rc == CURLE_WRITE_ERROR && a.body.size() >= maxBytes;
  if (rc != CURLE_OK && !cut) return Error{curl_easy_strerror(rc)};
  return a;
}

Result<std::int64_t> downloadToFd(const std::string& url, int fd, std::int64_t maxBytes, const FetchOptions& opt) {
  auto c = makeCurl(url, opt);
  if (!c) return c.error();
  FileBody b{.h = c->get(), .fd = fd, .max = maxBytes};
  curl_easy_setopt(c->get(), CURLOPT_WRITEFUNCTION, onFile);
  curl_easy_setopt(c->get(), CURLOPT_WRITEDATA, &b);
  curl_easy_setopt(c->get(), CURLOPT_BUFFERSIZE, 65536L);
  CURLcode rc = curl_easy_perform(c->get());
  long st = statusOf(c->get());
  // A failed write also surfaces as a curl write error, so the specific text goes first.
  if (b.err) return Error{*b.err};
  // onFile refuses the body of an answer other than 200, so rc would only say write error; the
  // status is the useful message.
  if (st != 0 && st != 200) return Error{fmt::format("下载失败：服务器返回 {}", st)};
  // Beyond the limit: the count tells the caller.
  if (b.got > maxBytes) return b.got;
  // A body cut short shows as a count that differs from the size.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) return Error{curl_easy_strerror(rc)};
  return b.got;
}

}  // namespace omb::update
