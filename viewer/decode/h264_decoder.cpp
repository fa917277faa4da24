#include "viewer/decode/h264_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/program_path.h"
#include "common/text.h"
#include "viewer/config/config.h"
#include "viewer/decode/canvas.h"

namespace omb::viewer {
namespace fs = std::filesystem;

void ErrRing::write(ByteView b) {
  std::lock_guard lk(mu_);
  if (b.size() >= kCap) {
    buf_.assign(reinterpret_cast<const char*>(b.data() + b.size() - kCap), kCap);
    return;
  }
  buf_.append(reinterpret_cast<const char*>(b.data()), b.size());
  if (buf_.size() > kCap) buf_.erase(0, buf_.size() - kCap);
}

std::string ErrRing::str() const {
  std::lock_guard lk(mu_);
  return std::string(trimSpace(buf_));
}

namespace {

bool isExecFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string ffmpegPath() {
  const std::string n = exeFileName("ffmpeg");
  fs::path exe = exeDir();
  if (isExecFile(exe / n)) return (exe / n).string();
  if (isExecFile(exe / "bin" / n)) return (exe / "bin" / n).string();
  if (auto p = findProgram(n); !p.empty()) return p;
  fs::path data = appDataDir() / "bin";
  if (isExecFile(data / n)) return (data / n).string();
  return {};
}

std::vector<std::string> h264DecoderArgs(int w, int h) {
  // "-threads 1" is for the output's raw encoder: frame-threaded, FFmpeg holds
  // every picture back until the next one is decoded, a whole frame of delay
  // (seconds on a still screen that sends a frame every 120 ms or less).
  return {"-hide_banner", "-loglevel", "error", "-flags", "low_delay", "-probesize", "32",
          "-analyzeduration", "0", "-f", "h264", "-i", "pipe:0",
          "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h),
          "-threads", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "pipe:1"};
}

Bytes delimitUnit(ByteView unit) {
  static constexpr std::uint8_t kAUD[] = {0, 0, 0, 1, 9, 0xF0};
  // The host's units start with a delimiter; it moves to the end, so the
  // parser knows the unit is complete without waiting for the next one.
  std::size_t skip = 0;
  if (unit.size() >= 6 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1 && (unit[4] & 0x1F) == 9)
    skip = 6;
  else if (unit.size() >= 5 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1 && (unit[3] & 0x1F) == 9)
    skip = 5;
  Bytes out;
  out.reserve(unit.size() - skip + sizeof kAUD);
  out.insert(out.end(), unit.begin() + std::ptrdiff_t(skip), unit.end());
  out.insert(out.end(), std::begin(kAUD), std::end(kAUD));
  return out;
}

std::unique_ptr<H264Dec> H264Dec::start(const std::string& ffmpeg, int w, int h, Canvas& canvas,
                                        std::function<void()> repaint, std::string& err) {
  if (ffmpeg.empty()) {
    err = "找不到 " + exeFileName("ffmpeg");
    return nullptr;
  }
  std::vector<std::string> argv{ffmpeg};
  for (auto& a : h264DecoderArgs(w, h)) argv.push_back(a);
  auto proc = Process::start(argv, err);
  if (!proc) return nullptr;
  // A 1080p picture is 8 MB; a default pipe hands it over in 127 pieces.
  proc->growOutPipe(1 << 20);
  std::unique_ptr<H264Dec> d(new H264Dec());
  d->proc_ = std::move(proc);
  d->canvas_ = &canvas;
  d->repaint_ = std::move(repaint);
  d->errDone_ = d->errDonePromise_.get_future();
  d->w_ = w;
  d->h_ = h;
  logf("H.264 解码器启动 {}x{}", w, h);
  H264Dec* self = d.get();
  d->errThread_ = std::thread([self] {
    std::uint8_t buf[1024];
    while (std::size_t n = self->proc_->readErr(buf, sizeof buf)) self->errRing_.write({buf, n});
    self->errDonePromise_.set_value();
  });
  d->outThread_ = std::thread([self] { self->readLoop(); });
  return d;
}

void H264Dec::readLoop() {
  std::size_t frame = std::size_t(w_) * std::size_t(h_) * 4;
  std::vector<std::uint8_t> buf;
  std::string err;
  try {
    buf.resize(frame);
  } catch (const std::bad_alloc&) {
    err = "out of memory";
  }
  while (err.empty() && proc_->readOutFull(buf.data(), frame, err)) {
    {
      std::lock_guard lk(canvas_->mu);
      if (canvas_->ensure(w_, h_)) {
        std::memcpy(canvas_->pixels.data(), buf.data(), std::min(frame, canvas_->pixels.size()));
        canvas_->touch();
      }
    }
    if (repaint_) repaint_();
  }
  if (closed_) return;
  // Let the process finish writing its complaint before we quote it.
  proc_->wait();
  errDone_.wait_for(std::chrono::seconds(1));
  logf("H.264 解码器退出: {} {}", err, errRing_.str());
  ended_ = true;
}

void H264Dec::write(ByteView unit) {
  if (closed_ || broken_) return;
  std::string err;
  Bytes delimited = delimitUnit(unit);
  if (!proc_->writeIn(delimited, err)) {
    if (closed_) return;
    logf("写入解码器失败: {}", err);
    broken_ = true;
  }
}

void H264Dec::close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return;
  // Kill before closing stdin: a writer blocked on a full pipe holds it.
  proc_->kill();
  proc_->closeIn();
  proc_->wait();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

H264Dec::~H264Dec() { close(); }

}  // namespace omb::viewer
