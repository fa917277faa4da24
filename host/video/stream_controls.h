#pragma once
// The viewer's stream controls as the agent holds them after clamping.
#include <string>

namespace omb::video {

struct StreamControls {
  int fps = 20;
  int scale = 100;    // percent
  int quality = 70;   // 1..100
  std::string pref = "smooth";
};

}  // namespace omb::video

namespace omb::video {

// The viewer's controls now, for work outside a stream generation (the
// bitrate controller's resets). Thread-safe.
class ControlsSource {
 public:
  virtual ~ControlsSource() = default;
  virtual StreamControls controls() = 0;
};

}  // namespace omb::video
