/*
 * Routes each media message by its first byte and brings its picture to the canvas. JPEG frames
 * and tiles are decoded on the calling thread and written under the canvas lock; H.264 units go to
 * a child decoder whose own reader thread writes the canvas. Calls may overlap, so the current
 * decoder is swapped under decMu_ and held through shared pointers, while its slow start and close
 * happen outside that lock.
 */
#include "viewer/decode/frame_decoder.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/log.h"
#include "common/media.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/h264_decoder.h"
#include "viewer/decode/image_decode.h"

namespace omb::viewer {

FrameDecoder::FrameDecoder(Canvas& canvas, DecoderHooks hooks)
    : canvas_(canvas), hooks_(std::move(hooks)) {
  if (!hooks_.ffmpegPath) hooks_.ffmpegPath = [] { return ffmpegPath(); };
}

FrameDecoder::~FrameDecoder() { stopH264(); }

void FrameDecoder::handleFrame(ByteView msg, const FrameOrigin* origin) {
  if (msg.size() <= 4) return;
  // Runs before decoding, so the session gets the timestamp and screen size even when the picture
  // turns out to be undecodable.
  auto toSession = [&](const FrameHdr& h, ByteView payload) {
    if (hooks_.onPicture) hooks_.onPicture(h, msg.size(), payload);
    if (!origin) return;
    if (origin->noteFrameTS) origin->noteFrameTS(h.TS);
    if (origin->screenSize) origin->screenSize(h.SW, h.SH);
  };
  try {
    switch (msg[0]) {
      case kKindFrame:
        if (auto f = parseHdr(msg)) {
          toSession(f->hdr, f->payload);
          decodeJPEG(f->hdr.W, f->hdr.H, f->payload);
        }
        break;
      case kKindFileChunk:
        if (hooks_.onFileChunk) hooks_.onFileChunk(msg);
        break;
      case kKindTile:
        if (auto f = parseHdr(msg)) {
          if (hooks_.onPicture) hooks_.onPicture(f->hdr, msg.size(), f->payload);
          // Tiles carry the grab's stamp too: without them a tile stream's
          // lag would stay at whatever its last whole frame measured.
          if (origin && origin->noteFrameTS) origin->noteFrameTS(f->hdr.TS);
          decodeTile(f->payload, f->hdr);
        }
        break;
      case kKindH264:
        if (auto f = parseHdr(msg)) {
          toSession(f->hdr, f->payload);
          decodeH264(f->payload, f->hdr, origin);
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    logf("视频帧处理异常（已丢弃该帧）: {}", e.what());
  }
}

void FrameDecoder::decodeJPEG(int w, int h, ByteView payload) {
  if (w < 1 || h < 1 || w > kMaxCanvasSide || h > kMaxCanvasSide) return;
  ImageSize sz;
  std::string err = jpegSize(payload, sz);
  if (!err.empty() || sz.width > kMaxCanvasSide || sz.height > kMaxCanvasSide) {
    if (err.empty()) err = "jpeg too large";
    // The counter is shared by the three failure paths of this method, so a broken stream logs its
    // first 20 failures and then goes quiet.
    if (jpegFailures_.fetch_add(1) < 20)
      logf("JPEG 解码失败 w={} h={} len={}: {}", w, h, payload.size(), err);
    return;
  }
  // A picture smaller than its header promises would leave part of the canvas unfilled; the throw
  // ends in handleFrame's catch, which logs it and drops the frame.
  if (sz.width < w || sz.height < h)
    throw std::runtime_error("JPEG " + std::to_string(sz.width) + "x" + std::to_string(sz.height) +
                             " smaller than header " + std::to_string(w) + "x" +
                             std::to_string(h));
  // Larger than promised: decode aside and take the top-left w×h.
  BgraImage aside;
  if (sz.width != w || sz.height != h) {
    err = decodeJpeg(payload, aside);
    if (!err.empty()) {
      if (jpegFailures_.fetch_add(1) < 20)
        logf("JPEG 解码失败 w={} h={} len={}: {}", w, h, payload.size(), err);
      return;
    }
  }
  {
    std::lock_guard lk(canvas_.mu);
    if (!canvas_.ensure(w, h)) {
      logf("画布创建失败 {}x{}", w, h);
      return;
    }
    // aside is empty only when sz equals w×h, so the decoded rows fit the canvas exactly.
    if (aside.pixels.empty()) {
      // The common case: straight into the canvas, no intermediate picture.
      err = decodeJpegInto(payload, sz, canvas_.pixels.data(), canvas_.stride());
    } else {
      for (int i = 0; i < h; ++i)
        std::copy_n(aside.pixels.data() + std::size_t(i) * aside.width * 4, std::size_t(w) * 4,
                    canvas_.pixels.data() + std::size_t(i) * canvas_.stride());
    }
    canvas_.touch();
  }
  if (!err.empty()) {
    if (jpegFailures_.fetch_add(1) < 20)
      logf("JPEG 解码失败 w={} h={} len={}: {}", w, h, payload.size(), err);
    return;
  }
  repaint();
  noteFrame();
}

void FrameDecoder::decodeTile(ByteView payload, const FrameHdr& hdr) {
  BgraImage pic;
  std::string err = hdr.PNG != 0 ? decodePng(payload, pic) : decodeJpeg(payload, pic);
  if (!err.empty()) return;
  int tw = pic.width, th = pic.height;
  if (hdr.TW > 0 && hdr.TH > 0 && pic.width >= hdr.TW && pic.height >= hdr.TH) {
    tw = hdr.TW;
    th = hdr.TH;
  }
  // Rows move towards the front in ascending order, so none is overwritten before it is read. With
  // 64 columns cut to 48, row 1 moves from byte 256 to 192 and overlaps its old place, hence
  // memmove.
  if (tw != pic.width) {
    // Keep only the used columns so rows are contiguous.
    for (int i = 1; i < th; ++i)
      std::memmove(pic.pixels.data() + std::size_t(i) * tw * 4,
                   pic.pixels.data() + std::size_t(i) * pic.width * 4, std::size_t(tw) * 4);
  }
  {
    std::lock_guard lk(canvas_.mu);
    // Tiles of an unchanged canvas size build on what is there; a new size starts black until
    // tiles cover it.
    if (!canvas_.ensure(hdr.CW, hdr.CH)) return;
    canvas_.blitRows(hdr.X, hdr.Y, tw, th, pic.pixels.data());
  }
  repaint();
  if (hdr.Last != 0) noteFrame();
}

std::shared_ptr<H264Dec> FrameDecoder::startH264(int w, int h) {
  std::shared_ptr<H264Dec> old, cur;
  {
    std::lock_guard lk(decMu_);
    if (dec_ && dec_->usable()) return dec_;
    old = std::move(dec_);
  }
  if (old) old->close();  // outside decMu_: joins the reader threads
  std::string err;
  // decMu_ is free during the slow process start, so two threads may both start a decoder; the
  // second check below keeps one.
  std::shared_ptr<H264Dec> fresh = H264Dec::start(hooks_.ffmpegPath(), w, h, canvas_, hooks_.repaint, err);
  if (!fresh) {
    logf("启动 H.264 解码器失败: {}", err);
    return nullptr;
  }
  // Declared outside the locked block so that a discarded decoder is destroyed, and its threads
  // joined, after decMu_ is released.
  std::shared_ptr<H264Dec> loser;
  {
    std::lock_guard lk(decMu_);
    if (dec_ && dec_->usable()) {
      loser = std::move(fresh);  // another thread won the race
    } else {
      loser = std::move(dec_);
      dec_ = std::move(fresh);
    }
    cur = dec_;
  }
  return cur;
}

void FrameDecoder::decodeH264(ByteView payload, const FrameHdr& hdr, const FrameOrigin* origin) {
  // The decoder's reader holds one whole frame: keep it within canvas bounds.
  if (hdr.W < 1 || hdr.H < 1 || payload.empty()) return;
  if (hdr.W > kMaxCanvasSide || hdr.H > kMaxCanvasSide) return;
  std::shared_ptr<H264Dec> d = startH264(hdr.W, hdr.H);
  if (!d) {
    // exchange comes last in the condition: without a usable origin the flag stays clear and a
    // later unit can still send the request.
    if (origin && origin->sendRaw && !jpegFallback_.exchange(true))
      origin->sendRaw(R"({"codec":"jpeg","t":"video.cap"})");
    return;
  }
  // Shared ownership: a concurrent stopH264 closes it but cannot free it
  // under us; writes to a closed decoder are dropped.
  if (d->waitingKey()) {
    // A fresh decoder has no earlier picture to build on, so units before the first keyframe are
    // dropped and each asks for one.
    if (hdr.Key == 0) {
      if (origin && origin->requestKey) origin->requestKey();
      return;
    }
    d->keySeen();
  }
  d->write(payload);
  noteFrame();
}

void FrameDecoder::onVideoMode(std::string_view codec) {
  if (codec == "jpeg") stopH264();
  repaint();
}

// The pointer leaves dec_ first, so h264Running reports false at once and the next H.264 unit can
// start a new decoder while the old one is still closing.
void FrameDecoder::stopH264() {
  std::shared_ptr<H264Dec> old;
  {
    std::lock_guard lk(decMu_);
    old = std::move(dec_);
  }
  if (old) old->close();
}

bool FrameDecoder::h264Running() {
  std::lock_guard lk(decMu_);
  return dec_ && dec_->usable();
}

}  // namespace omb::viewer
