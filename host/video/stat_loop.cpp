/*
 * Reports a stream's state to the viewer about once a second and watches for a silent H.264
 * encoder. Each `tick` reads the host's running totals, derives rates from their growth since the
 * previous tick, sends one message and keeps the totals for the next. After ten seconds without
 * H.264 output it switches the host to JPEG instead, starts the stream again and returns false,
 * which ends `statLoop`.
 */
#include "host/video/stat_loop.h"

#include <algorithm>

#include "common/log.h"
#include "common/message.h"
#include "host/video/loop_shared.h"

namespace omb::video {
namespace {

// Any other name, the empty one included, is reported as x264.
std::string encName(const std::string& hw) {
  if (hw == "h264_nvenc") return "nvenc";
  if (hw == "h264_qsv") return "qsv";
  if (hw == "h264_amf") return "amf";
  return "x264";
}

}  // namespace

bool StatTicker::tick() {
  VideoFlags& fl = host_.flags();
  Abr& abr = *parts_.abr;
  std::int64_t now = host_.nowMs();
  int sw = 0, sh = 0;
  if (parts_.cap) std::tie(sw, sh) = parts_.cap->Size();
  if (parts_.input) parts_.input->healStuckMouseButton(sw, sh);

  std::int64_t frames = fl.framesSent.load();
  // Without a capture size the last known screen size stays in place.
  if (sw > 0 && sh > 0) {
    fl.scrW = sw;
    fl.scrH = sh;
  }

  std::string mode = host_.videoMode();
  if (mode.empty()) mode = "jpeg";
  int w = sw, h = sh;
  if (mode == "h264") {
    // Moving `lastAUAt` up to now restarts the ten-second count, so a pause, a closed media path
    // or a grab that failed within the last 12 s is not blamed on the encoder.
    bool paused = host_.viewerPaused(), sessPaused = host_.sessionPaused();
    // Without a carrier the loop encodes nothing, which says nothing of the
    // encoder (a peer link may take 15 s to fail before relay mode).
    if (paused || sessPaused || !host_.mediaPathOpen() || now - fl.capFailAt.load() < 12000) fl.lastAUAt = now;
    bool active = host_.sessionActive();
    if (active && !paused && !sessPaused && now - fl.h264ModeAt.load() > 10000 &&
        now - fl.lastAUAt.load() > 10000) {
      logLine("H.264 连续 10 秒未出帧，自动回退 JPEG（编码器疑似不可用；本机 30 分钟内不再协商 H.264）");
      fl.h264Broken = true;
      fl.h264BrokenAt = now;
      host_.setMode("jpeg");
      sendJSON(host_, Json{{"t", "video.mode"}, {"codec", "jpeg"}, {"reason", "no_frames_fallback"}});
      // The mode and this flag are set before `startStream`, so they are in place when the stream
      // starts.
      fl.forceFull = true;
      host_.startStream();
      return false;
    }
    if (parts_.h264) {
      auto [ew, eh] = parts_.h264->encodedSize();
      if (ew >= 1 && eh >= 1) {
        w = ew;
        h = eh;
      }
    }
  }

  StreamControls c = host_.controls();
  std::uint64_t backlog = host_.videoBacklog();
  auto [q, s] = abr.encParams(c);
  if (c.pref == "turbo") {
    q = abr.turboQuality(c.quality, backlog);
    s = c.scale < 1 ? 100 : c.scale;
  }

  std::int64_t bytes = host_.bytesSent();
  std::int64_t vid = host_.bytesOffered();
  std::int64_t ms = now - at_;
  std::int64_t kbps = 0, encKbps = 0;
  // The first tick has no earlier totals, and under 200 ms the rate would be too rough. Bytes
  // times 8 over milliseconds is kbit/s: 250000 bytes in 1000 ms give 2000. A total that went
  // backwards leaves its rate at 0.
  if (!first_ && ms >= 200) {
    if (bytes >= bytes_) {
      kbps = (bytes - bytes_) * 8 / ms;
      fl.rateKbps = kbps;
      std::int64_t peak = fl.ratePeak.load();
      std::int64_t capped = std::min<std::int64_t>(kbps, 50000);
      // The peak rises at once, to 50000 at most, and otherwise fades by 15 % a tick down to 300:
      // from 1000 with a rate of 500 it goes to 850, then 722.
      fl.ratePeak = capped > peak ? capped : std::max<std::int64_t>(300, peak * 85 / 100);
    }
    if (vid >= vid_) encKbps = (vid - vid_) * 8 / ms;
  }

  std::int64_t target;
  int lag;
  {
    // Both values are read under one lock so that they belong together.
    std::lock_guard lk(abr.abrMu);
    target = abr.abrTarget;
    lag = abr.lastLag;
  }
  // A cursor position of -1, -1 tells the viewer that none is known.
  Point cur = (parts_.cap ? parts_.cap->CursorPosRelative() : std::nullopt).value_or(Point{-1, -1});

  Json m{{"t", "stat"},
         {"fps", first_ ? 0 : frames - frames_},
         {"w", w},
         {"h", h},
         {"sw", sw},
         {"sh", sh},
         {"codec", mode},
         {"enc", encName(parts_.h264 ? parts_.h264->hwEncoder() : "")},
         {"avg_kb", (parts_.h264 ? parts_.h264->meanUnitBytes() : 0) / 1024},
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
         {"buf", backlog},
         {"dropped", fl.dropped.load()},
         {"pref", c.pref},
         {"bw_mbps", double(fl.bwMbps.load()) / 100.0},
         {"bw_peak_kb", fl.bwPeakKB.load()},
         {"paused", host_.viewerPaused()},
         {"degraded", fl.degraded.load()},
         {"keep_discon", host_.keepDisconnected()}};
  sendJSON(host_, m);

  first_ = false;
  frames_ = frames;
  bytes_ = bytes;
  vid_ = vid;
  at_ = now;
  return true;
}

void statLoop(StreamHost& host, const StatParts& parts) {
  // `tick` dereferences `abr` without a check, so the loop must not start without it.
  if (!parts.abr) return;
  StatTicker t(host, parts);
  while (host.sleep(1000)) {
    if (!t.tick()) return;
  }
}

}  // namespace omb::video
