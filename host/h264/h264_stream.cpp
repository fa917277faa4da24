#include "host/h264/h264_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/message.h"
#include "host/h264/au_split.h"
#include "host/video/loop_shared.h"
#include "host/video/media_header.h"

namespace omb::h264 {
namespace {

using video::StreamHost;
using video::Wake;

std::string encName(const std::string& hw) {
  if (hw == "h264_nvenc") return "nvenc";
  if (hw == "h264_qsv") return "qsv";
  if (hw == "h264_amf") return "amf";
  return "x264";
}

// Bits per frame for a picture, limited to 24 000..400 000; 0 without a picture.
std::int64_t bitsPerFrame(double bpp, int w, int h) {
  if (w <= 0 || h <= 0 || bpp <= 0) return 0;
  auto bits = std::int64_t(bpp * double(w) * double(h));
  return std::clamp<std::int64_t>(bits, 24'000, 400'000);
}

}  // namespace

std::uint64_t frameHash(ByteView frame) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (std::size_t i = 0; i < frame.size(); i += 16) h = (h ^ frame[i]) * 0x100000001b3ull;
  return h;
}

int anchorKbps(StreamHost& host, const H264Parts& parts, int dw, int dh, int fps, double bpp) {
  parts.state.encBPP = std::int64_t(1000 * bpp);
  if (fps <= 0) fps = 20;
  std::int64_t bits = bitsPerFrame(bpp, dw, dh);
  std::int64_t kbps = std::max<std::int64_t>(600, std::int64_t(fps) * bits / 1000);
  int cap = host.maxKbps();
  if (cap > 0 && cap < kbps) kbps = cap;
  return int(std::min<std::int64_t>(kbps, 8000));
}

int paceFPS(StreamHost& host, const H264Parts& parts, const video::StreamControls& c) {
  int f = parts.abr ? parts.abr->encFPS(c, host.flags().degraded.load()) : (c.fps > 0 ? c.fps : 20);
  int p = parts.state.encPace.load();
  return (p > 0 && p < f) ? p : f;
}

H264Params h264Params(StreamHost& host, const H264Parts& parts) {
  H264Params p;
  video::StreamControls c = host.controls();
  auto [q, s] = parts.abr ? parts.abr->encParams(c) : std::pair<int, int>{c.quality, c.scale};
  if (c.pref == "turbo") {
    q = c.quality;
    s = c.scale;
  }
  int W = 0, H = 0;
  if (parts.cap) std::tie(W, H) = parts.cap->Size();
  if (W <= 0 || H <= 0) {
    W = 1920;
    H = 1080;
  }
  p.W = W;
  p.H = H;
  // Never above the desktop's own size: the encoder would only stretch it.
  int s2 = std::clamp(s, 20, 100);
  p.dw = std::max(2, s2 * W / 100) & ~1;
  p.dh = std::max(2, s2 * H / 100) & ~1;
  if (q <= 0) q = c.quality;
  int q2 = std::clamp(q, 20, 95);
  p.crf = std::clamp(38 - q2 / 5, 16, 34);
  FFmpegLocator& loc = parts.locator;
  p.software = loc.hwEncoder().empty() || loc.swOnly.load();
  p.pace = paceFPS(host, parts, c);
  double bpp = std::clamp(0.05 + (q2 - 40) * 0.0015, 0.045, 0.16);
  p.fps = c.fps > 0 ? c.fps : 20;
  p.kbps = anchorKbps(host, parts, p.dw, p.dh, p.fps, bpp);
  return p;
}

void adaptPace(StreamHost& host, const H264Parts& parts, const video::StreamControls& c) {
  H264State& st = parts.state;
  if (host.flags().degraded.load() || c.pref == "turbo") return;
  std::int64_t t = host.nowMs();
  std::int64_t at = st.paceAt.load();
  if (at > 0 && t - at < 300) return;
  st.paceAt = t;
  int a = c.fps >= 1 ? c.fps : 20;
  int old = st.encPace.load();
  int current = (old >= 1 && old <= a) ? old : a;
  std::int64_t avg = std::max<std::int64_t>(4096, st.avgAUBytes.load());
  std::int64_t calm = std::clamp<std::int64_t>(avg * 6 / 5, 16384, 262144);
  std::int64_t hot = std::clamp<std::int64_t>(avg + calm, 40960, 524288);
  st.paceCalm = calm;
  st.paceHot = hot;
  auto backlog = std::int64_t(host.videoBacklog());
  std::int64_t dropAt = st.dropAt.load();
  bool recentDrop = dropAt >= 1 && t - dropAt < 500;
  std::int64_t v;
  if (backlog > hot || recentDrop) {
    v = current * 3 / 4;
    if (backlog > hot) v = std::min<std::int64_t>(v, hot * current / backlog);
  } else {
    v = backlog < calm ? current + 1 : current;
  }
  int nw = int(std::min<std::int64_t>(a, std::max<std::int64_t>(8, v)));
  int encW = st.encW.load(), encH = st.encH.load();
  int cap = host.maxKbps();
  if (encW > 0 && encH > 0 && cap > 0) {
    double b = double(st.encBPP.load()) / 1000.0;
    if (b <= 0) b = 0.095;
    std::int64_t bits = bitsPerFrame(b, encW, encH);
    std::int64_t ceiling = std::max<std::int64_t>(8, std::int64_t(cap) * 1000 / bits);
    nw = int(std::min<std::int64_t>(nw, ceiling));
  }
  nw = std::min(a, std::max(8, nw));
  st.encPace = nw;
  if (nw == old) return;
  if (old == 0 || nw == 8 || nw == a || t - st.paceLogAt.load() > 5000) {
    st.paceLogAt = t;
    logf("帧率自适应: {} → {} fps（积压 {}KB 静{}KB 热{}KB 帧均{}KB 用户{}）", old, nw, backlog / 1024, calm / 1024,
         hot / 1024, avg / 1024, a);
  }
}

int abrBitrateKbps(video::Abr* abr, int maxKbps) {
  std::int64_t target = video::kAbrTargetStart;
  if (abr) {
    std::lock_guard lk(abr->abrMu);
    target = abr->abrTarget;
  }
  if (target <= 0) target = 3'000'000;
  auto kbps = int(target / 1000);
  if (maxKbps > 0 && maxKbps < kbps) kbps = maxKbps;
  return kbps;
}

void sendVideoAU(StreamHost& host, const H264Parts& parts, ByteView data, bool key, std::int64_t ts) {
  H264State& st = parts.state;
  video::VideoFlags& fl = host.flags();
  std::int64_t t = host.nowMs();
  fl.lastAUAt = t;
  if (!key && st.chainBroken.load()) {
    if (t - st.chainBrokenAt.load() > 800) st.needIdr = true;
    return;
  }
  std::string cs = key ? spsCodec(data) : std::string();
  video::Point cur{-1, -1};
  if (parts.cap) {
    if (auto p = parts.cap->CursorPosRelative()) cur = *p;
  }
  std::int64_t seq = st.auSeq.fetch_add(1) + 1;
  std::optional<std::int64_t> it;
  if (std::int64_t v = host.lastInputIt(); v >= 1) it = v;
  std::string hdr =
      video::h264Header(st.encW, st.encH, fl.scrW.load(), fl.scrH.load(), cur.x, cur.y, ts, key, cs, seq, it);
  Bytes msg;
  msg.reserve(5 + hdr.size() + data.size());
  msg.push_back(4);
  putU32(msg, std::uint32_t(hdr.size()));
  msg.insert(msg.end(), hdr.begin(), hdr.end());
  msg.insert(msg.end(), data.begin(), data.end());
  auto size = std::int64_t(msg.size());
  std::int64_t avg = st.avgAUBytes.load();
  st.avgAUBytes = avg <= 0 ? size : (size + 7 * avg) / 8;
  if (host.sendVideoKey(ByteView(msg), key)) {
    if (key) {
      st.chainBroken = false;
      st.lastKeyKB = size / 1024;
    }
    fl.framesSent.fetch_add(1);
    return;
  }
  st.dropAt = t;
  if (key) return;
  st.chainBroken = true;
  st.chainBrokenAt = t;
  logf("发送层丢了 P 帧（积压 {}KB），暂停 delta 直到下一个 IDR", host.videoBacklog() / 1024);
}

namespace {

// The loop with its state across passes, and its sender task.
class H264Streamer {
 public:
  H264Streamer(StreamHost& host, const H264Parts& parts)
      : host_(host), parts_(parts), st_(parts.state), fl_(host.flags()) {}
  H264Streamer(const H264Streamer&) = delete;
  H264Streamer& operator=(const H264Streamer&) = delete;

  bool run();

 private:
  enum class Next { pass, stop, fallback };
  Next pass();
  Next rebuild(const H264Params& p);
  Next encode(bool turbo, bool& wrote);
  Next fallBack(const std::string& reason);
  bool pace(std::int64_t t0, int pace, bool encoded);
  void closeEncoder();
  std::shared_ptr<h264Encoder> encoder() {
    std::lock_guard lk(slotMu_);
    return slot_;
  }
  void sender();
  void writeStats(std::int64_t t);

  StreamHost& host_;
  const H264Parts& parts_;
  H264State& st_;
  video::VideoFlags& fl_;

  std::mutex slotMu_;
  std::shared_ptr<h264Encoder> slot_;
  std::atomic<bool> stopSender_{false};

  // Loop-local state.
  H264Params run_{.W = 0, .H = 0};  // the running encoder's parameters
  std::int64_t startAt_ = 0;  // 0: forgotten
  std::int64_t lastWrite_ = 0;
  std::uint64_t lastHash_ = 0;
  std::uint64_t hashSerial_ = 0;  // the grab `lastHash_` was taken of
  bool haveHash_ = false;
  int writeFails_ = 0;
  int skips_ = 0;
  video::GrabFailures fails_;
  bool wakeNow_ = false;
  video::InputPacer input_;
  std::int64_t congLogAt_ = 0;

  // Sender statistics window.
  struct Window {
    std::int64_t start = 0;
    int units = 0, keys = 0;
    std::int64_t bytes = 0, maxBytes = 0;
    std::int64_t pipeSum = 0, pipeMax = 0, waitSum = 0, waitMax = 0;
  } win_;
  int slowWindows_ = 0;
};

void H264Streamer::closeEncoder() {
  std::shared_ptr<h264Encoder> e;
  {
    std::lock_guard lk(slotMu_);
    e.swap(slot_);
  }
  if (e) e->Close();
}

H264Streamer::Next H264Streamer::fallBack(const std::string& reason) {
  host_.setMode("jpeg");
  video::sendJSON(host_, Json{{"t", "video.mode"}, {"codec", "jpeg"}, {"reason", reason}});
  return Next::fallback;
}

H264Streamer::Next H264Streamer::rebuild(const H264Params& p) {
  closeEncoder();
  FFmpegLocator& loc = parts_.locator;
  std::string hw = loc.hwEncoder();
  EncoderArgs a{.sw = p.W, .sh = p.H, .dw = p.dw, .dh = p.dh, .fps = std::max(1, p.fps), .crf = p.crf,
                .kbps = p.kbps, .encoder = chooseEncoder(hw, loc.swOnly.load()), .baseline = baselineFromEnv()};
  NewEncoderResult r = parts_.encoders ? parts_.encoders->start(a)
                                       : newH264Encoder(loc.ffmpegPath(), a, parts_.clock ? *parts_.clock : systemClock());
  if (!r.enc) {
    logf("启动 H.264 编码器失败，回退 JPEG: {}", r.error);
    return fallBack(r.error);
  }
  {
    std::lock_guard lk(slotMu_);
    slot_ = r.enc;
  }
  st_.auSeq = 0;
  st_.encW = p.dw;
  st_.encH = p.dh;
  video::sendJSON(host_, Json{{"t", "video.mode"}, {"codec", "h264"}, {"w", p.dw}, {"h", p.dh}, {"sw", p.W},
                      {"sh", p.H}, {"enc", encName(hw)}});
  int vbv = vbvKbit(p.kbps, a.fps);
  logf("H.264 编码启动: {}x{} → {}x{} crf={} fps={} max={}kbps vbv={}k(≈{}ms)", p.W, p.H, p.dw, p.dh, p.crf, p.fps,
       p.kbps, vbv, p.kbps > 0 ? vbv * 1000 / p.kbps : 0);
  run_ = p;
  run_.software = a.encoder == "libx264";
  fl_.scrW = p.W;
  fl_.scrH = p.H;
  startAt_ = host_.nowMs();
  haveHash_ = false;
  return Next::pass;
}

H264Streamer::Next H264Streamer::encode(bool turbo, bool& wrote) {
  wrote = false;
  if (!parts_.cap) return host_.sleep(20) ? Next::pass : Next::stop;
  // The frame stays ours until we are done writing it.
  std::unique_lock<std::mutex> lease = parts_.cap->lockFrames();
  std::optional<video::Frame> f = parts_.cap->Grab();
  if (!f || !f->pixels || f->w <= 0 || f->h <= 0) {
    lease.unlock();
    return fails_.failed(host_, parts_.cap->copyName()) ? Next::pass : Next::stop;
  }
  fails_.succeeded(host_);
  std::int64_t t = host_.nowMs();
  st_.lastGrabAt = t;
  const int cw = f->w, ch = f->h;
  if (cw != run_.W || ch != run_.H) {
    lease.unlock();
    fl_.scrW = cw;
    fl_.scrH = ch;
    if (encoder()) {
      video::sendJSON(host_, Json{{"t", "agent.screen"}, {"w", cw}, {"h", ch}});
      closeEncoder();
      return Next::pass;  // the rebuild follows
    }
    return host_.sleep(20) ? Next::pass : Next::stop;
  }
  std::shared_ptr<h264Encoder> enc = encoder();
  if (!enc) {
    lease.unlock();
    return host_.sleep(20) ? Next::pass : Next::stop;
  }
  ByteView pixels(f->pixels, f->bytes());
  // The same grab as last time hashes the same; a still screen is not read.
  bool seen = haveHash_ && f->serial != 0 && f->serial == hashSerial_;
  std::uint64_t hash = seen ? lastHash_ : frameHash(pixels);
  if (haveHash_ && hash == lastHash_ && !turbo && t - lastWrite_ <= 120) {
    wrote = true;  // nothing new; paced like a written frame
    return Next::pass;
  }
  if (auto err = enc->WriteFrame(pixels)) {
    lease.unlock();
    logf("写入编码器失败: {}；ffmpeg 输出: {}", *err, enc->logs.String());
    if (writeFails_ < 4) {
      closeEncoder();
      if (!host_.sleep(100)) return Next::stop;
      lastHash_ = hash;
      hashSerial_ = f->serial;
      haveHash_ = true;
      ++writeFails_;
      return Next::pass;
    }
    logf("编码器连续失败，回退 JPEG 编码");
    return fallBack("encoder_failed");
  }
  wrote = true;
  bool fresh = !haveHash_ || hash != lastHash_;
  bool secondFailed = false;
  if (fresh && (lastWrite_ == 0 || t - lastWrite_ > 100)) {
    // After a quiet spell the encoder would hold this frame until the next
    // one arrives; a second copy releases it now.
    secondFailed = enc->WriteFrame(pixels).has_value();
  }
  lease.unlock();
  lastWrite_ = host_.nowMs();
  // A write only proves the pipe took the bytes; an encoder that dies after
  // reading a frame or two must still count towards the JPEG fallback, so
  // the count clears only once this encoder has delivered a unit.
  bool proven = enc->produced.load() > 0;
  if (secondFailed)
    writeFails_ = proven ? 1 : writeFails_ + 1;
  else if (proven)
    writeFails_ = 0;
  lastHash_ = hash;
  hashSerial_ = f->serial;
  haveHash_ = true;
  return Next::pass;
}

bool H264Streamer::pace(std::int64_t t0, int pace, bool encoded) {
  int rest = video::periodLeft(host_, t0, pace);
  if (encoded) {
    Wake w = wakeNow_ ? Wake::timeout : input_.wait(host_, st_.lastGrabAt.load(), rest);
    wakeNow_ = false;
    return w != Wake::stop;
  }
  if (rest == 0) return true;
  Wake w = host_.sleepOrWake(rest);
  if (w == Wake::stop) return false;
  if (w == Wake::woken) wakeNow_ = true;
  return true;
}

H264Streamer::Next H264Streamer::pass() {
  if (!host_.running() || !host_.waitSessionActive() || !host_.waitViewerVisible() || !host_.waitMediaPath())
    return Next::stop;
  if (fl_.bwBusy.load()) return host_.sleep(30) ? Next::pass : Next::stop;
  if (parts_.files && parts_.files->busy()) {
    std::int64_t at = parts_.files->busyAt();
    if (host_.nowMs() - at < 1200) return host_.sleep(50) ? Next::pass : Next::stop;
  }
  std::int64_t t0 = host_.nowMs();
  video::StreamControls c = host_.controls();
  adaptPace(host_, parts_, c);
  H264Params p = h264Params(host_, parts_);
  bool turbo = c.pref == "turbo";

  if (fl_.forceFull.exchange(false)) haveHash_ = false;

  if (st_.needIdr.load()) {
    std::int64_t last = st_.lastIdrTry.load();
    if (last == 0 || t0 - last > 1500) {
      st_.needIdr = false;
      st_.lastIdrTry = t0;
      closeEncoder();
      logf("控制端请求关键帧，重建编码器补 IDR");
      startAt_ = 0;
      haveHash_ = false;
    }
  }

  bool need = true, softOnly = false, running = false;
  int droppedNow = 0;
  {
    std::lock_guard lk(slotMu_);
    if (slot_) {
      running = true;
      bool size = run_.W != p.W || run_.H != p.H || run_.dw != p.dw || run_.dh != p.dh;
      bool rate = run_.fps != p.fps || run_.kbps != p.kbps;
      bool crf = run_.crf != p.crf;
      bool sw = parts_.locator.swOnly.load() && !run_.software;
      need = size || rate || crf || sw;
      softOnly = !size && !rate;
      droppedNow = slot_->dropped.exchange(0);
    }
  }
  if (droppedNow > 0) {
    fl_.dropped.fetch_add(droppedNow);
    if (t0 - congLogAt_ > 10'000) {
      congLogAt_ = t0;
      logf("H.264 发送拥塞：本轮有丢帧，等自然关键帧恢复（不重建编码器）");
    }
  }
  if (need) {
    std::int64_t debounce = running && softOnly ? 10'000 : 600;
    if (startAt_ == 0 || t0 - startAt_ > debounce) {
      if (rebuild(p) == Next::fallback) return Next::fallback;
    }
  }

  bool encoded = false;
  std::uint64_t backlog = host_.videoBacklog();
  std::uint64_t budget = host_.inflightBudgetNow();
  if (budget >= backlog || turbo || skips_ >= 2) {
    skips_ = 0;
    Next n = encode(turbo, encoded);
    if (n != Next::pass || !encoded) return n;
  } else {
    ++skips_;
    if (skips_ == 1)
      logf("H.264 背压限流：发送积压 {} KB（上限 {} KB），暂缓编码 {} 帧", backlog / 1024, budget / 1024, skips_);
  }
  return pace(t0, p.pace, encoded) ? Next::pass : Next::stop;
}

void H264Streamer::writeStats(std::int64_t t) {
  Window& w = win_;
  double secs = double(t - w.start) / 1000.0;
  if (w.units > 0) {
    FFmpegLocator& loc = parts_.locator;
    if (!loc.hwEncoder().empty() && !loc.swOnly.load() && w.units > 9) {
      std::int64_t meanPipe = w.pipeSum / w.units;
      int pace = std::max(1, st_.encPace.load());
      if (meanPipe > 300 && w.units < pace * 15 / 4) {
        if (++slowWindows_ >= 2) {
          loc.swOnly = true;
          st_.needIdr = true;
          logf("硬件编码管道延迟过高（平均 {}ms，实际 {:.1f}fps / 节奏 {}fps），改用软件编码", meanPipe,
               w.units / 5.0, pace);
        }
      } else {
        slowWindows_ = 0;
      }
    }
    std::int64_t lastIdr = st_.lastIdrAt.load();
    logf(
        "视频帧统计 {:.0f}s: 帧={} 关键帧={} 平均={:.1f}KB 最大={:.1f}KB 合计={:.0f}KB 管道平均={}ms 最大={}ms "
        "待发平均={}ms 最大={}ms 关键帧请求={} 节奏={}fps 丢帧累计={} 排队目标={}KB 上限={}KB 距IDR={}s 上个IDR={}KB",
        secs, w.units, w.keys, double(w.bytes) / w.units / 1024.0, double(w.maxBytes) / 1024.0,
        double(w.bytes) / 1024.0, w.pipeSum / w.units, w.pipeMax, w.waitSum / w.units, w.waitMax,
        st_.refreshReq.exchange(0), st_.encPace.load(), fl_.dropped.load(), st_.paceCalm.load() / 1024,
        st_.paceHot.load() / 1024, lastIdr > 0 ? (t - lastIdr) / 1000 : 0, st_.lastKeyKB.load());
  }
  win_ = Window{};
  win_.start = t;
}

void H264Streamer::sender() {
  using namespace std::chrono_literals;
  win_.start = host_.nowMs();
  for (;;) {
    std::shared_ptr<h264Encoder> enc = encoder();
    if (!enc) {
      if (stopSender_) return;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    std::optional<h264AU> au = enc->aus.popFor(20ms);
    if (!au) {
      if (stopSender_) return;
      if (enc->aus.drained()) std::this_thread::sleep_for(20ms);
      continue;
    }
    std::int64_t t = host_.nowMs();
    std::int64_t pipe = au->ready - au->feed, wait = t - au->ready;
    win_.pipeSum += pipe;
    win_.pipeMax = std::max(win_.pipeMax, pipe);
    win_.waitSum += wait;
    win_.waitMax = std::max(win_.waitMax, wait);
    if (au->key) st_.lastIdrAt = t;
    sendVideoAU(host_, parts_, au->data, au->key, au->ts);
    if (parts_.units) parts_.units->noteUnit(*au, t);
    ++win_.units;
    auto size = std::int64_t(au->data.size());
    win_.bytes += size;
    win_.maxBytes = std::max(win_.maxBytes, size);
    if (au->key) ++win_.keys;
    if (t - win_.start >= 5000) writeStats(t);
  }
}

bool H264Streamer::run() {
  std::thread sendTask([this] {
    try {
      sender();
    } catch (const std::exception& e) {
      logf("H.264 发送任务异常: {}", e.what());
    }
  });
  Next n = Next::pass;
  while (n == Next::pass) n = pass();
  std::string reason;
  bool active = host_.sessionActive();
  if (host_.superseded())
    reason = "被新循环取代";
  else
    reason = active ? "stop" : "会话已结束";
  logf("H.264 推流循环退出：{}（active={} mode={}）", reason, active, host_.videoMode());
  stopSender_ = true;
  closeEncoder();
  sendTask.join();
  return n == Next::fallback;
}

}  // namespace

bool streamLoopH264(StreamHost& host, const H264Parts& parts) {
  H264Streamer s(host, parts);
  return s.run();
}

}  // namespace omb::h264
