/*
 * Runs the JPEG side of one stream generation: it grabs the desktop, compares it with the copy in
 * prev_ and offers the changes as tiles or a whole picture. streamLoop first lets a ready H.264
 * loop run and, after a fall-back, repeats pass until a wait or the generation ends. pass resets
 * its state when size or scale changes, then goes to tilePass or turboPass. prev_ takes over
 * pixels only after a carrier accepted them, so refused changes are found again. The frame lease
 * is held from grab to send and released before each sleep.
 */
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

// Scales outside 1..100 are sent at 100: larger would only stretch the copy.
int effectiveScale(int s) { return (s < 1 || s > 100) ? 100 : s; }

// Adds the steady time since construction to *sink, when there is a sink.
struct CostTimer {
  std::int64_t* sink;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  explicit CostTimer(std::int64_t* s) : sink(s) {}
  // Adding in the destructor counts every way out of the timed scope, failed encodes included.
  ~CostTimer() {
    if (sink)
      *sink += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  CostTimer(const CostTimer&) = delete;
  CostTimer& operator=(const CostTimer&) = delete;
};

}  // namespace

// Both pointers are dereferenced here, so streamLoop checks for a capturer and supplies a
// controller before it constructs this.
JpegStreamer::JpegStreamer(StreamHost& host, const JpegParts& parts)
    : host_(host), parts_(parts), cap_(*parts.cap), abr_(*parts.abr), fl_(host.flags()) {}

// Builds one message: the kind byte, the header length as 32 bits, the header, then the payload. A
// 60-byte header and a 1000-byte payload make 1065 bytes.
bool JpegStreamer::send(std::uint8_t kind, const std::string& header, ByteView payload, bool key) {
  outBuf_.clear();
  outBuf_.reserve(5 + header.size() + payload.size());
  outBuf_.push_back(kind);
  putU32(outBuf_, std::uint32_t(header.size()));
  outBuf_.insert(outBuf_.end(), header.begin(), header.end());
  outBuf_.insert(outBuf_.end(), payload.begin(), payload.end());
  bytesOffered_ += std::int64_t(outBuf_.size());
  return host_.sendVideoKey(ByteView(outBuf_), key);
}

// The header carries both the scaled and the desktop size, and a cursor of (-1, -1) when its
// position is unknown. False when encoding fails or no carrier took the message.
bool JpegStreamer::sendFullFrame(const std::uint8_t* pixels, int w, int h, int q, int scale, std::int64_t ts) {
  if (!pixels || w <= 0 || h <= 0) return false;
  PassTimings* pt = parts_.timings;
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
  PassTimings* pt = parts_.timings;
  CostTimer cost(pt ? &pt->tileUs : nullptr);
  if (pt) ++pt->tiles;
  q = std::clamp(q, 1, 100);
  int s = effectiveScale(scale);
  int tw = scaledDim(x1 - x0, s), th = scaledDim(y1 - y0, s);
  bool png = false;
  ByteView payload;
  // Flat areas go as PNG if the viewer decodes it. A result that is too large, or an encode that
  // fails, leaves png false and the rectangle takes the JPEG path below.
  if (fl_.clientPNG.load() && flatness(pixels, w, x0, y0, x1, y1) >= 0.3) {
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
  // Positions are cut to whole pixels: at 75 percent x0 = 68 becomes 51 exactly, while 70 would
  // become 52 instead of 52.5. tilePass aligns its rectangles for this reason.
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

// Waits out what is left of the frame period that began at t0, so grabbing and encoding count
// towards it. The frame is released first, or its mutex would stay locked through the wait.
bool JpegStreamer::pace(std::int64_t t0, const StreamControls& c) {
  releaseFrame();
  int rest = periodLeft(host_, t0, abr_.encFPS(c, fl_.degraded.load()));
  return input_.wait(host_, t0, rest) != Wake::stop;
}

bool JpegStreamer::pass() {
  VideoFlags& fl = fl_;
  std::int64_t t0 = host_.nowMs();
  StreamControls c = host_.controls();
  auto [q, s] = abr_.encParams(c);

  std::optional<Frame> grabbed;
  {
    PassTimings* pt = parts_.timings;
    CostTimer cost(pt ? &pt->grabUs : nullptr);
    if (pt) ++pt->passes;
    // Locked before the grab, because the pixels may be read only under the lease, up to the last
    // compare or copy of this pass.
    lease_ = cap_.lockFrames();
    grabbed = cap_.Grab();
  }
  if (!grabbed || !grabbed->pixels || grabbed->w <= 0 || grabbed->h <= 0) {
    releaseFrame();
    return fails_.failed(host_, cap_.copyName());
  }
  const Frame f = *grabbed;

  fails_.succeeded(host_);
  std::int64_t ts = t0;

  // The frame's own size: it is what the pixels hold.
  if (f.w != annW_ || f.h != annH_) {
    annW_ = f.w;
    annH_ = f.h;
    fl.scrW = f.w;
    fl.scrH = f.h;
    sendJSON(host_, Json{{"t", "agent.screen"}, {"w", f.w}, {"h", f.h}});
    valid_ = false;
  }

  int cols = (f.w + kTile - 1) / kTile, rows = (f.h + kTile - 1) / kTile;
  // The count alone would miss a new shape: 256 × 192 gives 4 × 3 tiles and 128 × 384 gives 2 × 6,
  // both 12. Clearing valid_ makes either kind of pass send a whole frame.
  if (cols * rows != cols_ * rows_ || cols != cols_) {
    cols_ = cols;
    rows_ = rows;
    dirty_.assign(std::size_t(cols) * std::size_t(rows), 0);
    valid_ = false;
  }
  // A picture turned from 1920 × 1080 to 1080 × 1920 has the same byte count, so the height is
  // compared as well.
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

  // Checked after the resets above, so a size or scale change seen during the probe still leads to
  // a whole frame afterwards.
  if (fl.bwBusy.load()) {
    releaseFrame();
    return host_.sleep(30);
  }

  bool ok = c.pref == "turbo" ? turboPass(f, c, t0, ts) : tilePass(f, c, q, s, t0, ts);
  releaseFrame();
  return ok;
}

bool JpegStreamer::tilePass(const Frame& f, const StreamControls& c, int q, int s, std::int64_t t0,
                            std::int64_t ts) {
  VideoFlags& fl = fl_;
  const std::size_t stride = std::size_t(f.w) * 4;
  std::optional<CostTimer> detectCost(std::in_place, parts_.timings ? &parts_.timings->detectUs : nullptr);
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
  // After a change inSync_ becomes true again only once the sends below are accepted. Together
  // with the serial it lets the next pass skip the compare.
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
  // A slow write's mark does not hold back a pass that answers input once
  // nothing waits on the link: the mark outlives the queue that set it (a
  // still screen sends nothing that could clear it), and each skip delays
  // the click's picture by 40 ms. A late picture (lag) still does.
  int lag = abr_.recentLag();
  bool congested = abr_.isCongested() && !(input_.answersInput() && host_.videoBacklog() == 0);
  // After three skips in a row the pass goes ahead even on a congested path. forceFull is only
  // read here, not cleared, and prev_ is untouched, so the changes are found again after the
  // sleep.
  if ((congested || lag > 400) && !fl.degraded.load() && !fl.forceFull.load() && skips_ < 3) {
    ++fl.dropped;
    ++skips_;
    releaseFrame();
    return host_.sleep(40);
  }

  // Cleared before sending, so a request that arrives during the encode stays set for the next
  // pass.
  bool ff = fl.forceFull.exchange(false);
  int total = cols_ * rows_;
  // Whole frames start at 45 percent: of 510 tiles, 229 give 44 and go as tiles, 230 give 45 and
  // do not. With nothing changed this branch is entered but sends nothing.
  if (!ff && valid_ && (!anyRow || dirtyCount > 0) && dirtyCount * 100 / total < 45) {
    if (dirtyCount > 0) {
      mergeDirty(dirty_, cols_, rows_, f.w, f.h, rects_);
      bool all = true;
      // Only the changed part of each rectangle goes out: a typed character
      // is a few hundred pixels of a 64 × 64 tile.
      const int align = exactAlignment(s);
      for (std::size_t i = 0; i < rects_.size(); ++i) {
        const dirtyRect r = changedBounds(f.pixels, prev_.data(), f.w, f.h, rects_[i], align);
        // The last rectangle carries the end mark. A refused one is left out of prev_, so it still
        // counts as changed in the next pass.
        if (sendTile(f.pixels, f.w, f.h, r.x0, r.y0, r.x1, r.y1, q, s, ts, i + 1 == rects_.size()))
          copyRect(f, r);
        else
          all = false;
      }
      inSync_ = all;
      ++fl.framesSent;
      lastSent_ = host_.nowMs();
    }
  } else {
    if (sendFullFrame(f.pixels, f.w, f.h, q, s, ts)) {
      std::memcpy(prev_.data(), f.pixels, f.bytes());
      inSync_ = true;
    }
    ++fl.framesSent;
    lastSent_ = host_.nowMs();
    valid_ = true;
  }

  // Resend guard: a difference left unsent (refused tiles) goes out as a
  // whole frame after 10 s without any send.
  if (host_.nowMs() - lastSent_ > 10000 && !inSync_ && std::memcmp(f.pixels, prev_.data(), f.bytes()) != 0) {
    if (sendFullFrame(f.pixels, f.w, f.h, q, s, ts)) {
      std::memcpy(prev_.data(), f.pixels, f.bytes());
      inSync_ = true;
    }
    lastSent_ = host_.nowMs();
  }

  bool ok = pace(t0, c);
  skips_ = 0;
  return ok;
}

// Sends whole frames at a quality that depends on the bytes queued on the link. A cursor move
// alone is enough for a new frame, because the header carries the cursor position.
bool JpegStreamer::turboPass(const Frame& f, const StreamControls& c, std::int64_t t0, std::int64_t ts) {
  VideoFlags& fl = fl_;
  Point cur = cursor().value_or(Point{-1, -1});
  bool moved = !haveLastCursor_ || !(lastCursor_ && *lastCursor_ == cur);
  int tq = abr_.turboQuality(c.quality, host_.videoBacklog());

  // Cheapest test first: the full compare runs only when the serial cannot settle the question.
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
    lastSent_ = host_.nowMs();
    valid_ = true;
  }

  std::int64_t now = host_.nowMs();
  // Zero means no log window is open yet. Each window lasts at least 2 s and is divided by its
  // real length: 50 frames in 2500 ms print 20.0 fps.
  if (turboLogAt_ == 0) {
    turboLogAt_ = now;
    turboFrames0_ = fl.framesSent.load();
    turboBytes0_ = bytesOffered_;
  } else if (now - turboLogAt_ >= 2000) {
    double secs = double(now - turboLogAt_) / 1000.0;
    std::int64_t frames = fl.framesSent.load();
    std::uint64_t backlog = host_.videoBacklog();
    logf("[激进] 出帧 {:.1f} fps · {:.0f} KB/s · 缓冲 {} KB · q={}", double(frames - turboFrames0_) / secs,
         double(bytesOffered_ - turboBytes0_) / 1024.0 / secs, backlog / 1024, tq);
    turboLogAt_ = now;
    turboFrames0_ = frames;
    turboBytes0_ = bytesOffered_;
  }
  return pace(t0, c);
}

void streamLoop(StreamHost& host, const JpegParts& parts) {
  if (!parts.cap) return;
  std::string mode = host.videoMode();
  if (mode == "h264" && parts.h264 && parts.h264->ready()) {
    // Hand-over point: the H.264 loop answers true when it fell back to JPEG.
    if (!parts.h264->run(host)) return;
    host.flags().forceFull = true;
  }

  Abr ownAbr;
  JpegParts p = parts;
  if (!p.abr) p.abr = &ownAbr;
  JpegStreamer js(host, p);
  // The waits run in this order and the first false ends the loop. js lives outside it, so the
  // comparison with prev_ carries on after a wait.
  while (host.running() && host.waitSessionActive() && host.waitViewerVisible() && host.waitMediaPath()) {
    if (!js.pass()) break;
  }
}

}  // namespace omb::video
