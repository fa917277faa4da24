#pragma once
// The H.264 stream: grabs the desktop at an adaptive pace, feeds the frames
// to an FFmpeg encoder, rebuilds it when size, rate or quality change or a
// key frame is wanted, and sends each access unit as a kind-4 media message
// from a sender task. Falls back to JPEG when the encoder cannot start or
// keeps failing.
//
// `H264Stream` is the JPEG loop's hand-over to this loop (`video::H264Loop`):
// the JPEG loop runs it on its own task when the mode is "h264"; it starts one
// sender task of its own, which has ended when it returns. What the loop asks
// of the agent goes through the generation's `video::StreamHost`; the module
// parts it uses come in `H264Parts`.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/clock.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/h264/h264_encoder.h"
#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/stat_loop.h"
#include "host/video/stream_controls.h"
#include "host/video/stream_host.h"
#include "host/video/stream_loop.h"
#include "host/video/video_flags.h"

namespace omb::h264 {

// State shared with the rest of the host; the picture module owns one for
// the process. Every member is atomic.
struct H264State {
  std::atomic<bool> needIdr{false};            // a key frame is wanted
  std::atomic<std::int64_t> lastIdrTry{0};     // last rebuild for a key frame
  std::atomic<std::int64_t> lastIdrAt{0};      // last key unit sent
  std::atomic<std::int64_t> refreshReq{0};     // key-frame requests since the last statistics line
  std::atomic<std::int64_t> auSeq{0};          // last unit's sequence number, per encoder
  std::atomic<int> encW{0}, encH{0};           // the running encoder's picture size
  std::atomic<int> encPace{0};                 // sending rate chosen by adaptPace; 0: not set
  std::atomic<std::int64_t> paceAt{0};         // last adaptPace evaluation
  std::atomic<std::int64_t> paceLogAt{0};      // last pace line
  std::atomic<std::int64_t> encBPP{0};         // bits per pixel per frame × 1000
  std::atomic<std::int64_t> paceCalm{0}, paceHot{0};  // backlog thresholds, bytes
  std::atomic<std::int64_t> avgAUBytes{0};     // moving mean of sent message sizes
  std::atomic<std::int64_t> lastKeyKB{0};      // last key message, KiB
  std::atomic<std::int64_t> dropAt{0};         // last message the transport refused
  std::atomic<bool> chainBroken{false};        // a predicted unit was refused
  std::atomic<std::int64_t> chainBrokenAt{0};
  std::atomic<std::int64_t> lastGrabAt{0};

  // The "refresh" message: ask for a key frame.
  void requestKey() {
    needIdr = true;
    refreshReq.fetch_add(1);
  }
  // The controls' frame rate changed: forget the adapted pace.
  void resetPace() {
    encPace = 0;
    paceAt = 0;
  }
};

// Starts encoders (tests and benchmarks start process-less ones).
class EncoderFactory {
 public:
  virtual ~EncoderFactory() = default;
  virtual NewEncoderResult start(const EncoderArgs& a) = 0;
};

// Told of every unit the sender handled, with the time it did (statistics,
// benchmarks). Called on the sender task.
class UnitObserver {
 public:
  virtual ~UnitObserver() = default;
  virtual void noteUnit(const h264AU& au, std::int64_t sentAt) = 0;
};

// File transfers, which the picture makes room for (host/files has them).
class TransferActivity {
 public:
  virtual ~TransferActivity() = default;
  // Transfers running now, and when the last one started (Unix ms).
  virtual bool busy() = 0;
  virtual std::int64_t busyAt() = 0;
};

// The module parts the H.264 loop works with; they outlive the loop.
struct H264Parts {
  H264State& state;
  FFmpegLocator& locator;
  video::Capturer* cap = nullptr;  // none: 1920 × 1080 assumed, nothing grabbed
  video::Abr* abr = nullptr;       // none: the controls as they are
  TransferActivity* files = nullptr;  // a running transfer pauses the picture
  EncoderFactory* encoders = nullptr;  // none: FFmpeg from the locator
  UnitObserver* units = nullptr;
  Clock* clock = nullptr;  // the encoder's; none: the system clock
};

struct H264Params {
  bool software = true;
  int W = 0, H = 0;    // desktop
  int dw = 0, dh = 0;  // encoded, even
  int fps = 20, pace = 20, crf = 24, kbps = 600;
};

H264Params h264Params(video::StreamHost& host, const H264Parts& parts);
int anchorKbps(video::StreamHost& host, const H264Parts& parts, int dw, int dh, int fps, double bpp);
int paceFPS(video::StreamHost& host, const H264Parts& parts, const video::StreamControls& c);
void adaptPace(video::StreamHost& host, const H264Parts& parts, const video::StreamControls& c);
// The ABR target in kbit/s, capped by the session's limit `maxKbps` (≤ 0:
// none), for the send budget.
int abrBitrateKbps(video::Abr* abr, int maxKbps);
// One unit as a kind-4 media message, with the broken-chain rule.
void sendVideoAU(video::StreamHost& host, const H264Parts& parts, ByteView data, bool key, std::int64_t ts);
// Sampled hash of a frame (every 16th byte), to spot unchanged pictures.
std::uint64_t frameHash(ByteView frame);

// Runs until stopped; true when it fell back to JPEG (the JPEG loop then
// continues with a whole frame).
bool streamLoopH264(video::StreamHost& host, const H264Parts& parts);

// The H.264 path as the JPEG loop and the statistics line see it.
class H264Stream final : public video::H264Loop, public video::EncoderStats {
 public:
  explicit H264Stream(const H264Parts& parts) : parts_(parts) {}

  bool ready() override { return !parts_.locator.ffmpegPath().empty(); }
  bool run(video::StreamHost& host) override { return streamLoopH264(host, parts_); }

  std::int64_t meanUnitBytes() override { return parts_.state.avgAUBytes.load(); }
  std::string hwEncoder() override { return parts_.locator.hwEncoder(); }
  std::pair<int, int> encodedSize() override { return {parts_.state.encW.load(), parts_.state.encH.load()}; }

 private:
  H264Parts parts_;
};

}  // namespace omb::h264
