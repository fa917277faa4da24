/*
 * Reads the decoders' canvas under its own mutex, so pixels and dimensions belong together; the
 * callback runs with that lock held and should stay brief.
 */
#include "viewer/ui/canvas_picture.h"

#include "viewer/decode/canvas.h"

namespace omb::viewer {

void CanvasPicture::withPicture(const std::function<void(const std::uint8_t*, int, int)>& fn) const {
  std::lock_guard lk(canvas_.mu);
  if (canvas_.hasPicture()) fn(canvas_.pixels.data(), canvas_.width, canvas_.height);
}

void CanvasPicture::size(int& w, int& h) const {
  std::lock_guard lk(canvas_.mu);
  w = canvas_.hasPicture() ? canvas_.width : 0;
  h = canvas_.hasPicture() ? canvas_.height : 0;
}

}  // namespace omb::viewer
