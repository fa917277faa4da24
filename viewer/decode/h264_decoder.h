#pragma once
// The H.264 decoder: an FFmpeg child fed Annex B access units on stdin that
// writes one raw BGRA frame per picture on stdout.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/process.h"

namespace omb::viewer {

struct Canvas;

// The newest 2048 bytes of a process's standard error.
class ErrRing {
 public:
  static constexpr std::size_t kCap = 2048;
  void write(ByteView b);
  std::string str() const;  // white space trimmed

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// First hit: "ffmpeg" ("ffmpeg.exe" on Windows) beside the executable, then in its
// "bin" folder, then through PATH, then in the data folder's "bin".
std::string ffmpegPath();

// The exact FFmpeg argument list (without the program) for a w×h output.
std::vector<std::string> h264DecoderArgs(int w, int h);

// One access unit as written to the decoder: its leading delimiter, if any,
// moved to its end.
Bytes delimitUnit(ByteView unit);

class H264Dec {
 public:
  // Starts the process and its reader threads; null with `err` on failure.
  // `repaint` is called (from the reader thread) after each frame.
  static std::unique_ptr<H264Dec> start(const std::string& ffmpeg, int w, int h, Canvas& canvas,
                                        std::function<void()> repaint, std::string& err);
  ~H264Dec();  // close()
  H264Dec(const H264Dec&) = delete;
  H264Dec& operator=(const H264Dec&) = delete;

  // Dropped when closed or broken; a failed write marks it broken.
  void write(ByteView unit);
  // Once: stop the process and join the reader threads. Not from `repaint`.
  void close();

  bool usable() const { return !broken_ && !closed_ && !ended_; }
  bool waitingKey() const { return waitKey_; }
  void keySeen() { waitKey_ = false; }
  int width() const { return w_; }
  int height() const { return h_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  const ErrRing& errors() const { return errRing_; }

 private:
  H264Dec() = default;
  void readLoop();

  std::unique_ptr<Process> proc_;
  Canvas* canvas_ = nullptr;
  std::function<void()> repaint_;
  int w_ = 0, h_ = 0;
  std::mutex mu_;  // close() against itself
  std::atomic<bool> broken_{false}, closed_{false}, ended_{false}, waitKey_{true};
  ErrRing errRing_;
  std::promise<void> errDonePromise_;  // stderr fully read
  std::future<void> errDone_;
  std::thread outThread_, errThread_;
};

}  // namespace omb::viewer
