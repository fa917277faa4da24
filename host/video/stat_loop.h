#pragma once
// Once a second beside every stream: the "stat" message for the viewer's
// status bar, the transport rate figures the send budget uses, and the
// fallback to JPEG when H.264 has produced nothing for 10 s.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/video/abr.h"
#include "host/video/capturer.h"
#include "host/video/stream_controls.h"
#include "host/video/video_flags.h"

namespace omb::video {

struct StatContext {
  Capturer* cap = nullptr;
  VideoFlags* flags = nullptr;
  Abr* abr = nullptr;
  NowFn now = systemNowMs;
  std::function<bool(int ms)> wait;  // the 1 s ticker; false when the stop signal fired
  std::function<void()> healStuckMouseButton;
  std::function<StreamControls()> getCtrl;
  std::function<std::string()> videoMode;
  std::function<std::int64_t()> bytesSent;   // handed to a carrier
  std::function<std::int64_t()> vidBytes;    // offered, sent or not
  std::function<std::uint64_t()> videoBacklog;
  std::function<std::int64_t()> avgAUBytes;
  std::function<std::string()> hwEncoder;   // "h264_nvenc", "h264_qsv", "h264_amf" or other
  std::function<std::pair<int, int>()> encSize;  // H.264 picture size
  std::function<bool()> paused;        // the viewer paused the stream
  std::function<bool()> sessPaused;    // the desktop session is paused
  std::function<bool()> sessionActive;
  std::function<bool()> keepDiscon;
  std::function<void(const std::string&)> sendJSON;
  // The no-frame fallback: switch the mode to "jpeg" and restart the stream.
  std::function<void(const std::string&)> setMode;
  std::function<void()> startStream;
};

// State carried from one tick to the next.
class StatTicker {
 public:
  explicit StatTicker(StatContext& ctx) : ctx_(ctx) {}
  // One tick; false when the loop must end (the stream was restarted).
  bool tick();

 private:
  StatContext& ctx_;
  bool first_ = true;
  std::int64_t frames_ = 0, bytes_ = 0, vid_ = 0, at_ = 0;
};

void statLoop(StatContext& ctx);

}  // namespace omb::video
