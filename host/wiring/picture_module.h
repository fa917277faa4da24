#pragma once
// `PictureModule`: the host's picture (capture, the JPEG and H.264 streams,
// statistics, bitrate control, bandwidth probe, encoder installation) behind
// the `PictureSink` role the agent talks to. It owns the capturer, the bitrate
// controller and the H.264 state; everything else it is handed.
#include <atomic>
#include <memory>
#include <utility>

#include "common/clock.h"
#include "host/core/seams.h"
#include "host/h264/ffmpeg_install.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/h264/h264_stream.h"
#include "host/h264/install_host.h"
#include "host/video/abr.h"
#include "host/video/capture_platform.h"
#include "host/video/capturer.h"
#include "host/video/stream_controls.h"
#include "host/video/video_flags.h"

namespace omb::host {

// What the picture module is made with; every reference outlives it.
struct PictureDeps {
  h264::FFmpegLocator& locator;
  h264::FFmpegInstaller& installer;
  h264::InstallHost& install;
  PeerLinks& links;  // link state for the bitrate controller; the probe's carrier
  FileSink& files;   // a running transfer pauses the H.264 picture
  InputSink* input = nullptr;  // stuck-button healing; none: skipped
  // Outside a generation: the probe's "bw.start"/"bw.end", the viewer's
  // controls for bitrate resets, and the agent's video flags (probe busy and
  // result, H.264 broken).
  ControlSender& control;
  video::ControlsSource& controls;
  video::VideoFlags& flags;
  // Wall time for the capturer and the bitrate controller, and the probe's waits.
  Clock& clock;
  // The screen to capture; none: no capturer (the loops idle).
  std::unique_ptr<video::CapturePlatform> capture;
};

class PictureModule final : public PictureSink {
 public:
  explicit PictureModule(PictureDeps deps);
  ~PictureModule() override;
  PictureModule(const PictureModule&) = delete;
  PictureModule& operator=(const PictureModule&) = delete;

  void streamLoop(video::StreamHost& host) override;
  void statLoop(video::StreamHost& host) override;
  void abrLoop(video::StreamHost& host) override;
  void bandwidthProbe() override;
  void resetBitrate() override;
  void focus(bool on) override;
  void restoreForFocus() override;
  void noteLag(std::int64_t ms) override;
  std::int64_t recentLag() override;
  void noteRtt(std::int64_t ms) override;
  void noteSend(std::chrono::microseconds took) override;
  std::int64_t bitrateKbps() override;
  std::int64_t meanUnitBytes() override;
  std::int64_t lastKeyKiB() override;
  void resetPacing() override;
  void requestKey() override;
  std::pair<int, int> captureSize() override;
  bool encoderPresent() override;
  bool h264Disabled() override;
  void installEncoder() override;

 private:
  class Link;
  class Probe;
  class Transfers;
  class Healer;
  h264::H264Parts h264Parts();

  PictureDeps d_;
  std::unique_ptr<Link> link_;
  std::unique_ptr<Transfers> transfers_;
  std::unique_ptr<Healer> healer_;
  std::unique_ptr<video::Capturer> cap_;
  video::Abr abr_;
  h264::H264State h264_;
  // The session's rate limit as the latest generation told it (≤ 0: none);
  // the bitrate the send budget reads stays under it.
  std::atomic<int> maxKbps_{0};
};

}  // namespace omb::host
