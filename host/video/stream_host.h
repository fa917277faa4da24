#pragma once
// `StreamHost`: what the loops of one stream generation (JPEG, H.264, the
// statistics ticker, the bitrate loop) ask of the host that runs them. The
// agent makes one per generation; every answer is for that generation, so a
// loop never sees a newer generation's stop signal.
//
// Threads: called from the generation's tasks (stream loop, its H.264 sender,
// statistics, bitrate) concurrently; implementations are thread-safe and never
// block except in the waits named below. The host outlives the loops it runs.
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "host/video/stream_controls.h"
#include "host/video/video_flags.h"

namespace omb::video {

// How a wakeable sleep ended.
enum class Wake { stop, timeout, woken };

class StreamHost {
 public:
  virtual ~StreamHost() = default;

  // ---- time and settings
  virtual std::int64_t nowMs() = 0;
  virtual StreamControls controls() = 0;
  // "jpeg", "h264", … (empty is read as "jpeg").
  virtual std::string videoMode() = 0;
  virtual void setMode(const std::string& mode) = 0;
  // The session's bitrate limit in kbit/s; ≤ 0: none.
  virtual int maxKbps() = 0;
  // Flags shared with the dispatcher (full frame wanted, PNG, degraded, …).
  virtual VideoFlags& flags() = 0;

  // ---- the generation
  // The stop signal has not fired and this is still the current generation.
  virtual bool running() = 0;
  // A newer generation has started (for the loop's exit line).
  virtual bool superseded() = 0;
  // Starts a new generation (the statistics loop's fall-back to JPEG).
  virtual void startStream() = 0;

  // ---- waits; false (or Wake::stop) once the stop signal fired
  virtual bool sleep(int ms) = 0;
  // Like `sleep`, but ends early when viewer input wakes the capture.
  virtual Wake sleepOrWake(int ms) = 0;
  // Block while the desktop session is away / the viewer's window hidden.
  virtual bool waitSessionActive() = 0;
  virtual bool waitViewerVisible() = 0;
  // Block while no carrier could take a picture (the peer link still
  // connecting and relay mode not granted): what would be grabbed and encoded
  // now could only be refused.
  virtual bool waitMediaPath() = 0;
  virtual bool mediaPathOpen() = 0;

  // ---- desktop and viewer state
  virtual bool sessionActive() = 0;
  // Consecutive failed grabs; true when the desktop looks blocked.
  virtual bool noteCaptureBlocked(int consecutiveFailures) = 0;
  virtual void clearCaptureBlocked() = 0;
  // The viewer's last input stamp ("it"); < 1: none.
  virtual std::int64_t lastInputIt() = 0;
  virtual bool viewerPaused() = 0;   // "stream.pause"
  virtual bool sessionPaused() = 0;  // the desktop session is paused
  virtual bool keepDisconnected() = 0;

  // ---- transport
  // Offers one media message; true when a carrier took it. The bytes may be
  // reused once it returns.
  virtual bool sendVideoKey(ByteView msg, bool key) = 0;
  // Media bytes queued on the peer link (0 without one).
  virtual std::uint64_t videoBacklog() = 0;
  // Bytes the link may hold in flight right now.
  virtual std::uint64_t inflightBudgetNow() = 0;
  // A control message, already encoded.
  virtual void sendJSON(const std::string& json) = 0;
  // Media handed to a carrier / offered (sent or not), bytes since start.
  virtual std::int64_t bytesSent() = 0;
  virtual std::int64_t bytesOffered() = 0;
};

}  // namespace omb::video
