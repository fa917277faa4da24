// Handing 1920×1080 BGRA frames to a child's input: copied into the pipe
// (writeIn) against lent to it (lendIn), in the same run. A child that only
// reads stands in for the encoder, so only the hand-off is measured.
// Usage: host_h264_feed_bench [frames]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"

using namespace omb;

namespace {

double cpuMs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct Cost {
  double wall = 0, writer = 0, reader = 0;  // ms per frame
};

Cost feed(bool lend, int frames, std::vector<std::uint8_t>& frame) {
  std::string err;
  double child0 = cpuMs(RUSAGE_CHILDREN);
  auto p = Process::start({"sh", "-c", "exec cat >/dev/null"}, err, {.in = true, .out = false, .err = false});
  if (!p) {
    std::fprintf(stderr, "start: %s\n", err.c_str());
    std::exit(1);
  }
  p->growInPipe(1 << 20);  // as the encoder does
  auto t0 = std::chrono::steady_clock::now();
  double self0 = cpuMs(RUSAGE_THREAD);
  for (int i = 0; i < frames; ++i) {
    frame[std::size_t(i) * 4096 % frame.size()]++;
    if (!(lend ? p->lendIn(frame, err) : p->writeIn(frame, err))) {
      std::fprintf(stderr, "write: %s\n", err.c_str());
      std::exit(1);
    }
  }
  double self = cpuMs(RUSAGE_THREAD) - self0;
  p->closeIn();
  p->wait();
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {wall / frames, self / frames, (cpuMs(RUSAGE_CHILDREN) - child0) / frames};
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<std::uint8_t> frame(1920 * 1080 * 4, 0x40);
  std::printf("%-8s %10s %12s %12s\n", "hand-off", "wall ms", "writer cpu", "reader cpu");
  Cost w{}, l{};
  // Interleaved rounds, so a busy spell of the shared machine hits both.
  for (int round = 0; round < 3; ++round) {
    Cost a = feed(false, frames / 3, frame), b = feed(true, frames / 3, frame);
    w = {w.wall + a.wall / 3, w.writer + a.writer / 3, w.reader + a.reader / 3};
    l = {l.wall + b.wall / 3, l.writer + b.writer / 3, l.reader + b.reader / 3};
  }
  std::printf("%-8s %10.2f %12.2f %12.2f\n", "copy", w.wall, w.writer, w.reader);
  std::printf("%-8s %10.2f %12.2f %12.2f\n", "lend", l.wall, l.writer, l.reader);
  std::printf("lend/copy: wall %.2f  writer %.2f  reader %.2f  both %.2f\n", l.wall / w.wall, l.writer / w.writer,
              l.reader / w.reader, (l.writer + l.reader) / (w.writer + w.reader));
  return 0;
}
