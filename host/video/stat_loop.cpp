#include "host/video/stat_loop.h"

#include <algorithm>

#include "common/log.h"
#include "common/message.h"

namespace omb::video {
namespace {

bool call(const std::function<bool()>& f) { return f && f(); }

std::string encName(const std::string& hw) {
  if (hw == "h264_nvenc") return "nvenc";
  if (hw == "h264_qsv") return "qsv";
  if (hw == "h264_amf") return "amf";
  return "x264";
}

}  // namespace

bool StatTicker::tick() {
  VideoFlags& fl = *ctx_.flags;
  std::int64_t now = ctx_.now();
  if (ctx_.healStuckMouseButton) ctx_.healStuckMouseButton();

  std::int64_t frames = fl.framesSent.load();
  int sw = 0, sh = 0;
  if (ctx_.cap) std::tie(sw, sh) = ctx_.cap->Size();
  if (sw > 0 && sh > 0) {
    fl.scrW = sw;
    fl.scrH = sh;
  }

  std::string mode = ctx_.videoMode ? ctx_.videoMode() : "jpeg";
  if (mode.empty()) mode = "jpeg";
  int w = sw, h = sh;
  if (mode == "h264") {
    bool paused = call(ctx_.paused), sessPaused = call(ctx_.sessPaused);
    if (paused || sessPaused || now - fl.capFailAt.load() < 12000) fl.lastAUAt = now;
    bool active = !ctx_.sessionActive || ctx_.sessionActive();
    if (active && !paused && !sessPaused && now - fl.h264ModeAt.load() > 10000 &&
        now - fl.lastAUAt.load() > 10000) {
      logLine("H.264 连续 10 秒未出帧，自动回退 JPEG（编码器疑似不可用；本机 30 分钟内不再协商 H.264）");
      fl.h264Broken = true;
      fl.h264BrokenAt = now;
      if (ctx_.setMode) ctx_.setMode("jpeg");
      if (ctx_.sendJSON) {
        if (auto t = encodeJSON(Json{{"t", "video.mode"}, {"codec", "jpeg"}, {"reason", "no_frames_fallback"}}))
          ctx_.sendJSON(*t);
      }
      fl.forceFull = true;
      if (ctx_.startStream) ctx_.startStream();
      return false;
    }
    if (ctx_.encSize) {
      auto [ew, eh] = ctx_.encSize();
      if (ew >= 1 && eh >= 1) {
        w = ew;
        h = eh;
      }
    }
  }

  StreamControls c = ctx_.getCtrl ? ctx_.getCtrl() : StreamControls{};
  auto [q, s] = ctx_.abr->encParams(c);
  if (c.pref == "turbo") {
    q = ctx_.abr->turboQuality(c.quality);
    s = c.scale < 1 ? 100 : c.scale;
  }

  std::int64_t bytes = ctx_.bytesSent ? ctx_.bytesSent() : 0;
  std::int64_t vid = ctx_.vidBytes ? ctx_.vidBytes() : 0;
  std::int64_t ms = now - at_;
  std::int64_t kbps = 0, encKbps = 0;
  if (!first_ && ms >= 200) {
    if (bytes >= bytes_) {
      kbps = (bytes - bytes_) * 8 / ms;
      fl.rateKbps = kbps;
      std::int64_t peak = fl.ratePeak.load();
      std::int64_t capped = std::min<std::int64_t>(kbps, 50000);
      fl.ratePeak = capped > peak ? capped : std::max<std::int64_t>(300, peak * 85 / 100);
    }
    if (vid >= vid_) encKbps = (vid - vid_) * 8 / ms;
  }

  std::int64_t target;
  int lag;
  {
    std::lock_guard lk(ctx_.abr->abrMu);
    target = ctx_.abr->abrTarget;
    lag = ctx_.abr->lastLag;
  }
  Point cur = (ctx_.cap ? ctx_.cap->CursorPosRelative() : std::nullopt).value_or(Point{-1, -1});

  Json m{{"t", "stat"},
         {"fps", first_ ? 0 : frames - frames_},
         {"w", w},
         {"h", h},
         {"sw", sw},
         {"sh", sh},
         {"codec", mode},
         {"enc", encName(ctx_.hwEncoder ? ctx_.hwEncoder() : "")},
         {"avg_kb", (ctx_.avgAUBytes ? ctx_.avgAUBytes() : 0) / 1024},
         {"cx", cur.x},
         {"cy", cur.y},
         {"scale", s},
         {"quality", q},
         {"user_scale", c.scale},
         {"user_quality", c.quality},
         {"kbps", kbps},
         {"target_kbps", target / 1000},
         {"enc_kbps", encKbps},
         {"lag", lag},
         {"buf", ctx_.videoBacklog ? ctx_.videoBacklog() : 0},
         {"dropped", fl.dropped.load()},
         {"pref", c.pref},
         {"bw_mbps", double(fl.bwMbps.load()) / 100.0},
         {"bw_peak_kb", fl.bwPeakKB.load()},
         {"paused", call(ctx_.paused)},
         {"degraded", fl.degraded.load()},
         {"keep_discon", call(ctx_.keepDiscon)}};
  if (ctx_.sendJSON) {
    if (auto t = encodeJSON(m)) ctx_.sendJSON(*t);
  }

  first_ = false;
  frames_ = frames;
  bytes_ = bytes;
  vid_ = vid;
  at_ = now;
  return true;
}

void statLoop(StatContext& ctx) {
  if (!ctx.flags || !ctx.abr) return;
  StatTicker t(ctx);
  while (ctx.wait && ctx.wait(1000)) {
    if (!t.tick()) return;
  }
}

}  // namespace omb::video
