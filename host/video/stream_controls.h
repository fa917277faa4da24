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
