#pragma once
// Provisioning FFmpeg: download the archive from the server, check its size
// and SHA-256, unpack the executable and its libraries flat into the data
// folder's "bin", probe again and tell the viewer H.264 is ready.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/h264/install_host.h"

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

// What the archive must be, and the clock the retry pause is measured on.
struct InstallSettings {
  std::int64_t expectedSize = builtinZipSize();
  std::string expectedSha256 = builtinZipSha256();
  Clock* clock = nullptr;  // none: the system clock
};

// One installation at a time, with a 30-minute pause after a failure. The
// program makes one and hands it to the picture module.
class FFmpegInstaller {
 public:
  // `locator` is probed again once the program is unpacked.
  explicit FFmpegInstaller(FFmpegLocator& locator, InstallSettings s = {});
  FFmpegInstaller(const FFmpegInstaller&) = delete;
  FFmpegInstaller& operator=(const FFmpegInstaller&) = delete;

  // Runs the whole installation in the caller's task (the agent starts it as
  // a task of its own when the viewer offers H.264 and no FFmpeg is found).
  // Returns at once when FFmpeg is present, an installation runs, or the
  // retry time has not come. It waits (up to 10 min) for the running session
  // to end before downloading.
  void installFFmpegAsync(InstallHost& host);
  // The archive to accept from now on; call while no installation runs.
  void expect(std::int64_t size, std::string sha256) {
    s_.expectedSize = size;
    s_.expectedSha256 = std::move(sha256);
  }

  std::atomic<bool> ffInstalling{false};
  std::atomic<std::int64_t> ffRetryAt{0};  // Unix seconds

 private:
  std::int64_t nowSec() const;

  FFmpegLocator& loc_;
  InstallSettings s_;
};

}  // namespace omb::h264
