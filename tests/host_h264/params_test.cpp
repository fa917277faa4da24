#include <gtest/gtest.h>
#include <stdlib.h>

#include "host/h264/h264_encoder.h"
#include "host/h264/h264_stream.h"

namespace omb::h264 {
namespace {

using Args = std::vector<std::string>;

ProbeSettings noSearch() {
  ProbeSettings s;
  s.searchPath = false;
  return s;
}

TEST(EncoderCommandLine, SoftwareWithScaleAndInputOptions) {
  EncoderArgs a{.sw = 1920, .sh = 1080, .dw = 1280, .dh = 720, .fps = 30, .crf = 24, .kbps = 2626};
  Args v = h264EncoderArgs(a);
  Args want{"-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "32", "-analyzeduration", "0", "-f",
            "rawvideo", "-pix_fmt", "bgra", "-s", "1920x1080", "-framerate", "30", "-i", "pipe:0", "-an", "-vf",
            "scale=1280:720:flags=fast_bilinear", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
            "-pix_fmt", "yuv420p", "-crf", "24", "-maxrate", "2626k", "-bufsize", "437k", "-x264-params",
            "keyint=900:min-keyint=15:scenecut=40:bframes=0:ref=1:sliced-threads=1:rc-lookahead=0:sync-lookahead=0:"
            "cabac=1:8x8dct=1:force-cfr=1",
            "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", "-flush_packets", "1", "pipe:1"};
  EXPECT_EQ(v, want);
}

TEST(EncoderCommandLine, HardwareEncodersAndBaseline) {
  EncoderArgs a{.sw = 640, .sh = 480, .dw = 640, .dh = 480, .fps = 10, .crf = 30, .kbps = 1000};
  struct Case {
    std::string enc;
    Args middle;
  } cases[] = {
      {"h264_nvenc", {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "vbr", "-cq", "30", "-b:v",
                      "1000k", "-maxrate", "1000k", "-bufsize", "500k", "-g", "300"}},
      {"h264_qsv", {"-c:v", "h264_qsv", "-preset", "medium", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize",
                    "500k", "-g", "300", "-look_ahead", "0", "-async_depth", "1"}},
      {"h264_amf", {"-c:v", "h264_amf", "-quality", "speed", "-rc", "cqp", "-qp_i", "30", "-qp_p", "30", "-maxrate",
                    "1000k", "-bufsize", "500k", "-g", "300"}},
  };
  for (auto& c : cases) {
    a.encoder = c.enc;
    Args v = h264EncoderArgs(a);
    Args mid(v.begin() + 19, v.end() - 7);  // no scale filter: sizes match
    EXPECT_EQ(mid, c.middle) << c.enc;
    EXPECT_EQ(v[4], "-probesize") << c.enc;
  }
  a.encoder = "libx264";
  a.baseline = true;
  Args v = h264EncoderArgs(a);
  EXPECT_EQ(v[24], "baseline");
  EXPECT_NE(v[34].find("cabac=0:8x8dct=0"), std::string::npos) << v[34];

  for (const char* val : {"Baseline", "BASELINE", "baseline"}) {
    ::setenv("ZP_PROFILE", val, 1);
    EXPECT_TRUE(baselineFromEnv()) << val;
  }
  ::setenv("ZP_PROFILE", "main", 1);
  EXPECT_FALSE(baselineFromEnv());
  ::unsetenv("ZP_PROFILE");
  EXPECT_FALSE(baselineFromEnv());
  EXPECT_EQ(chooseEncoder("h264_qsv", false), "h264_qsv");
  EXPECT_EQ(chooseEncoder("h264_qsv", true), "libx264");
  EXPECT_EQ(chooseEncoder("", false), "libx264");
}

struct ParamsRig {
  FFmpegLocator loc{noSearch()};
  H264State st;
  video::VideoFlags flags;
  video::StreamControls ctrl;
  int maxKbps = 0;
  std::uint64_t backlog = 0;
  std::int64_t clock = 1'000'000;
  H264Context ctx;
  ParamsRig() {
    ctx.locator = &loc;
    ctx.state = &st;
    ctx.flags = &flags;
    ctx.now = [this] { return clock; };
    ctx.getCtrl = [this] { return ctrl; };
    ctx.maxKbps = [this] { return maxKbps; };
    ctx.videoBacklog = [this] { return backlog; };
  }
};

TEST(H264Params, QualityScaleAndAnchor) {
  ParamsRig r;
  r.ctrl = {.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"};
  H264Params p = h264Params(r.ctx);  // no capturer: 1920 × 1080
  EXPECT_EQ(p.W, 1920);
  EXPECT_EQ(p.dw, 1920);
  EXPECT_EQ(p.crf, 24);
  EXPECT_EQ(r.st.encBPP.load(), 95);
  EXPECT_TRUE(p.software);
  EXPECT_EQ(anchorKbps(r.ctx, 1280, 720, 30, 0.095), 2626);
  r.maxKbps = 2000;
  EXPECT_EQ(anchorKbps(r.ctx, 1280, 720, 30, 0.095), 2000);
  r.maxKbps = 0;
  EXPECT_EQ(anchorKbps(r.ctx, 3840, 2160, 60, 0.16), 8000);
  EXPECT_EQ(anchorKbps(r.ctx, 64, 48, 30, 0.095), 720);  // 24 000 bits a frame at least
  EXPECT_EQ(anchorKbps(r.ctx, 0, 48, 30, 0.095), 600);
  EXPECT_EQ(anchorKbps(r.ctx, 1280, 720, 0, 0.095), 1751);  // fps 0 counts as 20

  struct Case {
    int q, crf;
  } crfs[] = {{70, 24}, {0, 24}, {95, 19}, {100, 19}, {20, 34}, {5, 34}, {50, 28}};
  for (auto c : crfs) {
    r.ctrl.quality = c.q == 0 ? 70 : c.q;
    EXPECT_EQ(h264Params(r.ctx).crf, c.crf) << c.q;
  }
  r.ctrl.quality = 70;
  r.ctrl.scale = 10;  // at least 20 %
  p = h264Params(r.ctx);
  EXPECT_EQ(p.dw, 384);
  EXPECT_EQ(p.dh, 216);
  r.ctrl.scale = 33;  // 633.6 × 356.4 → even
  p = h264Params(r.ctx);
  EXPECT_EQ(p.dw, 632);
  EXPECT_EQ(p.dh, 356);
}

TEST(AdaptPace, StepsUpWhenCalmDownWhenHotAndRespectsTheCap) {
  ParamsRig r;
  r.ctrl = {.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"};
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 30);
  EXPECT_EQ(r.st.paceCalm.load(), 16384);
  EXPECT_EQ(r.st.paceHot.load(), 40960);
  r.st.encPace = 20;
  r.clock += 100;  // within 300 ms: nothing
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 20);
  r.clock += 300;
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 21);
  r.backlog = 100'000;  // above hot: a quarter down, and no more than hot/backlog of it
  r.clock += 300;
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 8);
  r.backlog = 20'000;  // between calm and hot: hold
  r.st.encPace = 20;
  r.clock += 300;
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 20);
  r.st.dropAt = r.clock + 200;  // a recent refusal
  r.clock += 300;
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 15);
  EXPECT_EQ(paceFPS(r.ctx, r.ctrl), 15);
  // The session's rate limit caps the pace: 1000 kbit/s at 87 552 bits a frame.
  r.backlog = 0;
  r.st.encW = 1280;
  r.st.encH = 720;
  r.st.encBPP = 95;
  r.maxKbps = 1000;
  r.clock += 300;
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 11);
  // Turbo and degraded capture leave the pace alone.
  r.clock += 300;
  r.ctrl.pref = "turbo";
  adaptPace(r.ctx, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 11);
  EXPECT_EQ(abrBitrateKbps(r.ctx), 1000);
  r.maxKbps = 0;
  EXPECT_EQ(abrBitrateKbps(r.ctx), 3000);
}

}  // namespace
}  // namespace omb::h264
