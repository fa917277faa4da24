// Cost of the JPEG stream per scene on a 1920×1080 Xvfb desktop, printed as
// ratios against grab + one whole-frame TurboJPEG encode measured in the same
// run. Usage: host_video_bench [seconds per scene] [path to scenes.sh]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"
#include "host/video/stream_loop.h"
#include "tests/host_video/fake_stream_host.h"
#include "tests/support/scene.h"
#include "tests/support/xvfb.h"

using namespace omb::video;

namespace {

// Counts the calling thread only, so work done on other threads or in other processes is not in
// the figure.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}
// Steady clock with an arbitrary start; only differences between two calls mean anything.
double wallMs() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) /
         1e3;
}

using omb::test::Scene;

// Averages per frame. cpuMs covers grab and encode together, while the wall time is split between
// them.
struct Baseline {
  double grabMs = 0, encMs = 0, totalMs = 0, cpuMs = 0;
};

// n must be above zero, as every sum is divided by it.
Baseline measureBaseline(Capturer& cap, int n) {
  JpegEncoder enc;
  Baseline b;
  for (int i = 0; i < 5; ++i) cap.Grab();  // warm up
  double c0 = cpuMs();
  for (int i = 0; i < n; ++i) {
    double t0 = wallMs();
    auto f = cap.Grab();
    double t1 = wallMs();
    // Quality 70 matches the stream's own controls, so the two costs can be compared. The row
    // stride is four bytes per pixel.
    if (f) enc.encode(f->pixels, f->w, f->h, f->w * 4, PixelOrder::BGRX, 70);
    double t2 = wallMs();
    b.grabMs += t1 - t0;
    b.encMs += t2 - t1;
  }
  // Read once around the whole loop, not per step.
  b.cpuMs = (cpuMs() - c0) / n;
  b.grabMs /= n;
  b.encMs /= n;
  b.totalMs = b.grabMs + b.encMs;
  return b;
}

struct SceneResult {
  PassTimings t;
  double seconds = 0, cpuMs = 0, bytes = 0, maxTilePassCpuMs = 0;
  std::int64_t msgs = 0;
};

SceneResult runStream(Capturer& cap, double seconds) {
  Abr abr;
  omb::video::test::FakeStreamHost host;  // 20 fps, scale 100, quality 70, smooth
  host.onNow = [] { return omb::systemClock().nowMs(); };
  // The rate control starts from the same settings the host reports to the streamer.
  abr.resetABR(host.ctrl);
  SceneResult r;
  // Really sleeps, so waits the streamer asks for add wall time but hardly any CPU time.
  host.onSleep = [](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  };
  // Accepts every message and keeps only its size, so no network cost or back-pressure enters the
  // figures.
  host.onMedia = [&](omb::ByteView m, bool) {
    r.bytes += double(m.size());
    ++r.msgs;
    return true;
  };
  JpegStreamer js(host, JpegParts{.cap = &cap, .abr = &abr, .timings = &r.t});
  js.pass();  // the first whole frame is not part of the steady state
  // Cleared in place, because the streamer holds a pointer to this very object.
  r.t = {};
  r.bytes = 0;
  r.msgs = 0;
  double w0 = wallMs(), c0 = cpuMs();
  while (wallMs() - w0 < seconds * 1000) {
    // Copied before the pass, to tell afterwards what that pass sent.
    std::int64_t tiles = r.t.tiles, frames = r.t.frames;
    double pc = cpuMs();
    js.pass();
    double cost = cpuMs() - pc;
    // Counts a pass only if tiles grew and frames did not: tiles 40 to 43 with frames still at 2
    // qualifies, but not if frames went to 3. A whole frame would otherwise hide the dearest tile
    // pass.
    if (r.t.tiles > tiles && r.t.frames == frames) r.maxTilePassCpuMs = std::max(r.maxTilePassCpuMs, cost);
  }
  // Measured again, because the last pass can run beyond the time asked for.
  r.seconds = (wallMs() - w0) / 1000;
  r.cpuMs = cpuMs() - c0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  std::string script = argc > 2 ? argv[2] : "/work/shared/bench/scenes.sh";
  omb::logInit({.prefix = "host", .toStderr = false});

  omb::test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  // Has to come before the capturer is made, since no display name is passed to it.
  setenv("DISPLAY", x.display().c_str(), 1);
  auto nc = NewCapturer(createCapturePlatform());
  if (!nc.cap) {
    std::fprintf(stderr, "capture: %s\n", nc.error.c_str());
    return 1;
  }
  Capturer& cap = *nc.cap;

  Baseline base;
  {
    Scene s(script, x.display(), "still");
    // Gives the scene time to settle before anything is measured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The baseline copies every grab, also of the still scene.
    setenv("OMB_NO_DAMAGE", "1", 1);
    auto copying = NewCapturer(createCapturePlatform());
    // Removed straight after creation, so that the scenes and programs started later do not
    // inherit it.
    unsetenv("OMB_NO_DAMAGE");
    if (!copying.cap) {
      std::fprintf(stderr, "capture: %s\n", copying.error.c_str());
      return 1;
    }
    // base lives outside this block, while the scene and the copying capturer end with it and do
    // not disturb the later runs.
    base = measureBaseline(*copying.cap, 100);
  }
  std::printf("1920x1080 desktop, scenes from %s, %.0f s each, controls 20 fps / q70 / scale 100\n\n",
              script.c_str(), seconds);
  std::printf("baseline grab + whole-frame JPEG (4:2:0 q70): grab %.2f ms + encode %.2f ms = %.2f ms wall, "
              "%.2f ms CPU of this thread -> %.0f fps by wall time, %.0f fps per core by CPU time\n"
              "(the X server's share of the grab runs in its own process and is not in the CPU figure)\n\n",
              base.grabMs, base.encMs, base.totalMs, base.cpuMs, 1000.0 / base.totalMs, 1000.0 / base.cpuMs);
  std::printf("%-10s %6s %7s %7s %7s %7s %8s %7s %9s %10s %10s %6s %6s\n", "scene", "passes", "grab", "detect",
              "tiles", "frame", "pass", "x base", "CPU %core", "KB/s", "maxTilePass", "tiles", "frames");
  std::printf("%-10s %6s %7s %7s %7s %7s %8s %7s %9s %10s %10s %6s %6s\n", "", "", "ms/pass", "ms/pass",
              "ms/pass", "ms/pass", "ms/pass", "", "", "", "x base", "", "");
  for (const char* name : {"still", "typing", "video", "fullscreen"}) {
    Scene s(script, x.display(), name);
    // A scene that did not come up is left out of the table; the others still run.
    if (!s.ready()) continue;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SceneResult r = runStream(cap, seconds);
    // At least 1, so a run without passes prints zeros instead of dividing by zero.
    double n = double(std::max<std::int64_t>(1, r.t.passes));
    double grab = double(r.t.grabUs) / 1e3 / n, det = double(r.t.detectUs) / 1e3 / n;
    double tile = double(r.t.tileUs) / 1e3 / n, frame = double(r.t.frameUs) / 1e3 / n;
    // Sums the wall time of the four stages only, so pauses between passes are not in it.
    double pass = grab + det + tile + frame;
    // CPU is set against elapsed time: 800 ms of CPU over 8 s prints as 10 % of a core. The pass
    // ratio compares wall time with wall time, the maxTilePass ratio CPU with CPU.
    std::printf("%-10s %6lld %7.2f %7.2f %7.2f %7.2f %8.2f %7.2f %9.2f %10.1f %10.2f %6lld %6lld\n", name,
                (long long)r.t.passes, grab, det, tile, frame, pass, pass / base.totalMs,
                100.0 * r.cpuMs / (r.seconds * 1000), r.bytes / 1024 / r.seconds, r.maxTilePassCpuMs / base.cpuMs,
                (long long)r.t.tiles, (long long)r.t.frames);
  }
  std::printf("\nx base: cost of a pass over the baseline's grab + whole-frame encode (wall).\n"
              "maxTilePass: CPU of the dearest pass that sent only tiles over the baseline's CPU.\n");
  return 0;
}
