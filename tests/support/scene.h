#pragma once
// A desktop scene script (../shared/bench/scenes.sh) playing on an X display
// in its own process group, stopped with the object.
#include <sys/types.h>

#include <string>

namespace omb::test {

class Scene {
 public:
  // Starts `script display name` and waits up to 60 s for it to say "ready".
  Scene(const std::string& script, const std::string& display, const std::string& name);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace omb::test
