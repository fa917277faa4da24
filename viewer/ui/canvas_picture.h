#pragma once
// The decoders' canvas as the window's picture.
#include "viewer/ui/ports.h"

namespace omb::viewer {

struct Canvas;

class CanvasPicture : public PictureSource {
 public:
  explicit CanvasPicture(Canvas& canvas) : canvas_(canvas) {}
  void withPicture(const std::function<void(const std::uint8_t* bgra, int w, int h)>& fn) const override;
  void size(int& w, int& h) const override;

 private:
  Canvas& canvas_;
};

}  // namespace omb::viewer
