/*
 * Implements the agent's picture role by forwarding each call to the capturer, the bitrate
 * controller or the H.264 state that this module owns. Small adapters give the video code narrow
 * views of the peer links, file transfers and input, so it never sees the module itself. The
 * stream and statistics loops each build their own H.264 stream from `h264Parts()`, over the same
 * capturer, controller and `h264_`. A missing capturer or input sink is a normal case that the
 * loops are built to handle.
 */
#include "host/wiring/picture_module.h"

#include <algorithm>

#include "common/log.h"
#include "common/message.h"
#include "host/video/bw_probe.h"
#include "host/video/stat_loop.h"
#include "host/video/stream_loop.h"

namespace omb::host {

// The peer link as the bitrate controller reads it.
class PictureModule::Link final : public video::AbrLink {
 public:
  explicit Link(PeerLinks& l) : links_(l) {}
  video::PeerLinkState linkState() override {
    LinkState s = links_.state();
    return video::PeerLinkState{s.exists, s.ready, s.congested, s.buffered};
  }

 private:
  PeerLinks& links_;
};

// A probe run: filler over the ready link, results to the viewer.
class PictureModule::Probe final : public video::ProbeHost {
 public:
  explicit Probe(PictureModule& m) : m_(m) {}
  std::int64_t nowMs() override { return m_.d_.clock.nowMs(); }
  bool linkReady() override {
    LinkState s = m_.d_.links.state();
    return s.exists && s.ready;
  }
  std::uint64_t buffered() override { return m_.d_.links.buffered(); }
  bool sendProbe(ByteView msg) override { return m_.d_.links.sendProbe(msg); }
  void sendJSON(const std::string& json) override {
    // Text that does not parse as a JSON object is dropped without a log line.
    if (auto m = parseObject(json)) m_.d_.control.sendJSON(*m);
  }
  // A negative wait becomes 0, so -5 does not wait.
  void sleep(int ms) override { m_.d_.clock.sleepFor(std::max(ms, 0), nullptr); }

 private:
  PictureModule& m_;
};

class PictureModule::Transfers final : public h264::TransferActivity {
 public:
  explicit Transfers(FileSink& f) : files_(f) {}
  bool busy() override { return files_.busy(); }
  std::int64_t busyAt() override { return files_.busyAt(); }

 private:
  FileSink& files_;
};

class PictureModule::Healer final : public video::ButtonHealer {
 public:
  explicit Healer(InputSink& i) : input_(i) {}
  void healStuckMouseButton(int w, int h) override { input_.healStuckMouseButton(w, h); }

 private:
  InputSink& input_;
};

namespace {

// Null means no picture for either reason: no platform was given (silent) or creation failed
// (logged). Callers therefore need only test `cap_`.
std::unique_ptr<video::Capturer> makeCapturer(std::unique_ptr<video::CapturePlatform> platform,
                                              Clock& clock) {
  if (!platform) return nullptr;
  auto r = video::NewCapturer(std::move(platform), clock);
  if (!r.cap) logf("采集初始化失败: {}", r.error);
  return std::move(r.cap);
}


}  // namespace

// Members are built in declaration order, so `d_` takes over `deps` first and everything after it
// must read `d_`. `d_.capture` is empty once `cap_` is made. `abr_` keeps a raw pointer to
// `link_`, which is declared earlier and so is destroyed later.
PictureModule::PictureModule(PictureDeps deps)
    : d_(std::move(deps)),
      link_(std::make_unique<Link>(d_.links)),
      transfers_(std::make_unique<Transfers>(d_.files)),
      healer_(d_.input ? std::make_unique<Healer>(*d_.input) : nullptr),
      cap_(makeCapturer(std::move(d_.capture), d_.clock)),
      abr_(d_.clock, link_.get()) {}

// Defined here because the adapters are incomplete types in the header, and `unique_ptr` needs
// them complete to delete them.
PictureModule::~PictureModule() = default;

// The parts hold borrowed pointers into this module, so a stream built from them must not outlive
// it.
h264::H264Parts PictureModule::h264Parts() {
  return h264::H264Parts{.state = h264_, .locator = d_.locator, .cap = cap_.get(), .abr = &abr_, .files = transfers_.get(),
                         .clock = &d_.clock};
}

void PictureModule::streamLoop(video::StreamHost& host) {
  // Stored before the capturer check, so `bitrateKbps()` knows the session's limit even when the
  // loop only idles.
  maxKbps_ = host.maxKbps();
  if (!cap_) {
    // Nothing to show: idle until the generation ends.
    while (host.sleep(1000)) {
    }
    return;
  }
  h264::H264Stream h264(h264Parts());
  video::streamLoop(host, video::JpegParts{.cap = cap_.get(), .abr = &abr_, .h264 = &h264});
}

void PictureModule::statLoop(video::StreamHost& host) {
  h264::H264Stream h264(h264Parts());
  video::statLoop(host, video::StatParts{.abr = &abr_, .cap = cap_.get(), .h264 = &h264, .input = healer_.get()});
}

void PictureModule::abrLoop(video::StreamHost& host) { abr_.abrLoop(host); }

void PictureModule::bandwidthProbe() {
  Probe p(*this);
  video::runBwProbe(p, d_.flags);
}

void PictureModule::resetBitrate() { abr_.resetABR(d_.controls.controls()); }
void PictureModule::focus(bool on) { abr_.focused = on; }
void PictureModule::restoreForFocus() { abr_.restoreForFocus(d_.controls.controls()); }
// Clamped before narrowing to int: -5 becomes 0, and anything above 2^30 becomes 2^30.
void PictureModule::noteLag(std::int64_t ms) { abr_.noteLag(int(std::clamp<std::int64_t>(ms, 0, 1 << 30))); }
std::int64_t PictureModule::recentLag() { return abr_.recentLag(); }
// Only the top is capped; -1 reaches the controller as -1.
void PictureModule::noteRtt(std::int64_t ms) { abr_.noteRTT(int(std::min<std::int64_t>(ms, 1 << 30))); }
void PictureModule::noteSend(std::chrono::microseconds took) { abr_.noteSend(took); }
std::int64_t PictureModule::bitrateKbps() { return h264::abrBitrateKbps(&abr_, maxKbps_.load()); }
std::int64_t PictureModule::meanUnitBytes() { return h264_.avgAUBytes.load(); }
std::int64_t PictureModule::lastKeyKiB() { return h264_.lastKeyKB.load(); }
void PictureModule::resetPacing() { h264_.resetPace(); }
void PictureModule::requestKey() { h264_.requestKey(); }
// 0 by 0 stands for having no capturer.
std::pair<int, int> PictureModule::captureSize() { return cap_ ? cap_->Size() : std::pair{0, 0}; }
bool PictureModule::encoderPresent() { return !d_.locator.ffmpegPath().empty(); }
bool PictureModule::h264Disabled() { return video::h264Disabled(d_.flags, d_.clock.nowMs()); }
void PictureModule::installEncoder() { d_.installer.installFFmpegAsync(d_.install); }

}  // namespace omb::host
