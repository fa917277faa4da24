#pragma once
// A private Xvfb for tests that need a real X display.
#include <string>
#include <sys/types.h>

namespace omb::test {

class Xvfb {
 public:
  // Starts Xvfb on a free display chosen by the server itself.
  explicit Xvfb(int width = 1280, int height = 720, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", or empty when it failed to start; `error()` says why.
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace omb::test
