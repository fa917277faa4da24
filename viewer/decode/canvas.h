#pragma once
// The decoded remote picture: one BGRA buffer that decoders write and the
// window stretches into its video area.
//
// Threads: decoders (network and H.264 reader threads) and the painter (the
// window thread) share it. Hold `mu` for every read or write of the fields;
// `generation` alone may be read without it to skip repaints of an
// unchanged picture.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace omb::viewer {

inline constexpr int kMaxCanvasSide = 8192;

struct Canvas {
  std::mutex mu;
  int width = 0;                     // 0 until the first picture
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width*height*4, top row first, B G R A
  // Bumped (under mu) whenever size or pixels change.
  std::atomic<std::uint64_t> generation{0};

  Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Caller holds mu. Sizes outside 1..8192 fail. The same size keeps the
  // pixels; a new size starts all black (zero bytes). When memory runs out
  // the canvas is left empty and false returned.
  bool ensure(int w, int h);

  // Caller holds mu. Copies w*h BGRA pixels (stride w*4) to (x, y). A block
  // that does not lie entirely inside the canvas is dropped, not clipped.
  bool blitRows(int x, int y, int w, int h, const std::uint8_t* rows);

  // Caller holds mu.
  bool hasPicture() const { return width > 0 && height > 0 && !pixels.empty(); }
  std::size_t stride() const { return std::size_t(width) * 4; }
  void touch() { generation.fetch_add(1, std::memory_order_release); }
};

}  // namespace omb::viewer
