#pragma once
// The JPEG stream: each pass grabs the desktop, finds the 64 × 64 tiles that
// differ from what the viewer last received and sends them as tiles, or one
// whole frame when 45 % or more changed ("turbo": whole frames only).
//
// The agent runs `streamLoop(host, parts)` on the task "streamLoop" of each
// stream generation; the loop returns when `host.running()` answers false
// (stop signal fired or generation superseded) or a wait says stop. What it
// asks of the agent goes through the generation's `StreamHost`; the module
// parts it uses (capturer, bitrate controller, the H.264 loop) come in
// `JpegParts`, so it runs in tests with a fake capturer and a fake host.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/encoders.h"
#include "host/video/loop_shared.h"
#include "host/video/stream_controls.h"
#include "host/video/stream_host.h"
#include "host/video/tiles.h"
#include "host/video/video_flags.h"

namespace omb::video {

// Optional cost counters for benchmarks, in microseconds of steady time.
struct PassTimings {
  std::int64_t passes = 0, grabUs = 0, detectUs = 0, tileUs = 0, frameUs = 0;
  std::int64_t tiles = 0, frames = 0;
};

// The H.264 loop as the JPEG loop hands over to it (host/h264 has it).
class H264Loop {
 public:
  virtual ~H264Loop() = default;
  // An encoder program is available.
  virtual bool ready() = 0;
  // Runs that loop for the generation; true when it fell back to JPEG (the
  // JPEG loop then continues with a whole frame).
  virtual bool run(StreamHost& host) = 0;
};

// The module parts the JPEG loop works with; they outlive the loop.
struct JpegParts {
  Capturer* cap = nullptr;  // none: the loop returns at once
  Abr* abr = nullptr;       // none: one of the loop's own
  // "h264" mode hands over to it when it is ready; none: JPEG.
  H264Loop* h264 = nullptr;
  PassTimings* timings = nullptr;  // cost counters, filled when set
};

// Runs until stopped; see above.
void streamLoop(StreamHost& host, const JpegParts& parts);

// The JPEG loop's state across passes and its encoder buffers. One per
// `streamLoop` run, used by that run's thread only.
class JpegStreamer {
 public:
  // `parts.cap` and `parts.abr` must be set.
  JpegStreamer(StreamHost& host, const JpegParts& parts);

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
  bool pace(std::int64_t t0, const StreamControls& c);
  bool send(std::uint8_t kind, const std::string& header, ByteView payload, bool key);
  std::optional<Point> cursor() { return parts_.cap->CursorPosRelative(); }
  void copyRect(const Frame& f, const dirtyRect& r);

  // The frame holds the pixels seen last pass, and `prev_` equals them.
  bool sawUnchanged(const Frame& f) const { return inSync_ && f.serial != 0 && f.serial == seenSerial_; }

  void releaseFrame() {
    if (lease_.owns_lock()) lease_.unlock();
  }

  StreamHost& host_;
  JpegParts parts_;
  Capturer& cap_;
  Abr& abr_;
  VideoFlags& fl_;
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
  InputPacer input_;
  GrabFailures fails_{{.retrySuffix = "，稍后重试", .noFrameSuffix = "，等待会话恢复"}};
  std::optional<Point> lastCursor_;
  bool haveLastCursor_ = false;
  std::int64_t turboLogAt_ = 0, turboFrames0_ = 0, turboBytes0_ = 0;
  std::int64_t bytesOffered_ = 0;

  // Encoder buffers, reused from frame to frame.
  JpegEncoder jpeg_;
  std::vector<std::uint8_t> cropBuf_, pngBuf_, rgbBuf_, outBuf_;
};

}  // namespace omb::video
