// Click-to-photon from the viewer's side: the viewer's own session and
// decoder (no window), connected to a real host by code. It clicks on a
// target that changes colour on every press and times how long the new
// colour takes to reach the canvas, split into stages by the host's stamps
// in the picture headers (one clock: everything runs on one machine).
//   omb_system_probe -connect CODE -server URL -target X,Y [-clicks N] [-codec jpeg]
// With -watch SECS instead of -target it clicks nothing and splits the picture
// bytes of SECS seconds into framing, PNG or JPEG overhead and pixel data.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
  int watchSecs = 0;
  bool jpegOnly = false;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-connect") a.code = v;
    else if (k == "-server") a.server = v;
    else if (k == "-clicks") a.clicks = std::atoi(v.c_str());
    else if (k == "-codec") a.jpegOnly = v == "jpeg";
    else if (k == "-watch") a.watchSecs = std::atoi(v.c_str());
    else if (k == "-target") {
      if (std::sscanf(v.c_str(), "%d,%d", &a.tx, &a.ty) != 2) return false;
    } else return false;
  }
  if (a.watchSecs > 0 && a.tx < 0) a.tx = a.ty = 0;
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

// Sends one mouse event; answers its input stamp ("it").
std::int64_t mouse(Session& s, const char* act, int x, int y) {
  std::int64_t it = unixMs();
  Json m = {{"t", "mouse"}, {"act", act}, {"px", x}, {"py", y}, {"it", it}};
  if (std::string_view(act) != "move") m["btn"] = 0;
  if (auto text = encodeJSON(m)) s.sendRaw(*text);
  return it;
}

// Picture headers as they arrive: arrival time, the host's stamp ("ts": the
// grab for JPEG frames and tiles, the encoder's output for H.264 units) and
// the latest input stamp the host had received ("it").
struct Arrival {
  std::int64_t at = 0, ts = 0, it = 0;
  bool h264 = false;  // only H.264 units are numbered
};
struct Arrivals {
  std::mutex mu;
  std::vector<Arrival> list;
  void add(const FrameHdr& h) {
    std::lock_guard lk(mu);
    if (list.size() < 4096) list.push_back({unixMs(), h.TS, h.It, h.Seq > 0});
  }
  std::vector<Arrival> take() {
    std::lock_guard lk(mu);
    return std::exchange(list, {});
  }
};

// One click's delay in stages, ms: press → the host's first picture that
// carries the press's input stamp (the input reached the host: an upper
// bound) → the host's stamp of the picture that showed the change → its
// arrival → the canvas.
struct Stages {
  double echoed = -1, stamped = 0, arrived = 0, shown = 0;
  bool h264 = false;  // the picture that showed the change
};
std::optional<Stages> stagesOf(const std::vector<Arrival>& seen, std::int64_t pressAt, std::int64_t shownAt) {
  const Arrival* showing = nullptr;
  for (const auto& a : seen)
    if (a.at <= shownAt) showing = &a;
  if (!showing) return std::nullopt;
  Stages st;
  for (const auto& a : seen)
    if (a.it >= pressAt) {
      st.echoed = double(a.ts - pressAt);
      break;
    }
  st.h264 = showing->h264;
  st.stamped = double(showing->ts - pressAt);
  st.arrived = double(showing->at - showing->ts);
  st.shown = double(shownAt - showing->at);
  return st;
}

// Where the bytes of the picture messages go.
struct ByteSplit {
  std::mutex mu;
  bool on = false;
  std::uint64_t messages = 0, passes = 0, total = 0, framing = 0;
  std::uint64_t png = 0, pngFixed = 0, pngPalette = 0, pngData = 0;
  std::uint64_t jpeg = 0, jpegBytes = 0, h264 = 0, h264Bytes = 0;

  void add(const FrameHdr& h, std::size_t msgBytes, ByteView payload) {
    std::lock_guard lk(mu);
    if (!on) return;
    ++messages;
    total += msgBytes;
    framing += msgBytes - payload.size();
    if (h.Seq > 0) {
      ++h264;
      h264Bytes += payload.size();
      ++passes;
      return;
    }
    if (h.Last || h.Full) ++passes;
    if (!h.PNG) {
      ++jpeg;
      jpegBytes += payload.size();
      return;
    }
    ++png;
    // Signature, then chunks: length, type, data, CRC.
    std::size_t at = 8;
    pngFixed += std::min<std::size_t>(8, payload.size());
    while (at + 12 <= payload.size()) {
      std::uint32_t len = std::uint32_t(payload[at]) << 24 | std::uint32_t(payload[at + 1]) << 16 |
                          std::uint32_t(payload[at + 2]) << 8 | payload[at + 3];
      std::string_view type(reinterpret_cast<const char*>(payload.data()) + at + 4, 4);
      if (len > payload.size() - at - 12) break;
      pngFixed += 12;
      if (type == "IDAT") pngData += len;
      else if (type == "PLTE" || type == "tRNS") pngPalette += len;
      else pngFixed += len;
      at += 12 + len;
    }
  }

  std::string report(int secs) {
    std::lock_guard lk(mu);
    auto per = [](std::uint64_t a, std::uint64_t n) { return n ? double(a) / double(n) : 0.0; };
    std::string out = fmt::format(
        "picture bytes: {:.1f} kbit/s, {:.1f} passes/s, {:.1f} messages/s; per message {:.0f} B of which "
        "framing (kind, header) {:.0f} B",
        double(total) * 8 / 1000 / secs, per(passes, secs), per(messages, secs), per(total, messages),
        per(framing, messages));
    if (png)
      out += fmt::format("; {} PNG tiles: fixed chunks {:.0f} B, palette {:.0f} B, compressed pixels {:.0f} B",
                         png, per(pngFixed, png), per(pngPalette, png), per(pngData, png));
    if (jpeg) out += fmt::format("; {} JPEG pictures: {:.0f} B each", jpeg, per(jpegBytes, jpeg));
    if (h264) out += fmt::format("; {} H.264 units: {:.0f} B each", h264, per(h264Bytes, h264));
    return out;
  }
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: %s -connect CODE -server URL (-target X,Y [-clicks N] | -watch SECS) [-codec jpeg]\n",
                 argv[0]);
    return 2;
  }
  Canvas canvas;
  Arrivals arrivals;
  DecoderHooks hooks;
  ByteSplit split;
  hooks.onPicture = [&](const FrameHdr& h, std::size_t msgBytes, ByteView payload) {
    arrivals.add(h);
    split.add(h, msgBytes, payload);
  };
  FrameDecoder decoder(canvas, std::move(hooks));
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
  if (a.watchSecs > 0) {
    // One second for the first whole screen to pass, then the count.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
      std::lock_guard lk(split.mu);
      split.on = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(a.watchSecs));
    std::printf("%s\n", split.report(a.watchSecs).c_str());
    s->Close();
    return 0;
  }
  mouse(*s, "move", a.tx, a.ty);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ms;
  std::vector<Stages> stages;
  int misses = 0;
  for (int i = 0; i < a.clicks && !closed; ++i) {
    long before = pixelAt(canvas, *s, a.tx, a.ty);
    arrivals.take();
    auto t0 = Steady::now();
    std::int64_t pressAt = mouse(*s, "down", a.tx, a.ty);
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
      std::int64_t shownAt = unixMs();
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      auto seenList = arrivals.take();
      auto st = stagesOf(seenList, pressAt, shownAt);
      if (st) {
        stages.push_back(*st);
        // Every picture's host stamp after the press: the gaps show a wait.
        std::string stamps;
        for (const auto& ar : seenList)
          if (stamps.size() < 200) stamps += fmt::format(" {}", ar.ts - pressAt);
        std::fprintf(stderr,
                     "click %d at %lld: %.1f ms (echoed %.0f, stamped %.0f, arrived +%.0f, shown +%.0f; stamps%s)\n", i,
                     static_cast<long long>(pressAt), ms.back(), st->echoed, st->stamped, st->arrived, st->shown,
                     stamps.c_str());
      } else {
        std::fprintf(stderr, "click %d: %.1f ms\n", i, ms.back());
      }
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
  // The codec of the pictures that showed the clicks: a session that starts
  // on H.264 and is switched to JPEG keeps its H.264 decoder.
  std::size_t byH264 = 0;
  for (const auto& st : stages) byH264 += st.h264;
  bool h264 = stages.empty() ? decoder.h264Running() : byH264 * 2 > stages.size();
  std::printf("click-to-photon path=%s codec=%s clicks=%zu misses=%d median=%.1fms p90=%.1fms min=%.1fms\n", path,
              h264 ? "h264" : "jpeg", ms.size(), misses, percentile(ms, 0.5), percentile(ms, 0.9),
              *std::min_element(ms.begin(), ms.end()));
  if (!stages.empty()) {
    auto median = [&](double Stages::*f) {
      std::vector<double> v;
      for (const auto& st : stages)
        if (st.*f >= 0) v.push_back(st.*f);
      return v.empty() ? -1.0 : percentile(v, 0.5);
    };
    // JPEG headers carry no input stamp: that stage is then unknown.
    double echoed = median(&Stages::echoed);
    std::string echoedText = echoed >= 0 ? fmt::format("≤{:.1f}", echoed) : "–";
    std::printf("  stages (medians, ms): press → host has the input %s   press → host stamp %.1f   "
                "host stamp → arrival %.1f   arrival → canvas %.1f   (host stamp: %s)\n",
                echoedText.c_str(), median(&Stages::stamped), median(&Stages::arrived), median(&Stages::shown),
                h264 ? "encoder output" : "grab start");
  }
  s->Close();
  return 0;
}
