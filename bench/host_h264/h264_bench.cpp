// The H.264 path on the shared scenes at 1920×1080 and 1280×720: delivered
// fps, kbit/s, host CPU (this process + its encoder), grab→unit and
// grab→decoded latency through the viewer's decoder, against
// `ffmpeg -f x11grab … -c:v libx264 -preset veryfast -tune zerolatency` on
// the same scene in the same run.
// Usage: host_h264_bench [seconds per run] [path to scenes.sh]
// OMB_SCENE_LIST="video fullscreen" and OMB_SIZE_LIST="1920x1080" narrow the run.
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
#include "tests/host_video/fake_stream_host.h"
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

// CPU ms (user + system) from a /proc stat file; 0 when unreadable.
double statCpuMs(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');  // the name may hold spaces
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
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// CPU ms used so far by a live process.
double procCpuMs(int pid) { return statCpuMs("/proc/" + std::to_string(pid) + "/stat"); }

// Thread ids of this process.
std::vector<int> ownThreads() {
  std::vector<int> tids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return tids;
  while (dirent* e = readdir(d))
    if (int tid = std::atoi(e->d_name); tid > 0) tids.push_back(tid);
  closedir(d);
  return tids;
}

// CPU ms used so far by one of our threads.
double threadCpuMs(int tid) { return statCpuMs("/proc/self/task/" + std::to_string(tid) + "/stat"); }

using omb::test::Scene;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double fps = 0;          // units per second after the first second (the encoder's start-up)
  double kbps = 0;         // over the whole run, start-up and first key unit included
  double lateKbps = 0;     // after the first second
  double cpuPct = 0, grabToUnit = 0, grabToDecoded = 0;
  double decCpuPct = 0;    // the viewer's decoder (its process and reader threads), not counted in cpuPct
};

// Our path: the H.264 loop with the real capturer and encoder. With
// `decode`, its units also go to the viewer's decoder in this process; the
// decoder's CPU is then counted apart, but it still competes for the cores,
// so the host's figures come from a run without it.
Result runOurs(FFmpegLocator& loc, video::Capturer& cap, int w, int h, double secs, bool decode) {
  H264State st;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> feedAt;  // steady ms of each unit's frame write
  std::vector<double> toUnit, toDecoded;
  std::int64_t bytes = 0, lateBytes = 0;
  int lateUnits = 0;
  double t0 = nowMs();
  // Unix ms → steady ms.
  double offset = nowMs() - double(systemClock().nowMs());

  viewer::Canvas canvas;
  std::string err;
  std::vector<int> before = ownThreads();
  std::size_t decoded = 0;
  std::unique_ptr<viewer::H264Dec> dec;
  if (decode)
    dec = viewer::H264Dec::start("/usr/bin/ffmpeg", w, h, canvas, [&] {
      std::lock_guard lk(mu);
      if (decoded < feedAt.size()) toDecoded.push_back(nowMs() - feedAt[decoded]);
      ++decoded;
    }, err);
  // The decoder's reader threads stand for the viewer, not the host.
  std::vector<int> decThreads;
  for (int tid : ownThreads())
    if (std::find(before.begin(), before.end(), tid) == before.end()) decThreads.push_back(tid);
  double decThreads0 = 0;
  for (int tid : decThreads) decThreads0 += threadCpuMs(tid);

  video::test::FakeStreamHost host;
  host.onNow = [] { return systemClock().nowMs(); };
  host.mode = "h264";
  host.ctrl = video::StreamControls{.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"};
  host.onRunning = [&] { return !stop.load(); };
  host.onSleep = [&](int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !stop.load();
  };
  host.onMedia = [&](ByteView m, bool) {
    std::lock_guard lk(mu);
    bytes += std::int64_t(m.size());
    if (nowMs() - t0 > 1000) lateBytes += std::int64_t(m.size());
    return true;
  };
  // Each unit's timings, and the unit to the decoder.
  struct Units final : UnitObserver {
    std::function<void(const h264AU&)> fn;
    void noteUnit(const h264AU& au, std::int64_t) override { fn(au); }
  } units;
  units.fn = [&](const h264AU& au) {
    {
      std::lock_guard lk(mu);
      if (nowMs() - t0 > 1000) ++lateUnits;
      feedAt.push_back(double(au.feed) + offset);
      toUnit.push_back(double(au.ready - au.feed));
    }
    if (dec) dec->write(au.data);
  };
  H264Parts parts{.state = st, .locator = loc, .cap = &cap, .units = &units};
  double self0 = rusageMs(RUSAGE_SELF);
  // Encoders are reaped when closed, so their CPU shows among the children's
  // once the loop has ended (the decoder is reaped only after that).
  double children0 = rusageMs(RUSAGE_CHILDREN);
  int decPid = dec ? dec->pid() : -1;
  double decProc0 = decPid > 0 ? procCpuMs(decPid) : 0;
  std::thread loop([&] { streamLoopH264(host, parts); });
  while (nowMs() - t0 < secs * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double elapsed = nowMs() - t0;
  double decProc = decPid > 0 ? procCpuMs(decPid) - decProc0 : 0;
  double decSelf = -decThreads0;
  for (int tid : decThreads) decSelf += threadCpuMs(tid);
  double self = rusageMs(RUSAGE_SELF) - self0 - decSelf;
  stop = true;
  loop.join();
  double enc = rusageMs(RUSAGE_CHILDREN) - children0;
  if (dec) dec->close();
  Result r;
  std::lock_guard lk(mu);
  double late = std::max(1.0, elapsed - 1000);
  r.fps = lateUnits * 1000.0 / late;
  r.kbps = double(bytes) * 8 / elapsed;
  r.lateKbps = double(lateBytes) * 8 / late;
  r.cpuPct = (self + enc) * 100 / elapsed;
  r.decCpuPct = (decSelf + decProc) * 100 / elapsed;
  r.grabToUnit = median(toUnit);
  r.grabToDecoded = median(toDecoded);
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
          "veryfast", "-tune", "zerolatency", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "pipe:1",
          (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::int64_t bytes = 0;
  int units = 0;
  std::uint32_t window = 0xffffffff;  // last bytes seen, to count delimiters across reads
  char buf[65536];
  double until = t0 + secs * 1000;
  while (nowMs() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes += n;
    for (ssize_t i = 0; i < n; ++i) {
      std::uint8_t b = std::uint8_t(buf[i]);
      if ((window & 0xffffff) == 1 && (b & 0x1f) == 9) ++units;
      window = (window << 8) | b;
    }
  }
  double elapsed = nowMs() - t0;
  kill(pid, SIGKILL);
  close(fds[0]);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  r.fps = units * 1000.0 / elapsed;
  r.kbps = double(bytes) * 8 / elapsed;
  r.cpuPct = cpu * 100 / elapsed;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 6;
  std::string scenes = argc > 2 ? argv[2] : "/work/shared/bench/scenes.sh";
  logInit({.prefix = "host", .filePath = "", .toStderr = false});
  std::printf("%-10s %-9s | %6s %8s %9s %6s %9s | %10s %6s | %7s %8s %6s | %6s %6s %7s\n", "scene", "size", "fps",
              "kbit/s", "late kb/s", "cpu%", "grab→AU", "grab→dec", "dec%", "x264fps", "x264kb/s", "cpu%", "cpu×",
              "rate×", "grab");
  auto words = [](const char* env, const char* dflt) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = env ? env : dflt;; ++p) {
      if (*p == ' ' || *p == 0) {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        if (!*p) break;
      } else {
        cur += *p;
      }
    }
    return out;
  };
  // One locator for all runs, probed up front: the host probes once, not
  // per stream, and the probe's encodes are not the stream's cost.
  FFmpegLocator loc;
  if (loc.ffmpegPath().empty()) {
    std::fprintf(stderr, "no usable ffmpeg\n");
    return 1;
  }
  std::vector<std::string> sceneList = words(std::getenv("OMB_SCENE_LIST"), "still typing video fullscreen");
  for (const std::string& size : words(std::getenv("OMB_SIZE_LIST"), "1920x1080 1280x720")) {
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) continue;
    test::Xvfb x(w, h);
    if (!x.ok()) {
      std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
      return 1;
    }
    setenv("DISPLAY", x.display().c_str(), 1);
    auto made = video::NewCapturer(video::createCapturePlatform());
    if (!made.cap) {
      std::fprintf(stderr, "capturer: %s\n", made.error.c_str());
      return 1;
    }
    for (const std::string& sceneName : sceneList) {
      const char* scene = sceneName.c_str();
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
      Result ours = runOurs(loc, *made.cap, w, h, secs, false);
      Result viewed = runOurs(loc, *made.cap, w, h, secs, true);
      Result anchor = runAnchor(x.display(), w, h, secs);
      std::printf(
          "%-10s %4dx%-4d | %6.1f %8.0f %8.0f %6.1f %7.1fms | %8.1fms %6.1f | %7.1f %8.0f %6.1f | %6.2f %6.2f %5.1fms\n",
          scene, w, h, ours.fps, ours.kbps, ours.lateKbps, ours.cpuPct, ours.grabToUnit, viewed.grabToDecoded,
          viewed.decCpuPct, anchor.fps, anchor.kbps, anchor.cpuPct, anchor.cpuPct > 0 ? ours.cpuPct / anchor.cpuPct : 0,
          anchor.kbps > 0 ? ours.kbps / anchor.kbps : 0, median(grabs));
      std::fflush(stdout);
    }
  }
  return 0;
}
