/*
 * Steers encoder quality, scale and frame-rate ceiling from how the transport copes. noteSend,
 * noteLag and noteRTT store measurements and move the byte-rate target; once a second abrLoop
 * calls abrTick, which turns the transport counter into a rate for abrSecond. That evaluation
 * decides between stepping down, stepping up and holding, and the stream loops pick the result up
 * through encParams and encFPS. The plain fields share abrMu, which is not recursive, so the
 * private step helpers expect it to be held already.
 */
#include "host/video/abr.h"

#include <algorithm>

#include "common/log.h"
#include "host/video/stream_host.h"

namespace omb::video {

// Lowest quality a focused step down may reach: 80 gives 70, 65 gives 60, 50 stays 50, and 30 is
// lifted to 45.
int qualityFloor(int q) {
  if (q < 1) q = 70;
  return std::max(45, std::min(q, std::max(60, q * 88 / 100)));
}

// Same shape for scale: 100 gives 85, 75 gives 70, 60 stays 60.
int scaleFloor(int s) {
  if (s < 1) s = 100;
  return std::max(50, std::min(s, std::max(70, s * 85 / 100)));
}

Abr::Abr(Clock& clock, AbrLink* link) : clock_(&clock), link_(link) {
}

// abrTarget is left alone, so what was learned about the path survives a controls message. A zero
// abrStepAt lets the next evaluation step without waiting out the gap.
void Abr::resetABR(const StreamControls& c) {
  std::lock_guard lk(abrMu);
  abrQ = c.quality;
  abrS = c.scale;
  abrSlow = abrFast = abrCalm = 0;
  abrStepAt = 0;
  abrFPS = 0;
  congSec = overSec = 0;
  focusDegraded = false;
  fixedDrops = 0;
  lastFixedDrop = 0;
  congSince = 0;
}

void Abr::noteSend(std::chrono::microseconds d) {
  using std::chrono::milliseconds;
  std::int64_t now = clock_->nowMs();
  if (d > milliseconds(60)) {
    // Keeps the start of the episode; later slow writes move just congAt.
    if (congSince.load() == 0) congSince = now;
    congested = true;
    congAt = now;
    fastW = 0;
  } else if (d >= milliseconds(20)) {
    // A middling write breaks the run of fast ones without declaring congestion; the fifth fast
    // write in a row ends an episode.
    fastW = 0;
  } else if (fastW.fetch_add(1) + 1 > 4) {
    congested = false;
    congSince = 0;
  }

  std::lock_guard lk(abrMu);
  if (d <= milliseconds(120)) {
    abrSlow = 0;
    if (d >= milliseconds(15)) {
      abrFast = 0;
    } else if (lastLag > 150 && now - lagAt.load() < 2500) {
      abrFast = 0;
    } else if (++abrFast >= 30) {
      abrTarget = std::min<std::int64_t>(kAbrTargetMax, std::int64_t(1.12 * double(abrTarget)));
      abrFast = 0;
    }
  } else {
    abrFast = 0;
    // The second slow mark cuts the target by a quarter, such as 3,000,000 to 2,250,000. noteLag
    // adds marks too, so one late report plus one slow write is enough.
    if (++abrSlow > 1) {
      abrTarget = std::max<std::int64_t>(kAbrTargetMin, std::int64_t(0.75 * double(abrTarget)));
      abrSlow = 0;
    }
  }
}

void Abr::noteLag(int lag) {
  if (lag < 0) return;
  std::int64_t now = clock_->nowMs();
  std::lock_guard lk(abrMu);
  lastLag = lag;
  lagAt = now;
  if (lag <= 220) return;
  // At most one cut per 2 s; reports in between describe the same backlog and just add a slow
  // mark.
  if (now - lagCutAt.load() < 2000) {
    ++abrSlow;
    return;
  }
  lagCutAt = now;
  abrTarget = std::max<std::int64_t>(kAbrTargetMin, std::min(abrTarget, std::int64_t(0.75 * double(abrTarget))));
  ++abrSlow;
  // Beyond 900 ms single steps would take too long, so all three ceilings drop at once, ignoring
  // the step gap.
  if (lag > 900) {
    abrQ = 45;
    abrS = std::max(50, abrS - 20);
    abrFPS = 8;
  }
}

void Abr::noteRTT(int rtt) {
  std::int64_t now = clock_->nowMs();
  std::lock_guard lk(abrMu);
  lastRTT = rtt;
  rttAt = now;
}

bool Abr::isCongestedRaw(std::int64_t now) {
  if (!congested.load()) return false;
  // The flag expires 3 s after the last slow write, since a quiet stream may not produce the fast
  // writes that clear it.
  if (now - congAt.load() <= 3000) return true;
  congested = false;
  congSince = 0;
  return false;
}

// Takes no abrMu, which lets abrSecond call it with the lock held.
bool Abr::isCongested() {
  PeerLinkState l = link();
  if (l.exists && l.ready) return l.congested;
  return isCongestedRaw(clock_->nowMs());
}

int Abr::recentLag() {
  std::int64_t now = clock_->nowMs();
  std::lock_guard lk(abrMu);
  return now - lagAt.load() <= 2500 ? lastLag : 0;
}

void Abr::qualityDown() { abrQ = std::max(45, abrQ - 8); }
void Abr::scaleDown() {
  if (abrS > 50) abrS = std::max(50, abrS - 15);
}
void Abr::fpsDown(int fps) {
  int f = abrFPS != 0 ? abrFPS : fps;
  // From 20 fps without a ceiling the steps are 16, 12, 8.
  abrFPS = std::max(8, f - 4);
}
void Abr::fpsUp(int fps) {
  if (abrFPS <= 0) return;
  abrFPS += 2;
  // Reaching the requested rate removes the ceiling instead of storing one equal to it.
  if (abrFPS >= fps) abrFPS = 0;
}

void Abr::degradeFocused(int fps, int S, int Q, const std::string& pref) {
  focusDegraded = true;
  if (pref != "fixfps") {
    // Outside "fixfps" a focused picture gives up frames and keeps its sharpness, stopping at 8
    // fps.
    if (abrFPS > 0 && abrFPS < 9) return;
    fpsDown(fps);
    return;
  }
  int qf = qualityFloor(Q), sf = scaleFloor(S);
  // With Q=80 and S=100 quality goes 80, 72, 70, and then scale 100, 90, 85.
  if (qf < abrQ) {
    abrQ = std::max(qf, abrQ - 8);
  } else if (sf < abrS) {
    abrS = std::max(sf, abrS - 10);
  }
}

// Compares `a` with the target in bytes per second (3,000,000 bits gives 375,000). Preference
// thresholds come first, a peer link then overrides them, and at most one step is taken per call.
void Abr::abrSecond(std::int64_t a, const StreamControls& c, AbrStream s) {
  const int fps = c.fps, Q = c.quality, S = c.scale;
  const std::string pref = c.pref.empty() ? "smooth" : c.pref;
  std::lock_guard lk(abrMu);
  std::int64_t now = clock_->nowMs();

  // 1. Inputs.
  std::int64_t tB = abrTarget / 8;
  // Repeats recentLag's test inline because calling it here would lock abrMu twice.
  int lag = now - lagAt.load() <= 2500 ? lastLag : 0;
  bool cong = isCongested();
  int rtt = now - rttAt.load() <= 3000 ? lastRTT : 0;
  if (rtt > 0) {
    std::int64_t base = rttBase.load();
    // The baseline drops at once but climbs 2 ms per evaluation, so a sudden rise stands out: base
    // 40 and rtt 200 give base 42, and 158 over it counts as high.
    if (base == 0 || rtt < base) rttBase = rtt;
    else if (rtt > base + 2) rttBase = base + 2;
  }
  std::int64_t base = rttBase.load();
  bool rttHigh = rtt >= 1 && ((base >= 1 && rtt - base > 150) || rtt > 700);
  bool rttCalm = (rtt != 0 && base != 0) ? rtt - base < 60 : true;
  congSec = cong ? congSec + 1 : 0;
  std::int64_t since = congSince.load();
  std::int64_t congFor = since >= 1 ? now - since : 0;
  // congSince follows WebSocket writes; counting congested evaluations gives a peer link's
  // congestion a duration too.
  congFor = std::max<std::int64_t>(congFor, std::int64_t(congSec) * 1000);
  bool severe = rtt > 600 || congFor > 8000;

  // 2. Over and up by preference.
  bool over = false, up = false;
  if (pref == "fixed") {
    over = severe && now - lastFixedDrop.load() >= 3000;
    up = !cong && rtt < 600 && rttCalm && a < tB * 90 / 100;
  } else if (pref == "balanced") {
    over = a > tB * 130 / 100 || lag > 350 || rttHigh || (cong && congFor > 1500);
    up = rttCalm && !(a >= tB * 60 / 100 || lag >= 180);
  } else {
    // At a 375,000 target this is over above 431,250 and may go up below 206,250; the band between
    // holds, which prevents swinging back and forth.
    over = a > tB * 115 / 100 || lag > 250 || rttHigh || cong;
    up = rttCalm && !(a >= tB * 55 / 100 || lag >= 120);
  }

  // 3. The peer link's own view wins when there is a link.
  PeerLinkState link = this->link();
  std::uint64_t buf = 0;
  if (link.exists && link.ready) {
    buf = link.buffered;
    if (buf >= 49152) abrCalm = 0;
    else ++abrCalm;
    // Between 48 and 256 KiB queued nothing moves unless the link is congested. Going up takes
    // five calm evaluations and a stream that is really sending.
    over = cong || buf > 262144;
    up = !cong && buf < 49152 && abrCalm >= 5 && a > 0;
  } else if (link.exists) {
    over = up = false;
  }

  // 4. A degraded desktop is not the network's fault.
  if (s.degraded) {
    // Cleared so that time spent degraded doesn't count towards yielding.
    overSec = 0;
    abrCalm = 0;
    return;
  }

  // 5.
  overSec = over ? overSec + 1 : 0;
  // After more than 8 overloaded evaluations in a row, or a severe one, focus no longer protects
  // the picture.
  bool yield = severe || overSec > 8;

  // 6.
  if (!over && !up) return;
  // Must precede the gap check: a step up with nothing to raise would otherwise restart the gap
  // and delay a real step down.
  if (!over && abrQ >= Q && abrS >= S && abrFPS == 0) return;
  if (now - abrStepAt < kAbrStepGapMs) return;
  abrStepAt = now;
  abrCalm = 0;
  const char* dir = over ? "降档" : "升档";
  bool foc = focused.load();
  // Logged before the change, so q, s and fps are the values being left.
  if (link.exists && link.ready) {
    logf("ABR: {}(pref={}) cong={} buf={}KB[静{} 热{}] rtt={}ms/基线{}ms lag={}ms 过载={}s 焦点={} 让步={} | q={} s={} fps={}",
         dir, pref, cong, buf / 1024, 48, 256, rtt, base, lag, overSec, foc, yield, abrQ, abrS, abrFPS);
  } else {
    logf("ABR: {}(pref={}) cong={} bytes={}/{} lag={}ms rtt={}ms/基线{}ms 过载={}s 焦点={} 让步={} | q={} s={} fps={}",
         dir, pref, cong, a, tB, lag, rtt, base, overSec, foc, yield, abrQ, abrS, abrFPS);
  }

  // Both flags can be true, for example a congested path carrying few bytes; stepping down wins.
  if (over) {
    // 7. Step down.
    if (pref == "fixed") {
      lastFixedDrop = now;
      ++fixedDrops;
    }
    if (foc && !yield) {
      degradeFocused(fps, S, Q, pref);
    } else if (pref == "fixfps") {
      // Scale goes first, then quality; frames are given up just when the overload is severe.
      if (abrS <= 50) {
        if (abrQ > 45) qualityDown();
        else if (severe) fpsDown(fps);
      } else {
        abrS = std::max(50, abrS - 15);
      }
    } else if (pref == "fixres") {
      // Frames go to 12 or below first, then quality to 45, then frames to 8, and scale last.
      if (abrFPS > 0 && abrFPS <= 12) {
        if (abrQ >= 46) qualityDown();
        else if (abrFPS > 8) fpsDown(fps);
        else if (severe) scaleDown();
      } else {
        fpsDown(fps);
      }
    } else if (s.h264) {
      // For h264 quality is left untouched: frames first, then scale.
      if (abrFPS > 0 && abrFPS <= 12) scaleDown();
      else fpsDown(fps);
    } else {
      if (abrQ <= 45) {
        if (abrS <= 50) fpsDown(fps);
        else abrS = std::max(50, abrS - 10);
      } else {
        qualityDown();
      }
      // Real congestion costs frames in the same step as well.
      if (cong) fpsDown(fps);
    }
    return;
  }

  // 8. Step up.
  if (foc) {
    if (abrQ < Q) abrQ = std::min(Q, abrQ + 6);
    else if (abrS < S) abrS = std::min(S, abrS + 6);
    else fpsUp(fps);
  } else if (pref == "fixfps") {
    if (abrS < S) abrS = std::min(S, abrS + 5);
    else if (abrQ < Q) abrQ = std::min(Q, abrQ + 4);
    else fpsUp(fps);
  } else if (abrFPS < 1) {
    // Reached once the frame ceiling is gone, so motion recovers before sharpness.
    if (abrQ < Q) abrQ = std::min(Q, abrQ + 4);
    else if (abrS < S) abrS = std::min(S, abrS + 5);
  } else {
    fpsUp(fps);
  }
}

// Lifts values to the floors, not to the full controls: 80 and 100 with current 45 and 50 become
// 70 and 85. Later evaluations do the rest.
void Abr::restoreForFocus(const StreamControls& c) {
  int qf = qualityFloor(c.quality), sf = scaleFloor(c.scale);
  std::lock_guard lk(abrMu);
  if (focusDegraded || abrQ < qf || abrS < sf || abrFPS != 0) {
    abrQ = std::max(abrQ, qf);
    abrS = std::max(abrS, sf);
    abrFPS = 0;
    abrCalm = 0;
    abrStepAt = 0;
    focusDegraded = false;
  }
}

std::pair<int, int> Abr::encParams(const StreamControls& c) {
  std::lock_guard lk(abrMu);
  // The clamp is stored, so zero adopts the controls and a lowered control takes effect on the
  // next read.
  if (abrQ <= 0 || c.quality < abrQ) abrQ = c.quality;
  if (abrS <= 0 || c.scale < abrS) abrS = c.scale;
  return {abrQ, abrS};
}

int Abr::encFPS(const StreamControls& c, bool degraded) {
  int fps = c.fps;
  if (degraded) return (fps >= 1 && fps <= 10) ? fps : 10;
  if (fps <= 0) fps = 20;
  // "turbo" ignores the ceiling; its load is handled through turboQuality.
  if (c.pref == "turbo") return fps;
  std::lock_guard lk(abrMu);
  return (abrFPS > 0 && abrFPS < fps) ? abrFPS : fps;
}

int Abr::turboQuality(int quality, std::uint64_t backlog) {
  if (quality <= 0) quality = 70;
  int b;
  if (backlog > 921600) b = 32;
  else if (backlog > 614400) b = 38;
  else if (backlog > 358400) b = 54;
  else if (backlog > 184320) b = 62;
  else b = std::min(quality, 72);
  int f = qualityFloor(quality);
  // With quality 80 and 400,000 bytes waiting the result is 54, or the floor 70 when focused. Past
  // 614,400 bytes focus no longer helps.
  int r = (backlog <= 614400 && focused.load() && b < f) ? f : b;
  return std::max(32, r);
}

void Abr::abrTick(std::int64_t bytes, std::int64_t nowMs, const StreamControls& c, AbrStream s) {
  std::int64_t ms = nowMs - prevTick_;
  // Skips the first sample, a counter that went backwards and intervals too short to measure.
  // 500,000 bytes in 1250 ms become 400,000 per second.
  if (prevBytes_ >= 0 && bytes >= prevBytes_ && ms >= 200) {
    std::int64_t kbps = (bytes - prevBytes_) * 8 / ms;
    abrSecond(kbps * 1000 / 8, c, s);
  }
  prevBytes_ = bytes;
  prevTick_ = nowMs;
}

void Abr::abrLoop(StreamHost& host) {
  // Makes the first tick record a baseline, so no rate spans two stream generations.
  prevBytes_ = -1;
  while (host.sleep(1000)) {
    AbrStream s{host.flags().degraded.load(), host.videoMode() == "h264"};
    abrTick(host.bytesSent(), clock_->nowMs(), host.controls(), s);
  }
}

}  // namespace omb::video
