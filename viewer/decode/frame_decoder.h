#pragma once
// Turns media messages into the canvas: whole JPEG frames, JPEG/PNG tiles
// and H.264 access units (through an FFmpeg child).
//
// Threads: handleFrame runs on whichever thread delivered the message (the
// session's WebSocket reader, data-channel threads) and may run on several at
// once. The H.264 reader writes the canvas from its own thread. Hooks are
// called from these threads and must not block (post to the window thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "viewer/decode/frame_header.h"

namespace omb::viewer {

struct Canvas;
class H264Dec;

// What the session that delivered a message offers back. Any member may be
// empty.
struct FrameOrigin {
  std::function<void(std::int64_t ts)> noteFrameTS{};
  std::function<void(int w, int h)> screenSize{};  // each > 0 replaces
  std::function<void()> requestKey{};              // throttled by the session
  std::function<void(std::string text)> sendRaw{};  // control path
};

struct DecoderHooks {
  std::function<void()> repaint{};                 // posts a repaint request
  std::function<void(ByteView msg)> onFileChunk{};  // kind 2, the whole message
  // Where FFmpeg lives; empty result: none. Defaults to ffmpegPath().
  std::function<std::string()> ffmpegPath{};
  // Each picture message's header (frame, tile, H.264 unit) and size as it
  // arrives, before decoding: lets a benchmark split a delay into its stages
  // and the bytes into framing and picture.
  std::function<void(const FrameHdr& hdr, std::size_t msgBytes, ByteView payload)> onPicture{};
};

class FrameDecoder {
 public:
  FrameDecoder(Canvas& canvas, DecoderHooks hooks);
  ~FrameDecoder();  // stops the H.264 decoder
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Every complete binary message; `origin` is null when no session exists.
  void handleFrame(ByteView msg, const FrameOrigin* origin);

  void decodeJPEG(int w, int h, ByteView payload);
  void decodeTile(ByteView payload, const FrameHdr& hdr);
  void decodeH264(ByteView payload, const FrameHdr& hdr, const FrameOrigin* origin);

  // From the host's "video.mode": "jpeg" stops the H.264 decoder.
  void onVideoMode(std::string_view codec);
  void stopH264();

  // Pictures shown so far (frames, completed tile passes, H.264 units).
  std::uint64_t frames() const { return frames_.load(); }
  // The one-time request for JPEG has been sent.
  bool jpegFallback() const { return jpegFallback_.load(); }
  bool h264Running();

 private:
  void noteFrame() { frames_.fetch_add(1); }
  void repaint() {
    if (hooks_.repaint) hooks_.repaint();
  }
  std::shared_ptr<H264Dec> startH264(int w, int h);

  Canvas& canvas_;
  DecoderHooks hooks_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> jpegFallback_{false};
  std::atomic<int> jpegFailures_{0};
  std::mutex decMu_;  // the current decoder
  std::shared_ptr<H264Dec> dec_;
};

// Writes the canvas as an RGBA PNG (alpha 255). Empty on success, else the
// error text ("暂无画面" when there is no picture yet).
std::string snapshot(Canvas& canvas, const std::string& path);

}  // namespace omb::viewer
