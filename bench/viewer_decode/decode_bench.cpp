// Decode-to-canvas cost of a 1080p JPEG frame and of a pass of 50 tiles,
// each against TurboJPEG's raw decode of the same data in the same run.
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/media.h"
#include "tests/viewer/media_fixtures.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"

using namespace omb;
using namespace omb::viewer;
using Clock = std::chrono::steady_clock;

namespace {

// f runs iters + 1 times; the first run is untimed, so its one-time costs stay out of the mean.
template <class F>
double perCallMs(int iters, F f) {
  f();  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < iters; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / iters;
}

// Screen-like content: gradients with text-like stripes.
Bytes screenRGB(int w, int h) {
  Bytes rgb = test::gradient(w, h);
  // Every 24th row is striped, one pixel high: in each 12 pixels, x 0 to 2 keep the gradient and x
  // 3 to 11 turn dark grey, which gives the encoder sharp edges.
  for (int y = 0; y < h; y += 24)
    for (int x = 0; x < w; ++x)
      if ((x / 3) % 4)
        for (int k = 0; k < 3; ++k) rgb[(std::size_t(y) * w + x) * 3 + k] = 30;
  return rgb;
}

}  // namespace

int main() {
  const int W = 1920, H = 1080;
  Bytes frameJpeg = test::encodeJpeg(screenRGB(W, H), W, H, 75, TJSAMP_420);
  Bytes frameMsg = buildMedia(kKindFrame, R"({"w":1920,"h":1080,"sw":1920,"sh":1080,"ts":1})",
                              frameJpeg);

  // 50 tiles of 128×128 spread over the screen.
  const int T = 128;
  Bytes tileRGB = screenRGB(T, T);
  Bytes tileJpeg = test::encodeJpeg(tileRGB, T, T, 75, TJSAMP_420);
  std::vector<Bytes> tiles;
  for (int i = 0; i < 50; ++i) {
    // Fifteen 128-pixel columns fill the 1920 width exactly, so tiles run row by row without
    // overlap; tile 49 lands at x = 4 * 128 = 512, y = 3 * 128 = 384.
    int x = (i % 15) * T, y = (i / 15) * T;
    // Only tile 49 carries last = 1, so the 50 messages form one pass; they share one JPEG and
    // differ in the header alone.
    std::string hdr = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                      ",\"cw\":1920,\"ch\":1080,\"tw\":128,\"th\":128,\"last\":" +
                      (i == 49 ? "1" : "0") + ",\"png\":0}";
    tiles.push_back(buildMedia(kKindTile, hdr, tileJpeg));
  }

  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> raw(std::size_t(W) * H * 4);
  double rawFrame = perCallMs(60, [&] {
    tjDecompress2(tj, frameJpeg.data(), frameJpeg.size(), raw.data(), W, W * 4, H, TJPF_BGRA,
                  TJFLAG_FASTUPSAMPLE);
  });
  // Each tile is decoded to the same spot with a tight 128 * 4 pitch, so this baseline carries no
  // cost for placing tiles on a canvas.
  double rawTiles = perCallMs(60, [&] {
    for (int i = 0; i < 50; ++i)
      tjDecompress2(tj, tileJpeg.data(), tileJpeg.size(), raw.data(), T, T * 4, T, TJPF_BGRA,
                    TJFLAG_FASTUPSAMPLE);
  });
  tjDestroy(tj);

  Canvas canvas;
  FrameDecoder dec(canvas, {});
  double ours = perCallMs(60, [&] { dec.handleFrame(frameMsg, nullptr); });
  double oursTiles = perCallMs(60, [&] {
    for (auto& t : tiles) dec.handleFrame(t, nullptr);
  });

  // 1000 / ours turns milliseconds per frame into a rate: 4 ms gives 250 frames/s.
  std::printf("1080p JPEG frame (%zu bytes): handleFrame %.2f ms, raw TurboJPEG %.2f ms, "
              "ratio %.2f, %.0f frames/s\n",
              frameJpeg.size(), ours, rawFrame, ours / rawFrame, 1000.0 / ours);
  std::printf("50 tiles 128x128 (%zu bytes each): handleFrame %.2f ms, raw TurboJPEG %.2f ms, "
              "ratio %.2f\n",
              tileJpeg.size(), oursTiles, rawTiles, oursTiles / rawTiles);
  return 0;
}
