#include "host/h264/h264_encoder.h"

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"
#include "host/h264/au_split.h"
#include "host/h264/ffmpeg_probe.h"

namespace omb::h264 {

std::string chooseEncoder(const std::string& hwEncoder, bool swOnly) {
  return (swOnly || hwEncoder.empty()) ? std::string("libx264") : hwEncoder;
}

bool baselineFromEnv() {
  const char* v = std::getenv("ZP_PROFILE");
  return v && equalFoldASCII(v, "baseline");
}

int vbvKbit(int kbps, int fps) { return std::min(kbps, std::max(80, kbps * 5 / std::max(1, fps))); }

std::vector<std::string> h264EncoderArgs(const EncoderArgs& a) {
  const int fps = std::max(1, a.fps);
  const int g = std::min(1800, std::max(90, fps * 30));
  const int k = std::min(g, std::max(8, fps / 2));
  const int vbv = vbvKbit(a.kbps, fps);
  auto kb = [](int v) { return std::to_string(v) + "k"; };
  // The raw input is probed from as few bytes as possible. Direct I/O and
  // "nobuffer" on this input shift the frames and hold the first one back.
  std::vector<std::string> v{"-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "32",
                             "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                             std::to_string(a.sw) + "x" + std::to_string(a.sh), "-framerate",
                             std::to_string(fps), "-i", "pipe:0", "-an"};
  if (a.sw != a.dw || a.sh != a.dh) {
    v.insert(v.end(), {"-vf", "scale=" + std::to_string(a.dw) + ":" + std::to_string(a.dh) + ":flags=fast_bilinear"});
  }
  const std::string crf = std::to_string(a.crf);
  if (a.encoder == "h264_nvenc") {
    v.insert(v.end(), {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "vbr", "-cq", crf, "-b:v",
                       kb(a.kbps), "-maxrate", kb(a.kbps), "-bufsize", kb(vbv), "-g", std::to_string(g)});
  } else if (a.encoder == "h264_qsv") {
    v.insert(v.end(), {"-c:v", "h264_qsv", "-preset", "medium", "-b:v", kb(a.kbps), "-maxrate", kb(a.kbps),
                       "-bufsize", kb(vbv), "-g", std::to_string(g), "-look_ahead", "0", "-async_depth", "1"});
  } else if (a.encoder == "h264_amf") {
    v.insert(v.end(), {"-c:v", "h264_amf", "-quality", "speed", "-rc", "cqp", "-qp_i", crf, "-qp_p", crf,
                       "-maxrate", kb(a.kbps), "-bufsize", kb(vbv), "-g", std::to_string(g)});
  } else {
    const int c = a.baseline ? 0 : 1;
    // Constant frame rate: with a variable one x264 holds a frame back.
    v.insert(v.end(), {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", a.baseline ? "baseline" : "high",
                       "-pix_fmt", "yuv420p", "-crf", crf, "-maxrate", kb(a.kbps), "-bufsize", kb(vbv),
                       "-x264-params",
                       "keyint=" + std::to_string(g) + ":min-keyint=" + std::to_string(k) +
                           ":scenecut=40:bframes=0:ref=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0:cabac=" +
                           std::to_string(c) + ":8x8dct=" + std::to_string(c) + ":force-cfr=1"});
  }
  v.insert(v.end(), {"-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "-flush_packets", "1", "pipe:1"});
  return v;
}

h264Encoder::h264Encoder(int sw_, int sh_, int dw_, int dh_, Clock& clock)
    : sw(sw_), sh(sh_), dw(dw_), dh(dh_), clock_(&clock) {}

h264Encoder::~h264Encoder() { Close(); }

NewEncoderResult newH264Encoder(const std::string& ffmpeg, const EncoderArgs& a, Clock& clock) {
  if (ffmpeg.empty()) return {nullptr, "未找到 " + ffmpegExeName()};
  std::vector<std::string> argv{ffmpeg};
  for (auto& s : h264EncoderArgs(a)) argv.push_back(s);
  std::string err;
  auto proc = Process::start(argv, err);
  if (!proc) return {nullptr, err};
  // A whole-screen frame is megabytes; a larger pipe means fewer hand-offs.
  proc->growInPipe(1 << 20);
  auto enc = std::make_shared<h264Encoder>(a.sw, a.sh, a.dw, a.dh, clock);
  enc->proc_ = std::move(proc);
  logf("ffmpeg 编码器已启动 pid={}", enc->proc_->pid());
  h264Encoder* self = enc.get();
  self->errThread_ = std::thread([self] {
    std::uint8_t buf[2048];
    while (std::size_t n = self->proc_->readErr(buf, sizeof buf)) self->logs.Write({buf, n});
  });
  self->readThread_ = std::thread([self] { self->readLoop(); });
  return {std::move(enc), {}};
}

std::optional<std::string> h264Encoder::WriteFrame(ByteView frame) {
  std::lock_guard lk(writeMu_);
  if (closed_) return std::string("编码器已关闭");
  if (proc_) {
    std::string err;
    // Lent, not copied: the caller's frame lease outlasts this call.
    if (!proc_->lendIn(frame, err)) return err;
  } else if (onWrite) {
    if (auto e = onWrite(frame)) return e;
  }
  std::lock_guard fk(feedMu_);
  if (feedQ_.size() >= kFeedCap) feedQ_.pop_front();
  feedQ_.push_back(clock_->nowMs());
  return std::nullopt;
}

std::size_t h264Encoder::feedQueued() const {
  std::lock_guard fk(feedMu_);
  return feedQ_.size();
}

void h264Encoder::push(Bytes unit) {
  if (unit.size() < 8) return;
  produced.fetch_add(1);
  h264AU au;
  au.ready = au.ts = clock_->nowMs();
  au.key = isKeyUnit(unit);
  {
    std::lock_guard fk(feedMu_);
    if (!feedQ_.empty()) {
      au.feed = feedQ_.front();
      feedQ_.pop_front();
    } else {
      au.feed = au.ready;
    }
  }
  au.data = std::move(unit);
  if (aus.tryPush(au)) return;
  if (au.key) {
    aus.clear();
    if (aus.tryPush(std::move(au))) return;
  }
  dropped.fetch_add(1);
}

void h264Encoder::readLoop() {
  std::string err = pumpAU(
      [this](std::uint8_t* b, std::size_t n, std::string& e) -> std::size_t {
        std::size_t r = proc_->readOut(b, n);
        if (r == 0) e = "EOF";
        return r;
      },
      std::chrono::milliseconds(6), [this](Bytes u) { push(std::move(u)); });
  if (err != "EOF" && !closed_) logf("编码器读取结束: {} {}", err, logs.String());
  aus.close();
}

void h264Encoder::Close() {
  std::call_once(stopOnce_, [this] {
    closed_ = true;
    if (!proc_) {
      aus.close();
      return;
    }
    // A write in progress holds the input; a process that stopped reading
    // would keep it forever, so kill rather than wait for it.
    std::unique_lock wl(writeMu_, std::try_to_lock);
    if (wl.owns_lock()) {
      proc_->closeIn();
      wl.unlock();
    } else {
      proc_->kill();
    }
    int code = proc_->waitFor(400);
    if (code == -2) {
      proc_->kill();
      code = proc_->wait();
    }
    proc_->closeIn();
    // The error output is complete once the process is gone.
    if (errThread_.joinable()) errThread_.join();
    logf("ffmpeg 编码器退出 pid={} code={} 输出={}", proc_->pid(), code, quoteText(logs.String()));
    if (readThread_.joinable()) readThread_.join();
  });
}

}  // namespace omb::h264
