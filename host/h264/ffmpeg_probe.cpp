#include "host/h264/ffmpeg_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"
#include "common/program_path.h"
#include "common/text.h"
#include "host/h264/log_ring.h"

#ifndef OMB_FFMPEG_EXE
#define OMB_FFMPEG_EXE "ffmpeg"
#endif

namespace omb::h264 {
namespace fs = std::filesystem;

const std::string& ffmpegExeName() {
  static const std::string name = exeFileName("ffmpeg");
  return name;
}

namespace {

bool isRegularFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct ProbeOutcome {
  bool ok = false;
  std::string err;     // empty: none
  std::string errText;  // the newest 800 bytes of the error output
  std::string out;     // kept when asked for
};

// Runs FFmpeg with `input` on standard input; success when it exits with 0
// and wrote at least one byte.
ProbeOutcome runProbe(const std::string& path, const std::vector<std::string>& args, bool feedFrame,
                      bool keepOut, int timeoutMs) {
  ProbeOutcome r;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  auto proc = Process::start(argv, err, ProcessPipes{.in = feedFrame, .out = true, .err = true});
  if (!proc) {
    r.err = err;
    return r;
  }
  std::size_t outBytes = 0;
  capBuf errTail;
  std::thread outT([&] {
    std::uint8_t buf[16384];
    while (std::size_t n = proc->readOut(buf, sizeof buf)) {
      outBytes += n;
      if (keepOut && r.out.size() < (4u << 20)) r.out.append(reinterpret_cast<char*>(buf), n);
    }
  });
  std::thread errT([&] {
    std::uint8_t buf[4096];
    while (std::size_t n = proc->readErr(buf, sizeof buf)) errTail.Write({buf, n});
  });
  if (feedFrame) {
    Bytes black(16384, 0);  // one black 64 × 64 BGRA frame
    std::string werr;
    proc->writeIn(black, werr);  // a process that quits early is judged by its exit
    proc->closeIn();
  }
  int code = proc->waitFor(timeoutMs);
  bool timedOut = code == -2;
  if (timedOut) {
    proc->kill();
    code = proc->wait();
  }
  outT.join();
  errT.join();
  r.errText = errTail.String();
  if (timedOut)
    r.err = "timeout";
  else if (code > 128)
    r.err = "signal: " + std::to_string(code - 128);
  else if (code != 0)
    r.err = "exit status " + std::to_string(code);
  r.ok = r.err.empty() && outBytes > 0;
  return r;
}

bool probeWithRetry(const std::string& path, const std::vector<std::string>& args, const ProbeSettings& s) {
  ProbeOutcome last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.retryPauseMs));
    last = runProbe(path, args, true, false, s.probeTimeoutMs);
    if (last.ok) return true;
  }
  logf("ffmpeg 探测失败（已重试）path={} err={} stderr={}", path, last.err.empty() ? "<nil>" : last.err,
       quoteText(last.errText));
  return false;
}

}  // namespace

std::vector<std::string> usabilityProbeArgs() {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "64x64",
          "-framerate", "1", "-i", "pipe:0", "-frames:v", "1", "-an", "-c:v", "libx264", "-preset", "ultrafast",
          "-f", "h264", "-y", "pipe:1"};
}

std::vector<std::string> encoderProbeArgs(const std::string& encoder) {
  std::vector<std::string> v = usabilityProbeArgs();
  v.resize(18);  // up to "-c:v"
  v.push_back(encoder);
  if (encoder == "h264_amf") v.insert(v.end(), {"-quality", "speed"});
  if (encoder == "h264_qsv") v.insert(v.end(), {"-preset", "veryfast"});
  if (encoder == "h264_nvenc") v.insert(v.end(), {"-preset", "p1"});
  v.insert(v.end(), {"-f", "h264", "-y", "pipe:1"});
  return v;
}

bool probeFFmpegUsable(const std::string& path, const ProbeSettings& s) {
  return probeWithRetry(path, usabilityProbeArgs(), s);
}

bool probeEncoder(const std::string& path, const std::string& encoder, const ProbeSettings& s) {
  return probeWithRetry(path, encoderProbeArgs(encoder), s);
}

std::string detectHWEncoder(const std::string& path, const ProbeSettings& s) {
  ProbeOutcome list = runProbe(path, {"-hide_banner", "-encoders"}, false, true, s.probeTimeoutMs);
  if (!list.err.empty() || list.out.empty()) return {};
  for (const char* name : {"h264_nvenc", "h264_qsv", "h264_amf"}) {
    if (list.out.find(name) != std::string::npos && probeEncoder(path, name, s)) return name;
  }
  return {};
}

FFmpegLocator::FFmpegLocator(ProbeSettings s) : s_(std::move(s)) {}

void FFmpegLocator::setDirs(const std::string& exeDir, const std::string& dataDir) {
  std::lock_guard lk(mu_);
  s_.exeDir = exeDir;
  s_.dataDir = dataDir;
}

std::int64_t FFmpegLocator::now() const { return (s_.clock ? *s_.clock : systemClock()).nowMs(); }

std::string FFmpegLocator::hwEncoder() const {
  std::lock_guard lk(hwMu_);
  return hwEncoder_;
}

std::vector<std::string> FFmpegLocator::candidates() const {
  std::vector<std::string> c;
  const std::string& exe = ffmpegExeName();
  if (!s_.exeDir.empty()) c.push_back((fs::path(s_.exeDir) / exe).string());
  if (!s_.dataDir.empty()) {
    c.push_back((fs::path(s_.dataDir) / exe).string());
    c.push_back((fs::path(s_.dataDir) / "bin" / exe).string());
  }
  if (s_.searchPath) {
    if (auto p = findProgram(exe); !p.empty()) c.push_back(p);
  }
  return c;
}

void FFmpegLocator::probeFFmpeg() {
  ffPath_.clear();
  {
    std::lock_guard lk(hwMu_);
    hwEncoder_.clear();
  }
  for (const std::string& p : candidates()) {
    if (!isRegularFile(p)) continue;
    if (probeFFmpegUsable(p, s_)) {
      ffPath_ = p;
      break;
    }
    logf("视频编码组件不可用（无法编码）: {}", p);
  }
  if (ffPath_.empty()) return;
  std::string hw;
  const char* ov = std::getenv("OV_HW");
  if (ov && std::string(ov) == "1") hw = detectHWEncoder(ffPath_, s_);
  {
    std::lock_guard lk(hwMu_);
    hwEncoder_ = hw;
  }
  swOnly = hw.empty();
  logf("视频编码器: {}（{}）", ffPath_, hw.empty() ? std::string("软件 x264") : "硬件 " + hw);
}

std::string FFmpegLocator::ffmpegPath() {
  std::lock_guard lk(mu_);
  if (!ffProbed_) {
    probeFFmpeg();
    ffProbed_ = true;
  } else if (ffPath_.empty() && now() > ffNextProbe_) {
    probeFFmpeg();
  }
  if (ffPath_.empty()) ffNextProbe_ = now() + 30'000;
  return ffPath_;
}

void FFmpegLocator::reProbeFFmpeg() {
  std::lock_guard lk(mu_);
  probeFFmpeg();
  ffProbed_ = true;
}

std::string ownExeDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace omb::h264
