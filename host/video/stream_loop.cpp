#include "host/video/stream_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "common/media.h"
#include "common/message.h"
#include "host/video/crop_scale.h"
#include "host/video/media_header.h"

namespace omb::video {
namespace {

constexpr std::size_t kMaxPngTile = 24576;
constexpr const char* kNoFrameMsg =
    "该桌面已断开，且系统不再提供画面（没有客户端时系统不保留显示表面）。重连这个桌面即可恢复；"
    "长期需要「断开也能看」请让保活客户端一直连着";

// Scales outside 1..100 are sent at 100: larger would only stretch the copy.
int effectiveScale(int s) { return (s < 1 || s > 100) ? 100 : s; }

// Adds the steady time since construction to *sink, when there is a sink.
struct CostTimer {
  std::int64_t* sink;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  explicit CostTimer(std::int64_t* s) : sink(s) {}
  ~CostTimer() {
    if (sink)
      *sink += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  CostTimer(const CostTimer&) = delete;
  CostTimer& operator=(const CostTimer&) = delete;
};

}  // namespace

JpegStreamer::JpegStreamer(StreamContext& ctx) : ctx_(ctx) {}

std::optional<Point> JpegStreamer::cursor() {
  if (ctx_.cursorPos) return ctx_.cursorPos();
  if (ctx_.cap) return ctx_.cap->CursorPosRelative();
  return std::nullopt;
}

bool JpegStreamer::send(std::uint8_t kind, const std::string& header, ByteView payload, bool key) {
  outBuf_.clear();
  outBuf_.reserve(5 + header.size() + payload.size());
  outBuf_.push_back(kind);
  putU32(outBuf_, std::uint32_t(header.size()));
  outBuf_.insert(outBuf_.end(), header.begin(), header.end());
  outBuf_.insert(outBuf_.end(), payload.begin(), payload.end());
  bytesOffered_ += std::int64_t(outBuf_.size());
  return ctx_.sendVideoKey && ctx_.sendVideoKey(ByteView(outBuf_), key);
}

bool JpegStreamer::sendFullFrame(const std::uint8_t* pixels, int w, int h, int q, int scale, std::int64_t ts) {
  if (!pixels || w <= 0 || h <= 0) return false;
  PassTimings* pt = ctx_.timings;
  CostTimer cost(pt ? &pt->frameUs : nullptr);
  if (pt) ++pt->frames;
  q = std::clamp(q, 1, 100);
  int s = effectiveScale(scale);
  int dw = scaledDim(w, s), dh = scaledDim(h, s);
  std::optional<ByteView> jpg;
  if (dw == w && dh == h) {
    // Unscaled: TurboJPEG reads the grab's BGRX rows directly.
    jpg = jpeg_.encode(pixels, w, h, w * 4, PixelOrder::BGRX, q);
  } else {
    auto pic = cropScaleBuf(pixels, w, 0, 0, w, h, s, cropBuf_);
    if (!pic) return false;
    jpg = jpeg_.encode(pic->pixels, pic->w, pic->h, pic->w * 4, PixelOrder::RGBA, q);
  }
  if (!jpg) return false;
  Point c = cursor().value_or(Point{-1, -1});
  return send(kKindFrame, frameHeader(dw, dh, w, h, c.x, c.y, ts, q), *jpg, true);
}

bool JpegStreamer::sendTile(const std::uint8_t* pixels, int w, int h, int x0, int y0, int x1, int y1, int q,
                            int scale, std::int64_t ts, bool last) {
  if (!pixels || x1 <= x0 || y1 <= y0 || x0 < 0 || y0 < 0 || x1 > w || y1 > h) return false;
  PassTimings* pt = ctx_.timings;
  CostTimer cost(pt ? &pt->tileUs : nullptr);
  if (pt) ++pt->tiles;
  q = std::clamp(q, 1, 100);
  int s = effectiveScale(scale);
  int tw = scaledDim(x1 - x0, s), th = scaledDim(y1 - y0, s);
  bool png = false;
  ByteView payload;
  if (ctx_.flags && ctx_.flags->clientPNG.load() && flatness(pixels, w, x0, y0, x1, y1) >= 0.3) {
    auto pic = cropScaleBuf(pixels, w, x0, y0, x1, y1, s, cropBuf_);
    if (pic && encodePNG(pic->pixels, pic->w, pic->h, pngBuf_, rgbBuf_) && pngBuf_.size() <= kMaxPngTile) {
      png = true;
      payload = ByteView(pngBuf_);
    }
  }
  if (!png) {
    std::optional<ByteView> jpg;
    if (tw == x1 - x0 && th == y1 - y0) {
      const std::uint8_t* at = pixels + (std::size_t(y0) * std::size_t(w) + std::size_t(x0)) * 4;
      jpg = jpeg_.encode(at, tw, th, w * 4, PixelOrder::BGRX, q);
    } else {
      auto pic = cropScaleBuf(pixels, w, x0, y0, x1, y1, s, cropBuf_);
      if (!pic) return false;
      jpg = jpeg_.encode(pic->pixels, pic->w, pic->h, pic->w * 4, PixelOrder::RGBA, q);
    }
    if (!jpg) return false;
    payload = *jpg;
  }
  std::string hdr = tileHeader(x0 * s / 100, y0 * s / 100, w * s / 100, h * s / 100, tw, th, ts, last, png);
  return send(kKindTile, hdr, payload, false);
}

void JpegStreamer::copyRect(const Frame& f, const dirtyRect& r) {
  std::size_t stride = std::size_t(f.w) * 4;
  for (int y = r.y0; y < r.y1; ++y) {
    std::size_t off = std::size_t(y) * stride + std::size_t(r.x0) * 4;
    std::memcpy(prev_.data() + off, f.pixels + off, std::size_t(r.x1 - r.x0) * 4);
  }
}

bool JpegStreamer::pace(std::int64_t t0, const StreamControls& c, bool wakeable) {
  releaseFrame();
  int fps = ctx_.abr ? ctx_.abr->encFPS(c) : (c.fps > 0 ? c.fps : 20);
  std::int64_t period = 1000 / std::max(1, fps);
  std::int64_t took = ctx_.now() - t0;
  if (took >= period) return true;
  int rest = int(period - took);
  if (wakeable && ctx_.sleepOrWake) return ctx_.sleepOrWake(rest);
  return ctx_.sleep ? ctx_.sleep(rest) : true;
}

bool JpegStreamer::failedGrab() {
  releaseFrame();
  VideoFlags& fl = *ctx_.flags;
  fl.capFailAt = ctx_.now();
  int n = ++failN_;
  if (n % 30 == 1) logf("采集失败（第 {} 次），稍后重试", n);
  bool blocked = ctx_.noteCaptureBlocked ? ctx_.noteCaptureBlocked(n) : false;
  int wait = 60;
  if (fl.degraded.load()) {
    if (n >= 3 && !fl.degradedNoFrame.exchange(true)) {
      logf("降级抓屏失败：断开态没有可采集的显示表面（BitBlt 连续失败 {} 次），等待会话恢复", n);
      if (ctx_.sendJSON) {
        Json m{{"t", "session.paused"}, {"degraded", true}, {"noframe", true}, {"msg", kNoFrameMsg}};
        if (auto text = encodeJSON(m)) ctx_.sendJSON(*text);
      }
    }
    wait = 2000;
  } else if (blocked) {
    wait = 500;
  }
  return ctx_.sleep ? ctx_.sleep(wait) : true;
}

bool JpegStreamer::pass() {
  VideoFlags& fl = *ctx_.flags;
  std::int64_t t0 = ctx_.now();
  StreamControls c = ctx_.getCtrl ? ctx_.getCtrl() : StreamControls{};
  auto [q, s] = ctx_.abr->encParams(c);

  std::optional<Frame> grabbed;
  {
    CostTimer cost(ctx_.timings ? &ctx_.timings->grabUs : nullptr);
    if (ctx_.timings) ++ctx_.timings->passes;
    lease_ = ctx_.cap->lockFrames();
    grabbed = ctx_.cap->Grab();
  }
  if (!grabbed || !grabbed->pixels || grabbed->w <= 0 || grabbed->h <= 0) return failedGrab();
  const Frame f = *grabbed;

  fl.degradedNoFrame = false;
  if (ctx_.clearCaptureBlocked) ctx_.clearCaptureBlocked();
  failN_ = 0;
  std::int64_t ts = t0;

  // The frame's own size: it is what the pixels hold.
  if (f.w != annW_ || f.h != annH_) {
    annW_ = f.w;
    annH_ = f.h;
    fl.scrW = f.w;
    fl.scrH = f.h;
    if (ctx_.sendJSON) {
      if (auto text = encodeJSON(Json{{"t", "agent.screen"}, {"w", f.w}, {"h", f.h}})) ctx_.sendJSON(*text);
    }
    valid_ = false;
  }

  int cols = (f.w + kTile - 1) / kTile, rows = (f.h + kTile - 1) / kTile;
  if (cols * rows != cols_ * rows_ || cols != cols_) {
    cols_ = cols;
    rows_ = rows;
    dirty_.assign(std::size_t(cols) * std::size_t(rows), 0);
    valid_ = false;
  }
  if (prev_.size() != f.bytes() || f.h != prevH_) {
    prev_.assign(f.bytes(), 0);
    inSync_ = false;
    rowChanged_.assign(std::size_t(f.h), 0);
    prevH_ = f.h;
    valid_ = false;
  }
  if (s != prevScale_) {
    prevScale_ = s;
    valid_ = false;
  }

  if (fl.bwBusy.load()) {
    releaseFrame();
    return ctx_.sleep ? ctx_.sleep(30) : true;
  }

  bool ok = c.pref == "turbo" ? turboPass(f, c, t0, ts) : tilePass(f, c, q, s, t0, ts);
  releaseFrame();
  return ok;
}

bool JpegStreamer::tilePass(const Frame& f, const StreamControls& c, int q, int s, std::int64_t t0,
                            std::int64_t ts) {
  VideoFlags& fl = *ctx_.flags;
  const std::size_t stride = std::size_t(f.w) * 4;
  std::optional<CostTimer> detectCost(std::in_place, ctx_.timings ? &ctx_.timings->detectUs : nullptr);
  std::fill(dirty_.begin(), dirty_.end(), 0);
  bool anyRow = false;
  // The viewer already has exactly these pixels: nothing to compare.
  if (!(valid_ && sawUnchanged(f))) {
    for (int y = 0; y < f.h; ++y) {
      std::size_t off = std::size_t(y) * stride;
      bool ch = std::memcmp(f.pixels + off, prev_.data() + off, stride) != 0;
      rowChanged_[std::size_t(y)] = ch;
      anyRow |= ch;
    }
  }
  seenSerial_ = f.serial;
  inSync_ = !anyRow;

  int dirtyCount = 0;
  if (anyRow && valid_) {
    for (int r = 0; r < rows_; ++r) {
      int yEnd = std::min(f.h, kTile * r + kTile);
      bool rowHit = false;
      for (int y = kTile * r; y < yEnd && !rowHit; ++y) rowHit = rowChanged_[std::size_t(y)];
      if (!rowHit) continue;
      for (int col = 0; col < cols_; ++col) {
        std::size_t x = std::size_t(kTile) * col * 4;
        std::size_t len = std::size_t(std::min(f.w, kTile * col + kTile) - kTile * col) * 4;
        for (int y = kTile * r; y < yEnd; ++y) {
          if (!rowChanged_[std::size_t(y)]) continue;
          std::size_t off = std::size_t(y) * stride + x;
          if (std::memcmp(f.pixels + off, prev_.data() + off, len) != 0) {
            dirty_[std::size_t(r) * cols_ + col] = 1;
            ++dirtyCount;
            break;
          }
        }
      }
    }
  }

  detectCost.reset();

  // Congestion: skip a few passes rather than pile up more behind a full path.
  int lag = ctx_.abr->recentLag();
  if ((ctx_.abr->isCongested() || lag > 400) && !fl.degraded.load() && !fl.forceFull.load() && skips_ < 3) {
    ++fl.dropped;
    ++skips_;
    releaseFrame();
    return ctx_.sleep ? ctx_.sleep(40) : true;
  }

  bool ff = fl.forceFull.exchange(false);
  int total = cols_ * rows_;
  if (!ff && valid_ && (!anyRow || dirtyCount > 0) && dirtyCount * 100 / total < 45) {
    if (dirtyCount > 0) {
      mergeDirty(dirty_, cols_, rows_, f.w, f.h, rects_);
      bool all = true;
      for (std::size_t i = 0; i < rects_.size(); ++i) {
        const dirtyRect& r = rects_[i];
        if (sendTile(f.pixels, f.w, f.h, r.x0, r.y0, r.x1, r.y1, q, s, ts, i + 1 == rects_.size()))
          copyRect(f, r);
        else
          all = false;
      }
      inSync_ = all;
      ++fl.framesSent;
      lastSent_ = ctx_.now();
    }
  } else {
    if (sendFullFrame(f.pixels, f.w, f.h, q, s, ts)) {
      std::memcpy(prev_.data(), f.pixels, f.bytes());
      inSync_ = true;
    }
    ++fl.framesSent;
    lastSent_ = ctx_.now();
    valid_ = true;
  }

  // Resend guard: a difference left unsent (refused tiles) goes out as a
  // whole frame after 10 s without any send.
  if (ctx_.now() - lastSent_ > 10000 && !inSync_ && std::memcmp(f.pixels, prev_.data(), f.bytes()) != 0) {
    if (sendFullFrame(f.pixels, f.w, f.h, q, s, ts)) {
      std::memcpy(prev_.data(), f.pixels, f.bytes());
      inSync_ = true;
    }
    lastSent_ = ctx_.now();
  }

  bool ok = pace(t0, c, false);
  skips_ = 0;
  return ok;
}

bool JpegStreamer::turboPass(const Frame& f, const StreamControls& c, std::int64_t t0, std::int64_t ts) {
  VideoFlags& fl = *ctx_.flags;
  Point cur = cursor().value_or(Point{-1, -1});
  bool moved = !haveLastCursor_ || !(lastCursor_ && *lastCursor_ == cur);
  int tq = ctx_.abr->turboQuality(c.quality);

  bool same = valid_ && !moved && (sawUnchanged(f) || std::memcmp(f.pixels, prev_.data(), f.bytes()) == 0);
  seenSerial_ = f.serial;
  inSync_ = same;
  if (!same) {
    int scale = c.scale < 1 ? 100 : c.scale;
    if (sendFullFrame(f.pixels, f.w, f.h, tq, scale, ts)) {
      std::memcpy(prev_.data(), f.pixels, f.bytes());
      inSync_ = true;
      lastCursor_ = cur;
      haveLastCursor_ = true;
    }
    ++fl.framesSent;
    lastSent_ = ctx_.now();
    valid_ = true;
  }

  std::int64_t now = ctx_.now();
  if (turboLogAt_ == 0) {
    turboLogAt_ = now;
    turboFrames0_ = fl.framesSent.load();
    turboBytes0_ = bytesOffered_;
  } else if (now - turboLogAt_ >= 2000) {
    double secs = double(now - turboLogAt_) / 1000.0;
    std::int64_t frames = fl.framesSent.load();
    std::uint64_t backlog = ctx_.videoBacklog ? ctx_.videoBacklog() : 0;
    logf("[激进] 出帧 {:.1f} fps · {:.0f} KB/s · 缓冲 {} KB · q={}", double(frames - turboFrames0_) / secs,
         double(bytesOffered_ - turboBytes0_) / 1024.0 / secs, backlog / 1024, tq);
    turboLogAt_ = now;
    turboFrames0_ = frames;
    turboBytes0_ = bytesOffered_;
  }
  return pace(t0, c, true);
}

void streamLoop(StreamContext& ctx) {
  if (!ctx.cap) return;
  VideoFlags ownFlags;
  Abr ownAbr;
  if (!ctx.flags) ctx.flags = &ownFlags;
  if (!ctx.abr) ctx.abr = &ownAbr;
  if (!ctx.now) ctx.now = systemNowMs;

  std::string mode = ctx.videoMode ? ctx.videoMode() : "jpeg";
  if (mode == "h264" && ctx.h264Ready && ctx.h264Ready() && ctx.streamLoopH264) {
    // Hand-over point: the H.264 loop answers true when it fell back to JPEG.
    if (!ctx.streamLoopH264()) return;
    ctx.flags->forceFull = true;
  }

  JpegStreamer js(ctx);
  auto ok = [](const std::function<bool()>& f) { return !f || f(); };
  while (ok(ctx.running) && ok(ctx.waitSessionActive) && ok(ctx.waitViewerVisible)) {
    if (!js.pass()) break;
  }
  if (ctx.flags == &ownFlags) ctx.flags = nullptr;
  if (ctx.abr == &ownAbr) ctx.abr = nullptr;
}

}  // namespace omb::video
