#pragma once
// Provisioning FFmpeg: download the archive from the server, check its size
// and SHA-256, unpack the executable and its libraries flat into the data
// folder's "bin", probe again and tell the viewer H.264 is ready.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/h264/ffmpeg_probe.h"

namespace omb::h264 {

using Error = std::optional<std::string>;  // none: success

// HTTP GET of `url` into `path` (created or truncated). "HTTP %d" for a
// status other than 200; "下载不完整：%d/%d" when the body is shorter than its
// announced length. A body beyond `maxBytes` (> 0) is refused. Progress lines
// every 5 s when the length is known.
Error downloadToFile(const std::string& url, const std::string& path, std::int64_t maxBytes = 0);

// The archive's size and SHA-256 against the expected values (the build's
// settings unless given).
Error verifyFFmpegZip(const std::string& path, std::int64_t expectedSize, const std::string& expectedSha256);
Error verifyFFmpegZip(const std::string& path);
std::int64_t builtinZipSize();
std::string builtinZipSha256();

// Unpacks the archive's FFmpeg executable and ".dll" entries into `folder`
// by their last name element only, so nothing lands outside it.
Error unzipFlat(const std::string& archive, const std::string& folder);

// What an installation needs from the agent. Empty hooks are harmless.
struct InstallContext {
  FFmpegLocator* locator = nullptr;  // null: the process-wide one
  std::function<std::string()> appDataDir;
  std::function<std::string()> serverURL;  // empty: "http://127.0.0.1:8090"
  std::function<bool()> active;            // a session is active
  std::function<void(const std::string& mode)> setMode;
  std::function<void()> setForceFull;
  std::function<void()> startStream;
  std::function<void(const std::string& json)> sendJSON;
  std::function<bool(int ms)> sleep;       // false: give up (process ending)
  std::function<std::int64_t()> nowSec;    // Unix seconds; empty: wall clock
  std::int64_t expectedSize = builtinZipSize();
  std::string expectedSha256 = builtinZipSha256();
};

// One installation at a time, with a 30-minute pause after a failure.
class FFmpegInstaller {
 public:
  // Runs the whole installation in the caller's task (the agent starts it as
  // a task of its own when the viewer offers H.264 and no FFmpeg is found).
  // Returns at once when FFmpeg is present, an installation runs, or the
  // retry time has not come.
  void installFFmpegAsync(InstallContext& ctx);

  std::atomic<bool> ffInstalling{false};
  std::atomic<std::int64_t> ffRetryAt{0};  // Unix seconds
};

// The process-wide installer.
FFmpegInstaller& ffmpegInstaller();

}  // namespace omb::h264
