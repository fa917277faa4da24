// Click-to-photon from the viewer's side: the viewer's own session and
// decoder (no window), connected to a real host by code. It clicks on a
// target that changes colour on every press and times how long the new
// colour takes to reach the canvas.
//   omb_system_probe -connect CODE -server URL -target X,Y [-clicks N] [-codec jpeg]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/message.h"
#include "common/rtc/event_loop.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/session/offer_peer.h"
#include "viewer/session/session.h"

using namespace omb;
using namespace omb::viewer;
using Steady = std::chrono::steady_clock;

namespace {

struct Args {
  std::string code, server;
  int tx = -1, ty = -1;
  int clicks = 20;
  bool jpegOnly = false;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-connect") a.code = v;
    else if (k == "-server") a.server = v;
    else if (k == "-clicks") a.clicks = std::atoi(v.c_str());
    else if (k == "-codec") a.jpegOnly = v == "jpeg";
    else if (k == "-target") {
      if (std::sscanf(v.c_str(), "%d,%d", &a.tx, &a.ty) != 2) return false;
    } else return false;
  }
  return !a.code.empty() && a.tx >= 0 && a.ty >= 0 && a.clicks > 0;
}

// Blue, green, red of the canvas at a point of the host's screen; -1 without a picture.
long pixelAt(Canvas& c, const Session& s, int x, int y) {
  std::lock_guard lk(c.mu);
  if (!c.hasPicture() || s.scrW() <= 0 || s.scrH() <= 0) return -1;
  int cx = int(std::int64_t(x) * c.width / s.scrW()), cy = int(std::int64_t(y) * c.height / s.scrH());
  if (cx >= c.width || cy >= c.height) return -1;
  const std::uint8_t* p = c.pixels.data() + std::size_t(cy) * c.stride() + std::size_t(cx) * 4;
  return long(p[0]) | long(p[1]) << 8 | long(p[2]) << 16;
}

int distance(long a, long b) {
  int d = 0;
  for (int sh = 0; sh < 24; sh += 8) d += std::abs(int((a >> sh) & 255) - int((b >> sh) & 255));
  return d;
}

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void mouse(Session& s, const char* act, int x, int y) {
  Json m = {{"t", "mouse"}, {"act", act}, {"px", x}, {"py", y}, {"it", unixMs()}};
  if (std::string_view(act) != "move") m["btn"] = 0;
  if (auto text = encodeJSON(m)) s.sendRaw(*text);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fprintf(stderr, "usage: %s -connect CODE -server URL -target X,Y [-clicks N] [-codec jpeg]\n", argv[0]);
    return 2;
  }
  Canvas canvas;
  FrameDecoder decoder(canvas, DecoderHooks{});
  std::atomic<bool> closed{false};
  SessionEvents ev;
  ev.closed = [&] { closed = true; };
  ev.error = [](std::string t) { std::fprintf(stderr, "session error: %s\n", t.c_str()); };
  SessionSettings st;
  st.server = a.server;
  st.peerFactory = rtcPeerFactory(std::make_shared<omb::rtc::EventLoop>());
  if (a.jpegOnly) st.canH264 = [] { return false; };
  auto s = Session::create(a.code, st, ev, &decoder);
  if (!s) return 1;
  s->Connect();

  auto waitUntil = [&](auto pred, std::chrono::milliseconds limit) {
    for (auto end = Steady::now() + limit; Steady::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
      if (pred()) return true;
    return false;
  };
  // In relay mode the media channel never opens, so the picture, not "live",
  // says the session is up.
  if (!waitUntil([&] { return pixelAt(canvas, *s, a.tx, a.ty) >= 0; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "no picture from the host (closed=%d)\n", int(closed.load()));
    s->Close();
    return 1;
  }
  mouse(*s, "move", a.tx, a.ty);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ms;
  int misses = 0;
  for (int i = 0; i < a.clicks && !closed; ++i) {
    long before = pixelAt(canvas, *s, a.tx, a.ty);
    auto t0 = Steady::now();
    mouse(*s, "down", a.tx, a.ty);
    bool upSent = false;
    bool seen = waitUntil(
        [&] {
          if (!upSent && Steady::now() - t0 > std::chrono::milliseconds(30)) {
            mouse(*s, "up", a.tx, a.ty);
            upSent = true;
          }
          return distance(pixelAt(canvas, *s, a.tx, a.ty), before) > 150;
        },
        std::chrono::seconds(3));
    if (!upSent) mouse(*s, "up", a.tx, a.ty);
    if (seen) {
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      std::fprintf(stderr, "click %d: %.1f ms\n", i, ms.back());
    }
    else ++misses;
    // Irregular spacing so that clicks do not lock onto the frame clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 37) % 120));
  }
  const char* path = s->relayMode() ? "relay" : s->direct() ? "direct" : "signaling";
  if (ms.empty()) {
    std::printf("click-to-photon path=%s: no click seen (%d misses)\n", path, misses);
    s->Close();
    return 1;
  }
  std::printf("click-to-photon path=%s codec=%s clicks=%zu misses=%d median=%.1fms p90=%.1fms min=%.1fms\n", path,
              decoder.h264Running() ? "h264" : "jpeg", ms.size(), misses, percentile(ms, 0.5), percentile(ms, 0.9),
              *std::min_element(ms.begin(), ms.end()));
  s->Close();
  return 0;
}
