#pragma once
// The update endpoint's answer and where a release lands on disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace omb::update {

// "version", "path", "md5", "size", "notes", "at", and "sig": the base64
// Ed25519 signature of the release file.
struct ReleaseInfo {
  std::string Version;
  std::string Path;
  std::string MD5;
  std::int64_t Size = 0;
  std::string Notes;
  std::int64_t At = 0;
  std::string Sig;
};

// The endpoint's body read at most this far.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// The release an answer names, or the error to log: "服务器返回 %d",
// "解析失败: …", "服务器未发布新版本", the server's "error",
// "服务器未提供版本信息".
Result<ReleaseInfo> parseLatest(long status, std::string_view body);

// "v" + version + "-" + the path's last element ("Zephrane.exe" when empty).
// An error when the version would leave the download folder.
Result<std::string> releaseFileName(const ReleaseInfo& r);

}  // namespace omb::update
