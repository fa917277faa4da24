#pragma once
// The update's HTTP requests (libcurl): the small endpoint answer and the
// release file. Only http and https, no redirects to elsewhere.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace omb::update {

struct FetchOptions {
  std::int64_t timeoutMs = 20000;
  std::string userAgent;
  std::string caFile;  // PEM CAs trusted instead of the system store; empty: system
};

struct Answer {
  long status = 0;
  std::string body;  // at most the limit asked for
};

// GET with the body read at most `maxBytes` far. An error only when no
// answer came (its transport text).
Result<Answer> httpGet(const std::string& url, std::size_t maxBytes, const FetchOptions& opt);

// GET into the open file `fd`, counting the bytes; more than `maxBytes`
// stops the transfer (the count then shows it). Errors: "下载失败：服务器返回
// %d", the transport's text, a write error.
Result<std::int64_t> downloadToFd(const std::string& url, int fd, std::int64_t maxBytes, const FetchOptions& opt);

}  // namespace omb::update
