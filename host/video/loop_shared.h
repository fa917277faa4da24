#pragma once
// What the JPEG and H.264 loops do alike around a grab: the back-off after
// failed grabs (with the one-time notice that a disconnected desktop gives no
// picture), the rest of a frame period, and control messages as text.
#include <cstdint>
#include <string_view>

#include "common/message.h"
#include "host/video/stream_host.h"

namespace omb::video {

// The log wording of one loop; the JPEG loop says what it does next.
struct GrabFailureWording {
  const char* retrySuffix = "";     // after "采集失败（第 n 次）"
  const char* noFrameSuffix = "";   // after "…（<copy> 连续失败 n 次）"
};

// Consecutive failed grabs of one loop run.
class GrabFailures {
 public:
  explicit GrabFailures(GrabFailureWording w = {}) : w_(w) {}
  // One more failure: stamps it, logs every 30th, tells the viewer once when
  // a degraded desktop gives no picture, then waits 60 ms (500 ms when the
  // desktop looks blocked, 2 s when degraded). False when the wait was
  // ended by the stop signal.
  // `copyName` names the platform's screen copy in the log line.
  bool failed(StreamHost& host, std::string_view copyName);
  // A good grab: the count and the blocked / no-picture states clear.
  void succeeded(StreamHost& host);

 private:
  GrabFailureWording w_;
  int n_ = 0;
};

// Milliseconds left of a frame period at `fps` that began at `t0`; 0 when spent.
int periodLeft(StreamHost& host, std::int64_t t0, int fps);

// How viewer input moves a loop's next look at the screen. Input brings the
// next grab forward (the injection has already run when the wake comes), but
// the program under the pointer repaints a few milliseconds later: the grab
// gives it 3 ms (a grab at once nearly always came too early, and the look
// after it cost 12 ms), and one more look follows soon after it instead of a
// whole period later for a slower program. Looks started by input keep a
// minimum distance, so a drag's stream of moves cannot run the loop faster
// than a display refreshes.
class InputPacer {
 public:
  static constexpr int kLookAgainMs = 12;  // after an input-started grab
  static constexpr int kMinGapMs = 16;     // input-started grab after the last one
  static constexpr int kSettleMs = 3;      // input-started grab after the wake

  // The grab of the pass now ending started at `lookAt`; waits at most
  // `rest` ms (shortened for the look after an input-started grab), waking on
  // input, and then keeps the minimum distance from `lookAt`.
  Wake wait(StreamHost& host, std::int64_t lookAt, int rest);

  // The pass after this wait answers input: the input-started grab or the
  // look after it. Someone is waiting for its picture.
  bool answersInput() const { return answersInput_; }

 private:
  bool lookAgain_ = false;
  bool answersInput_ = false;
};

// A control message to the viewer (dropped when it cannot be encoded).
void sendJSON(StreamHost& host, const Json& m);

}  // namespace omb::video
