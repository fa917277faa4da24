#pragma once
// Finding an FFmpeg that can encode: candidates beside the executable, in the
// data folder and on PATH, each proven by a one-frame test encode; optionally
// a hardware encoder (only with OV_HW=1). The result is remembered for the
// process; while none is found a new probe runs at most every 30 s.
//
// Threads: any. One lock serialises probes (a first call can take seconds);
// `hwEncoder()` and `swOnly` are readable while a probe runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"

namespace omb::h264 {

// The FFmpeg executable's file name on this platform ("ffmpeg" or "ffmpeg.exe").
const std::string& ffmpegExeName();

struct ProbeSettings {
  std::string exeDir;   // folder of our own executable; empty: not known
  std::string dataDir;  // the application-data folder; empty: not known
  bool searchPath = true;
  Clock* clock = nullptr;               // none: the system clock
  int probeTimeoutMs = 20000;           // a probe that hangs is killed after this
  int retryPauseMs = 250;
};

// The program makes one and hands it to whoever needs FFmpeg.
class FFmpegLocator {
 public:
  explicit FFmpegLocator(ProbeSettings s = {});
  FFmpegLocator(const FFmpegLocator&) = delete;
  FFmpegLocator& operator=(const FFmpegLocator&) = delete;

  // Start-up: where to look. Takes effect at the next probe.
  void setDirs(const std::string& exeDir, const std::string& dataDir);

  // The usable FFmpeg, or empty; probes on first use, and again while none
  // is found when the previous call is more than 30 s ago.
  std::string ffmpegPath();
  // Probes now (after an installation).
  void reProbeFFmpeg();

  // "h264_nvenc", "h264_qsv", "h264_amf" or empty.
  std::string hwEncoder() const;
  // Software encoding forced (no hardware encoder, or it proved too slow).
  std::atomic<bool> swOnly{true};

  // The candidate paths in probe order.
  std::vector<std::string> candidates() const;  // holds mu_

 private:
  void probeFFmpeg();  // holds mu_
  std::int64_t now() const;

  mutable std::mutex mu_;  // the probe lock
  ProbeSettings s_;
  std::string ffPath_;
  bool ffProbed_ = false;
  std::int64_t ffNextProbe_ = 0;
  mutable std::mutex hwMu_;
  std::string hwEncoder_;
};

// The folder of the running executable; empty when unknown.
std::string ownExeDir();

// One-frame libx264 test encode, up to 3 attempts 250 ms apart.
bool probeFFmpegUsable(const std::string& path, const ProbeSettings& s = {});
// The same with a given encoder.
bool probeEncoder(const std::string& path, const std::string& encoder, const ProbeSettings& s = {});
// The first of nvenc, qsv, amf that FFmpeg lists and that passes its test.
std::string detectHWEncoder(const std::string& path, const ProbeSettings& s = {});

// Argument lists (without the program).
std::vector<std::string> usabilityProbeArgs();
std::vector<std::string> encoderProbeArgs(const std::string& encoder);

}  // namespace omb::h264
