#pragma once
// The H.264 stream: grabs the desktop at an adaptive pace, feeds the frames
// to an FFmpeg encoder, rebuilds it when size, rate or quality change or a
// key frame is wanted, and sends each access unit as a kind-4 media message
// from a sender task. Falls back to JPEG when the encoder cannot start or
// keeps failing.
//
// The agent fills an `H264Context` and hands `streamLoopH264(ctx)` to the
// JPEG loop's hand-over hook (`attachH264`); the loop runs on that loop's task
// and starts one sender task of its own, which has ended when it returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/h264/h264_encoder.h"
#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/clock.h"
#include "host/video/stream_controls.h"
#include "host/video/stream_loop.h"
#include "host/video/video_flags.h"

namespace omb::h264 {

// State shared with the rest of the host; the agent owns one for the
// process. Every member is atomic.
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

enum class Wake { stop, timeout, woken };

// Everything the loop needs from the agent. Empty hooks are harmless.
struct H264Context {
  video::Capturer* cap = nullptr;   // none: 1920 × 1080 assumed, nothing grabbed
  video::VideoFlags* flags = nullptr;
  video::Abr* abr = nullptr;
  H264State* state = nullptr;
  FFmpegLocator* locator = nullptr;  // null: the process-wide one
  video::NowFn now = video::systemNowMs;

  std::function<video::StreamControls()> getCtrl;
  std::function<std::string()> videoMode;
  std::function<void(const std::string& mode)> setMode;
  // Stop signal not fired and the session still streaming. Empty: true.
  std::function<bool()> running;
  // This loop is no longer the current stream (for the exit line).
  std::function<bool()> superseded;
  std::function<bool()> sessionActive;
  std::function<bool()> waitSessionActive;
  std::function<bool()> waitViewerVisible;
  // Sleeps up to ms; false when the stop signal fired.
  std::function<bool(int ms)> sleep;
  // Sleeps up to ms, returning early when viewer input wakes the capture.
  // Empty: `sleep`.
  std::function<Wake(int ms)> sleepOrWake;
  // Offers one media message; true when a carrier took it.
  std::function<bool(ByteView msg, bool key)> sendVideoKey;
  std::function<void(const std::string& json)> sendJSON;
  std::function<std::uint64_t()> videoBacklog;
  // Bytes the link may hold in flight right now. Empty: no limit.
  std::function<std::uint64_t()> inflightBudgetNow;
  std::function<bool()> fileBusy;
  std::function<std::int64_t()> fileBusyAt;
  std::function<int()> maxKbps;             // perm.MaxKbps; ≤ 0: no cap
  std::function<std::int64_t()> lastInputIt;  // viewer's last input stamp; < 1: none
  std::function<bool(int n)> noteCaptureBlocked;
  std::function<void()> clearCaptureBlocked;
  std::function<std::optional<video::Point>()> cursorPos;
  // Told of every unit the sender handled, with the time it did (statistics, benchmarks).
  std::function<void(const h264AU& au, std::int64_t sentAt)> noteUnit;
  // Starts an encoder. Empty: FFmpeg from the locator.
  std::function<NewEncoderResult(const EncoderArgs&)> newEncoder;
};

struct H264Params {
  bool software = true;
  int W = 0, H = 0;    // desktop
  int dw = 0, dh = 0;  // encoded, even
  int fps = 20, pace = 20, crf = 24, kbps = 600;
};

H264Params h264Params(H264Context& ctx);
int anchorKbps(H264Context& ctx, int dw, int dh, int fps, double bpp);
int paceFPS(H264Context& ctx, const video::StreamControls& c);
void adaptPace(H264Context& ctx, const video::StreamControls& c);
// The ABR target in kbit/s, capped by the session's limit (for the send budget).
int abrBitrateKbps(H264Context& ctx);
// One unit as a kind-4 media message, with the broken-chain rule.
void sendVideoAU(H264Context& ctx, ByteView data, bool key, std::int64_t ts, std::int64_t feed, std::int64_t ready);
// Sampled hash of a frame (every 16th byte), to spot unchanged pictures.
std::uint64_t frameHash(ByteView frame);

// Runs until stopped; true when it fell back to JPEG (the JPEG loop then
// continues with a whole frame).
bool streamLoopH264(H264Context& ctx);

// Wires the hand-over hooks of the JPEG loop to this loop. `ctx` must outlive
// the stream.
void attachH264(video::StreamContext& s, H264Context& ctx);

}  // namespace omb::h264
