// Latency from a "mouse" message entering the input module to the X server
// reporting the pointer there, and sustained moves per second, each against
// raw XTest/warp calls measured in the same run on a private Xvfb.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/message.h"
#include "host/input/input_state.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;

// Watches the pointer over a connection of its own, apart from those that move it.
struct Observer {
  xcb_connection_t* c;
  xcb_window_t root;
  explicit Observer(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~Observer() { xcb_disconnect(c); }
  bool at(int x, int y) {
    // Each query is a full round trip to the server. The caller owns the reply and must free it; a
    // null reply counts as "not there".
    auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    bool ok = r && r->root_x == x && r->root_y == y;
    std::free(r);
    return ok;
  }
  // Spins until the server reports the pointer at (x, y); false after 2 s.
  bool waitAt(int x, int y) {
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!at(x, y)) {
      // Checked only after a failed query, so at least one query is made. The loop does not sleep,
      // which keeps the resolution at about one round trip.
      if (Clock::now() > deadline) return false;
    }
    return true;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. v must not be empty. With 2000 values, p = 0.5 picks index 1000;
// the min keeps p = 1 inside the vector.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// The roles the input module takes from the host, doing nothing but tell time.
struct NoSignals final : omb::host::ControlSender {
  void sendJSON(const omb::Json&) override {}
};
struct NoWake final : omb::host::CaptureWaker {
  void wake() override {}
};

std::string moveText(int x, int y) {
  return "{\"t\":\"mouse\",\"act\":\"move\",\"px\":" + std::to_string(x) + ",\"py\":" + std::to_string(y) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
  int flood = argc > 2 ? std::atoi(argv[2]) : 20000;
  omb::logInit({.prefix = "host", .toStderr = false});
  omb::test::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  std::string err;
  auto injector = omb::host::createInputInjector({.display = xvfb.display()}, &err);
  if (!injector) {
    std::fprintf(stderr, "injector: %s\n", err.c_str());
    return 1;
  }
  // Declared before input, which is given references to both, so they outlive it.
  NoSignals signals;
  NoWake wake;
  omb::host::InputState input(*injector, signals, omb::systemClock(), wake);
  // Same size as the screen, so that px and py in a message are the very pixels the observer waits
  // for.
  input.setCaptureSize(kW, kH);
  input.StartInputThread();
  Observer obs(xvfb.display());
  xcb_connection_t* raw = xcb_connect(xvfb.display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;

  // Latency, interleaved so load on the machine hits all three alike.
  std::vector<double> ours, rawWarp, rawXTest;
  int failures = 0;
  for (int i = 0; i < samples; ++i) {
    // Targets stay at least 10 pixels from the edges: i = 0 gives (10, 10), i = 1 gives (47, 63).
    int x = 10 + (i * 37) % (kW - 20), y = 10 + (i * 53) % (kH - 20);
    auto t0 = Clock::now();
    auto msg = omb::parseObject(moveText(x, y));  // the dispatcher's first step
    input.mouse(*msg);
    // A timeout adds one to failures, and its two seconds still go into the samples.
    failures += !obs.waitAt(x, y);
    ours.push_back(ms(Clock::now() - t0));

    // Mirroring always changes the value, because 1919 is odd and no x equals 1919 - x: 10 becomes
    // 1909. An unchanged target would make the wait succeed before the move was handled. The same
    // holds for y with 1079.
    x = kW - 1 - x;
    t0 = Clock::now();
    xcb_warp_pointer(raw, XCB_NONE, root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    // xcb only buffers requests; without the flush the wait could run into its deadline.
    xcb_flush(raw);
    failures += !obs.waitAt(x, y);
    rawWarp.push_back(ms(Clock::now() - t0));

    y = kH - 1 - y;
    t0 = Clock::now();
    // For motion events a detail of 0 means absolute coordinates.
    xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(x), std::int16_t(y), 0);
    xcb_flush(raw);
    failures += !obs.waitAt(x, y);
    rawXTest.push_back(ms(Clock::now() - t0));
  }

  // Sustained rate: a flood of moves, timed until the last one has landed.
  auto rate = [&](auto send) {
    // Needs home() just before. Targets start at 1, so the pointer cannot already be standing on
    // the last one.
    obs.waitAt(0, 0);
    auto t0 = Clock::now();
    int lx = 0, ly = 0;
    for (int i = 0; i < flood; ++i) {
      lx = 1 + (i * 7) % (kW - 2);
      ly = 1 + (i * 11) % (kH - 2);
      send(lx, ly);
    }
    // Only the last move is awaited, so pointer queries do not slow the sending.
    failures += !obs.waitAt(lx, ly);
    return flood / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto home = [&] {
    xcb_warp_pointer(raw, XCB_NONE, root, 0, 0, 0, 0, 0, 0);
    xcb_flush(raw);
  };
  home();
  // This side also pays for building and parsing the JSON text of every move; the raw side does
  // not.
  double oursRate = rate([&](int x, int y) { input.mouse(*omb::parseObject(moveText(x, y))); });
  home();
  double rawRate = rate([&](int x, int y) {
    xcb_warp_pointer(raw, XCB_NONE, root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
    // Flushed per move, so that xcb does not batch the raw moves into a few large writes.
    xcb_flush(raw);
  });
  xcb_disconnect(raw);

  // Both medians include the observer's polling, so the difference largely cancels it out.
  double added = pct(ours, 0.5) - pct(rawWarp, 0.5);
  std::printf("message -> pointer latency over %d samples (ms):\n", samples);
  std::printf("  input module   median %.3f  p90 %.3f  p99 %.3f\n", pct(ours, 0.5), pct(ours, 0.9), pct(ours, 0.99));
  std::printf("  raw warp       median %.3f  p90 %.3f  p99 %.3f\n", pct(rawWarp, 0.5), pct(rawWarp, 0.9),
              pct(rawWarp, 0.99));
  std::printf("  raw XTest      median %.3f  p90 %.3f  p99 %.3f\n", pct(rawXTest, 0.5), pct(rawXTest, 0.9),
              pct(rawXTest, 0.99));
  std::printf("  added by queue+thread (median vs raw warp): %.3f ms  [goal <= 0.200] %s\n", added,
              added <= 0.2 ? "ok" : "MISSED");
  std::printf("sustained moves/s over %d moves: input module %.0f, raw warp %.0f (ratio %.2f)  [goal >= 2000] %s\n",
              flood, oursRate, rawRate, oursRate / rawRate, oursRate >= 2000 ? "ok" : "MISSED");
  std::printf("queue-full in-place injections: %llu; pointer never arrived: %d\n",
              static_cast<unsigned long long>(input.queueFullCount()), failures);
  // Missed goals are only printed. The exit code is 2 when a wait timed out and 1 when the setup
  // failed.
  return failures == 0 ? 0 : 2;
}
