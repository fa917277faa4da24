// The H.264 path on the shared scenes at 1920×1080 and 1280×720: delivered
// fps, kbit/s, host CPU (this process + its encoder), grab→unit and
// grab→decoded latency through the viewer's decoder, against
// `ffmpeg -f x11grab … -c:v libx264 -preset veryfast -tune zerolatency` on
// the same scene in the same run.
// Usage: host_h264_bench [seconds per run] [path to scenes.sh]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "host/h264/h264_stream.h"
#include "tests/support/scene.h"
#include "tests/support/xvfb.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/h264_decoder.h"

using namespace omb;
using namespace omb::h264;

namespace {

double nowMs() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) /
         1e3;
}

double rusageMs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// CPU ms used so far by a live process.
double procCpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Our encoder children: ffmpeg processes whose command line names libx264.
std::vector<int> encoderChildren() {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = std::atoi(s.c_str() + close + 4);
    if (ppid != getpid()) continue;
    std::ifstream cl("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cl)), {});
    if (cmd.find("libx264") != std::string::npos && cmd.find("x11grab") == std::string::npos) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

using omb::test::Scene;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double fps = 0, kbps = 0, cpuPct = 0, grabToUnit = 0, grabToDecoded = 0, unitsAfterSettle = 0;
};

// Our path: the H.264 loop with the real capturer and encoder, its units fed
// to the viewer's decoder.
Result runOurs(video::Capturer& cap, int w, int h, double secs) {
  FFmpegLocator loc([] {
    ProbeSettings s;
    return s;
  }());
  H264State st;
  video::VideoFlags flags;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> feedAt;  // steady ms of each unit's frame write
  std::vector<double> toUnit, toDecoded;
  std::int64_t bytes = 0;
  int units = 0, lateUnits = 0;
  double t0 = nowMs();
  // Unix ms → steady ms.
  double offset = nowMs() - double(video::systemNowMs());

  viewer::Canvas canvas;
  std::string err;
  std::size_t decoded = 0;
  auto dec = viewer::H264Dec::start("/usr/bin/ffmpeg", w, h, canvas, [&] {
    std::lock_guard lk(mu);
    if (decoded < feedAt.size()) toDecoded.push_back(nowMs() - feedAt[decoded]);
    ++decoded;
  }, err);

  H264Context ctx;
  ctx.cap = &cap;
  ctx.flags = &flags;
  ctx.state = &st;
  ctx.locator = &loc;
  ctx.getCtrl = [] { return video::StreamControls{.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"}; };
  ctx.running = [&] { return !stop.load(); };
  ctx.sleep = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !stop.load();
  };
  ctx.sendVideoKey = [&](ByteView m, bool) {
    std::lock_guard lk(mu);
    bytes += std::int64_t(m.size());
    return true;
  };
  ctx.noteUnit = [&](const h264AU& au, std::int64_t) {
    {
      std::lock_guard lk(mu);
      ++units;
      if (nowMs() - t0 > 1000) ++lateUnits;
      feedAt.push_back(double(au.feed) + offset);
      toUnit.push_back(double(au.ready - au.feed));
    }
    if (dec) dec->write(au.data);
  };
  double self0 = rusageMs(RUSAGE_SELF);
  std::vector<std::pair<int, double>> encCpu;  // pid → last sample
  std::thread loop([&] { streamLoopH264(ctx); });
  while (nowMs() - t0 < secs * 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int pid : encoderChildren()) {
      double c = procCpuMs(pid);
      auto it = std::find_if(encCpu.begin(), encCpu.end(), [&](auto& p) { return p.first == pid; });
      if (it == encCpu.end())
        encCpu.emplace_back(pid, c);
      else
        it->second = c;
    }
  }
  double elapsed = nowMs() - t0;
  double self = rusageMs(RUSAGE_SELF) - self0;
  stop = true;
  loop.join();
  if (dec) dec->close();
  double enc = 0;
  for (auto& p : encCpu) enc += p.second;
  Result r;
  std::lock_guard lk(mu);
  r.fps = units * 1000.0 / elapsed;
  r.kbps = double(bytes) * 8 / elapsed;
  r.cpuPct = (self + enc) * 100 / elapsed;
  r.grabToUnit = median(toUnit);
  r.grabToDecoded = median(toDecoded);
  r.unitsAfterSettle = lateUnits * 1000.0 / std::max(1.0, elapsed - 1000);
  return r;
}

// The anchor: ffmpeg grabbing the same display itself.
Result runAnchor(const std::string& display, int w, int h, double secs) {
  int fds[2];
  Result r;
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  double t0 = nowMs();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execl("/usr/bin/ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab",
          "-framerate", "30", "-video_size", size.c_str(), "-i", display.c_str(), "-c:v", "libx264", "-preset",
          "veryfast", "-tune", "zerolatency", "-f", "h264", "pipe:1", (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::int64_t bytes = 0;
  char buf[65536];
  double until = t0 + secs * 1000;
  while (nowMs() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes += n;
  }
  double elapsed = nowMs() - t0;
  kill(pid, SIGKILL);
  close(fds[0]);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  r.fps = 30;
  r.kbps = double(bytes) * 8 / elapsed;
  r.cpuPct = cpu * 100 / elapsed;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 6;
  std::string scenes = argc > 2 ? argv[2] : "/work/shared/bench/scenes.sh";
  logInit({.prefix = "host", .filePath = "", .toStderr = false});
  std::printf("%-10s %-9s | %6s %8s %6s %9s %10s %8s | %8s %6s | %6s %6s %7s\n", "scene", "size", "fps", "kbit/s",
              "cpu%", "grab→AU", "grab→dec", "still/s", "x264kb/s", "cpu%", "cpu×", "rate×", "grab");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    test::Xvfb x(w, h);
    if (!x.ok()) {
      std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
      return 1;
    }
    setenv("DISPLAY", x.display().c_str(), 1);
    auto made = video::NewCapturer();
    if (!made.cap) {
      std::fprintf(stderr, "capturer: %s\n", made.error.c_str());
      return 1;
    }
    for (const char* scene : {"still", "typing", "video", "fullscreen"}) {
      Scene sc(scenes, x.display(), scene);
      if (!sc.ready()) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // What one grab costs here and now (the machine may be shared).
      std::vector<double> grabs;
      for (int i = 0; i < 20; ++i) {
        double g0 = nowMs();
        auto lease = made.cap->lockFrames();
        made.cap->Grab();
        grabs.push_back(nowMs() - g0);
      }
      Result ours = runOurs(*made.cap, w, h, secs);
      Result anchor = runAnchor(x.display(), w, h, secs);
      std::printf("%-10s %4dx%-4d | %6.1f %8.0f %6.1f %7.1fms %8.1fms %8.1f | %8.0f %6.1f | %6.2f %6.2f %5.1fms\n", scene, w,
                  h, ours.fps, ours.kbps, ours.cpuPct, ours.grabToUnit, ours.grabToDecoded, ours.unitsAfterSettle,
                  anchor.kbps, anchor.cpuPct, anchor.cpuPct > 0 ? ours.cpuPct / anchor.cpuPct : 0,
                  anchor.kbps > 0 ? ours.kbps / anchor.kbps : 0, median(grabs));
      std::fflush(stdout);
    }
  }
  return 0;
}
