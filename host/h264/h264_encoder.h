#pragma once
// `h264Encoder`: an FFmpeg child that turns raw BGRA screen frames written to
// its standard input into H.264 access units read from its standard output.
//
// Threads: one caller writes frames (the H.264 loop); `readLoop` pumps the
// output into `aus` on a task of its own (with a reader task under it); a
// third task copies the error output into `logs`. The sender task reads `aus`.
// `Close` may run on any task except those three, once; the destructor closes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/process.h"
#include "common/bounded_queue.h"
#include "host/h264/log_ring.h"
#include "common/clock.h"

namespace omb::h264 {

struct h264AU {
  Bytes data;          // Annex B, starting with its delimiter
  bool key = false;
  std::int64_t ts = 0;     // Unix ms when taken from the output
  std::int64_t feed = 0;   // Unix ms its source frame was written (= ready when unknown)
  std::int64_t ready = 0;  // Unix ms when taken from the output
};

// What one encoder process is started with.
struct EncoderArgs {
  int sw = 0, sh = 0;  // raw input size
  int dw = 0, dh = 0;  // encoded size
  int fps = 20, crf = 24, kbps = 3000;
  std::string encoder = "libx264";  // or "h264_nvenc", "h264_qsv", "h264_amf"
  bool baseline = false;            // ZP_PROFILE=baseline
};

// The encoder to run: the hardware one unless none was found or software is forced.
std::string chooseEncoder(const std::string& hwEncoder, bool swOnly);
// ZP_PROFILE equals "baseline" ignoring case.
bool baselineFromEnv();
// The VBV size in kbit for a peak rate: min(kbps, max(80, kbps × 5 / fps)).
int vbvKbit(int kbps, int fps);
// FFmpeg's argument list (without the program) for these settings.
std::vector<std::string> h264EncoderArgs(const EncoderArgs& a);

class h264Encoder;
struct NewEncoderResult {
  std::shared_ptr<h264Encoder> enc;  // null on error
  std::string error;
};

// Starts FFmpeg at `ffmpeg` (empty: "未找到 " and the executable's name) with
// `h264EncoderArgs`.
NewEncoderResult newH264Encoder(const std::string& ffmpeg, const EncoderArgs& a,
                                Clock& clock = systemClock());

class h264Encoder {
 public:
  static constexpr std::size_t kFeedCap = 16;
  static constexpr std::size_t kAUCap = 4;

  // An encoder without a process: frames go to `onWrite` (when set), units are
  // put in with `push`. For tests and fakes.
  h264Encoder(int sw, int sh, int dw, int dh, Clock& clock = systemClock());
  ~h264Encoder();
  h264Encoder(const h264Encoder&) = delete;
  h264Encoder& operator=(const h264Encoder&) = delete;

  // Blocks until the whole frame (sw × sh × 4 bytes) is in the pipe.
  // An error text on failure; "编码器已关闭" once closing has begun.
  std::optional<std::string> WriteFrame(ByteView frame);
  // Closes input, gives the process 400 ms to end, then kills it; ends
  // `aus`. Runs once.
  void Close();
  // One unit from the output (called by `readLoop`; public for tests).
  void push(Bytes unit);

  BoundedQueue<h264AU> aus{kAUCap};
  std::atomic<std::int32_t> dropped{0};
  std::atomic<std::int64_t> produced{0};  // units taken from the output
  logRing logs;
  const int sw, sh, dw, dh;

  int pid() const { return proc_ ? proc_->pid() : -1; }
  bool closed() const { return closed_.load(); }
  std::size_t feedQueued() const;
  // Without a process: where frames go; a returned text fails the write.
  std::function<std::optional<std::string>(ByteView)> onWrite;

 private:
  friend NewEncoderResult newH264Encoder(const std::string& ffmpeg, const EncoderArgs& a, Clock& clock);
  void readLoop();

  Clock* clock_;
  std::unique_ptr<Process> proc_;
  std::atomic<bool> closed_{false};
  std::once_flag stopOnce_;
  std::mutex writeMu_;  // held for a whole frame write
  mutable std::mutex feedMu_;
  std::deque<std::int64_t> feedQ_;
  std::thread readThread_, errThread_;
};

}  // namespace omb::h264
