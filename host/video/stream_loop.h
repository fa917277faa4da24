#pragma once
// The JPEG stream: each pass grabs the desktop, finds the 64 × 64 tiles that
// differ from what the viewer last received and sends them as tiles, or one
// whole frame when 45 % or more changed ("turbo": whole frames only).
//
// The agent fills a `StreamContext` and runs `streamLoop(ctx)` on the task
// "streamLoop" of each stream generation; the loop returns when `running`
// answers false (stop signal fired or generation superseded) or a wait says
// stop. Everything the loop needs from the agent goes through the context,
// so it runs in tests with a fake capturer and a fake sender.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/encoders.h"
#include "host/video/stream_controls.h"
#include "host/video/tiles.h"
#include "host/video/video_flags.h"

namespace omb::video {

// Optional cost counters for benchmarks, in microseconds of steady time.
struct PassTimings {
  std::int64_t passes = 0, grabUs = 0, detectUs = 0, tileUs = 0, frameUs = 0;
  std::int64_t tiles = 0, frames = 0;
};

struct StreamContext {
  Capturer* cap = nullptr;  // none: the loop returns at once
  VideoFlags* flags = nullptr;
  Abr* abr = nullptr;
  NowFn now = systemNowMs;

  std::function<StreamControls()> getCtrl;
  std::function<std::string()> videoMode;    // empty: "jpeg"
  // Stop signal not fired and this generation still current.
  std::function<bool()> running;
  // May block while the desktop session is away / the viewer window hidden;
  // false ends the loop. Empty: always true.
  std::function<bool()> waitSessionActive;
  std::function<bool()> waitViewerVisible;
  // Sleeps up to ms; false when the stop signal fired.
  std::function<bool(int ms)> sleep;
  // Like `sleep`, but returns early (true) when viewer input wakes the
  // capture (turbo pacing). Empty: `sleep`.
  std::function<bool(int ms)> sleepOrWake;
  // Offers one media message; true when a carrier took it. The bytes are
  // reused after it returns.
  std::function<bool(ByteView msg, bool key)> sendVideoKey;
  std::function<void(const std::string& json)> sendJSON;
  std::function<std::uint64_t()> videoBacklog;
  // Consecutive failed grabs → whether the desktop looks blocked.
  std::function<bool(int n)> noteCaptureBlocked;
  std::function<void()> clearCaptureBlocked;
  // Cursor relative to the desktop; empty: the capturer's.
  std::function<std::optional<Point>()> cursorPos;

  // Hand-over to the H.264 loop. `h264Ready`: an encoder program is
  // available. `streamLoopH264` runs that loop and answers true when it fell
  // back to JPEG (the JPEG loop then continues). Until that loop exists both
  // stay empty and "h264" mode streams JPEG.
  std::function<bool()> h264Ready;
  std::function<bool()> streamLoopH264;

  PassTimings* timings = nullptr;  // filled when set
};

// Runs until stopped; see above.
void streamLoop(StreamContext& ctx);

// The JPEG loop's state across passes and its encoder buffers. One per
// `streamLoop` run, used by that run's thread only.
class JpegStreamer {
 public:
  explicit JpegStreamer(StreamContext& ctx);

  // One pass; false when a wait was ended by the stop signal.
  bool pass();

  bool sendFullFrame(const std::uint8_t* pixels, int w, int h, int q, int scale, std::int64_t ts);
  bool sendTile(const std::uint8_t* pixels, int w, int h, int x0, int y0, int x1, int y1, int q, int scale,
                std::int64_t ts, bool last);

  // Bytes offered to the transport by this run (for the turbo line).
  std::int64_t bytesOffered() const { return bytesOffered_; }

 private:
  bool tilePass(const Frame& f, const StreamControls& c, int q, int s, std::int64_t t0, std::int64_t ts);
  bool turboPass(const Frame& f, const StreamControls& c, std::int64_t t0, std::int64_t ts);
  bool failedGrab();
  bool pace(std::int64_t t0, const StreamControls& c, bool wakeable);
  bool send(std::uint8_t kind, const std::string& header, ByteView payload, bool key);
  std::optional<Point> cursor();
  void copyRect(const Frame& f, const dirtyRect& r);

  // The frame holds the pixels seen last pass, and `prev_` equals them.
  bool sawUnchanged(const Frame& f) const { return inSync_ && f.serial != 0 && f.serial == seenSerial_; }

  void releaseFrame() {
    if (lease_.owns_lock()) lease_.unlock();
  }

  StreamContext& ctx_;
  std::unique_lock<std::mutex> lease_;  // the grabbed frame is ours while held
  // Loop-local state.
  int annW_ = -1, annH_ = -1;
  std::vector<std::uint8_t> prev_;      // what the viewer is assumed to have
  std::vector<std::uint8_t> rowChanged_;
  std::vector<std::uint8_t> dirty_;
  std::vector<dirtyRect> rects_;
  int cols_ = 0, rows_ = 0, prevH_ = -1;
  bool valid_ = false;
  // `prev_` is known to equal the pixels of the grab numbered `seenSerial_`;
  // false when unknown.
  std::uint64_t seenSerial_ = 0;
  bool inSync_ = false;
  int prevScale_ = -1;
  std::int64_t lastSent_ = 0;
  int skips_ = 0;
  int failN_ = 0;
  std::optional<Point> lastCursor_;
  bool haveLastCursor_ = false;
  std::int64_t turboLogAt_ = 0, turboFrames0_ = 0, turboBytes0_ = 0;
  std::int64_t bytesOffered_ = 0;

  // Encoder buffers, reused from frame to frame.
  JpegEncoder jpeg_;
  std::vector<std::uint8_t> cropBuf_, pngBuf_, rgbBuf_, outBuf_;
};

}  // namespace omb::video
