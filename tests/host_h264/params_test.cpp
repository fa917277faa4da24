#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "host/h264/h264_encoder.h"
#include "host/h264/h264_stream.h"
#include "tests/host_video/fake_stream_host.h"

namespace omb::h264 {
namespace {

using Args = std::vector<std::string>;

ProbeSettings noSearch() {
  ProbeSettings s;
  s.searchPath = false;
  return s;
}

// The command line as FFmpeg reads it: options before "-i" describe the raw
// input, those after it the encoded output, the last word is where it goes.
// Options map to their value ("" for a flag); x264's own settings are split
// out. What matters is what each option says, not where it stands.
struct CommandLine {
  std::map<std::string, std::string> in, out, x264;
  std::string input, output;
};

CommandLine readCommandLine(const Args& v) {
  CommandLine c;
  auto* opts = &c.in;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string& w = v[i];
    if (w == "-i" && i + 1 < v.size()) {
      c.input = v[++i];
      opts = &c.out;
      continue;
    }
    if (w.empty() || w[0] != '-') {
      c.output = w;
      continue;
    }
    bool hasValue = i + 1 < v.size() && !v[i + 1].empty() && v[i + 1][0] != '-' && i + 2 < v.size();
    std::string value = hasValue ? v[++i] : std::string();
    EXPECT_EQ(opts->count(w.substr(1)), 0u) << "given twice: " << w;
    (*opts)[w.substr(1)] = value;
  }
  std::string xp = c.out.count("x264-params") ? c.out["x264-params"] : std::string();
  for (std::size_t at = 0; at < xp.size();) {
    std::size_t end = xp.find(':', at);
    if (end == std::string::npos) end = xp.size();
    std::string kv = xp.substr(at, end - at);
    auto eq = kv.find('=');
    c.x264[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    at = end + 1;
  }
  return c;
}

TEST(EncoderCommandLine, SoftwareReadsRawFramesAndWritesLowLatencyH264WithDelimiters) {
  EncoderArgs a{.sw = 1920, .sh = 1080, .dw = 1280, .dh = 720, .fps = 30, .crf = 24, .kbps = 2626};
  CommandLine c = readCommandLine(h264EncoderArgs(a));
  // Raw BGRA frames of the desktop's size on standard input, read at once.
  EXPECT_EQ(c.input, "pipe:0");
  EXPECT_EQ(c.in["f"], "rawvideo");
  EXPECT_EQ(c.in["pix_fmt"], "bgra");
  EXPECT_EQ(c.in["s"], "1920x1080");
  EXPECT_EQ(c.in["framerate"], "30");
  EXPECT_EQ(c.in["probesize"], "32");
  EXPECT_EQ(c.in["analyzeduration"], "0");
  EXPECT_EQ(c.in.count("nostdin"), 1u);
  EXPECT_EQ(c.in["loglevel"], "error");
  // A bare H.264 stream on standard output, every unit flushed, with access
  // unit delimiters (the splitter cuts on them) and no audio.
  EXPECT_EQ(c.output, "pipe:1");
  EXPECT_EQ(c.out["f"], "h264");
  EXPECT_EQ(c.out["flush_packets"], "1");
  EXPECT_EQ(c.out["bsf:v"], "h264_metadata=aud=insert");
  EXPECT_EQ(c.out.count("an"), 1u);
  // Scaled down to the encoded size, quality by CRF under a peak rate.
  EXPECT_EQ(c.out["vf"], "scale=1280:720:flags=fast_bilinear");
  EXPECT_EQ(c.out["c:v"], "libx264");
  EXPECT_EQ(c.out["pix_fmt"], "yuv420p");
  EXPECT_EQ(c.out["crf"], "24");
  EXPECT_EQ(c.out["maxrate"], "2626k");
  EXPECT_EQ(c.out["bufsize"], std::to_string(vbvKbit(2626, 30)) + "k");
  EXPECT_EQ(c.out["profile:v"], "high");
  EXPECT_EQ(c.out["preset"], "veryfast");
  // Nothing that holds frames back: no B-frames, no look-ahead, one reference.
  EXPECT_EQ(c.x264["bframes"], "0");
  EXPECT_EQ(c.x264["rc-lookahead"], "0");
  EXPECT_EQ(c.x264["sync-lookahead"], "0");
  EXPECT_EQ(c.x264["ref"], "1");
  EXPECT_EQ(c.x264["sliced-threads"], "1");
  EXPECT_EQ(c.x264["keyint"], "900");
  EXPECT_EQ(c.x264["min-keyint"], "15");
  EXPECT_EQ(c.x264["force-cfr"], "1");
  EXPECT_EQ(c.x264["cabac"], "1");
  EXPECT_EQ(c.x264["8x8dct"], "1");
  EXPECT_EQ(vbvKbit(2626, 30), 437);
}

TEST(EncoderCommandLine, HardwareEncodersAndTheBaselineProfile) {
  EncoderArgs a{.sw = 640, .sh = 480, .dw = 640, .dh = 480, .fps = 10, .crf = 30, .kbps = 1000};
  using Opts = std::map<std::string, std::string>;
  struct Case {
    std::string enc;
    Opts want;  // on top of the encoder itself; bufsize 500k, a key frame every 300 frames
  } cases[] = {
      {"h264_nvenc", {{"preset", "p1"}, {"tune", "ull"}, {"rc", "vbr"}, {"cq", "30"}, {"b:v", "1000k"},
                      {"maxrate", "1000k"}}},
      {"h264_qsv", {{"preset", "medium"}, {"b:v", "1000k"}, {"maxrate", "1000k"}, {"look_ahead", "0"},
                    {"async_depth", "1"}}},
      {"h264_amf", {{"quality", "speed"}, {"rc", "cqp"}, {"qp_i", "30"}, {"qp_p", "30"}, {"maxrate", "1000k"}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.enc);
    a.encoder = k.enc;
    CommandLine c = readCommandLine(h264EncoderArgs(a));
    EXPECT_EQ(c.out["c:v"], k.enc);
    for (auto& [opt, val] : k.want) EXPECT_EQ(c.out[opt], val) << opt;
    EXPECT_EQ(c.out["bufsize"], "500k");
    EXPECT_EQ(c.out["g"], "300");
    // Same input and output framing as software; x264's settings are not given.
    EXPECT_EQ(c.in["probesize"], "32");
    EXPECT_EQ(c.in["s"], "640x480");
    EXPECT_EQ(c.out["bsf:v"], "h264_metadata=aud=insert");
    EXPECT_EQ(c.output, "pipe:1");
    EXPECT_EQ(c.out.count("x264-params"), 0u);
    EXPECT_EQ(c.out.count("vf"), 0u);  // sizes match: no scaling
    EXPECT_EQ(c.out.count("crf"), 0u);
  }
  // Baseline ("ZP_PROFILE") turns off what that profile lacks: CABAC and 8×8 transforms.
  a.encoder = "libx264";
  a.baseline = true;
  CommandLine c = readCommandLine(h264EncoderArgs(a));
  EXPECT_EQ(c.out["profile:v"], "baseline");
  EXPECT_EQ(c.x264["cabac"], "0");
  EXPECT_EQ(c.x264["8x8dct"], "0");
  EXPECT_EQ(c.x264["bframes"], "0");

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
  video::test::FakeStreamHost host;
  video::VideoFlags& flags = host.vflags;
  video::StreamControls& ctrl = host.ctrl;
  std::atomic<int>& maxKbps = host.maxKbpsValue;
  std::atomic<std::uint64_t>& backlog = host.backlog;
  std::atomic<std::int64_t>& clock = host.now;
  H264Parts parts{.state = st, .locator = loc};
  ParamsRig() { clock = 1'000'000; }
};

TEST(H264Params, QualityScaleAndAnchor) {
  ParamsRig r;
  r.ctrl = {.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"};
  H264Params p = h264Params(r.host, r.parts);  // no capturer: 1920 × 1080
  EXPECT_EQ(p.W, 1920);
  EXPECT_EQ(p.dw, 1920);
  EXPECT_EQ(p.crf, 24);
  EXPECT_EQ(r.st.encBPP.load(), 95);
  EXPECT_TRUE(p.software);
  EXPECT_EQ(anchorKbps(r.host, r.parts, 1280, 720, 30, 0.095), 2626);
  r.maxKbps = 2000;
  EXPECT_EQ(anchorKbps(r.host, r.parts, 1280, 720, 30, 0.095), 2000);
  r.maxKbps = 0;
  EXPECT_EQ(anchorKbps(r.host, r.parts, 3840, 2160, 60, 0.16), 8000);
  EXPECT_EQ(anchorKbps(r.host, r.parts, 64, 48, 30, 0.095), 720);  // 24 000 bits a frame at least
  EXPECT_EQ(anchorKbps(r.host, r.parts, 0, 48, 30, 0.095), 600);
  EXPECT_EQ(anchorKbps(r.host, r.parts, 1280, 720, 0, 0.095), 1751);  // fps 0 counts as 20

  struct Case {
    int q, crf;
  } crfs[] = {{70, 24}, {0, 24}, {95, 19}, {100, 19}, {20, 34}, {5, 34}, {50, 28}};
  for (auto c : crfs) {
    r.ctrl.quality = c.q == 0 ? 70 : c.q;
    EXPECT_EQ(h264Params(r.host, r.parts).crf, c.crf) << c.q;
  }
  r.ctrl.quality = 70;
  r.ctrl.scale = 10;  // at least 20 %
  p = h264Params(r.host, r.parts);
  EXPECT_EQ(p.dw, 384);
  EXPECT_EQ(p.dh, 216);
  r.ctrl.scale = 33;  // 633.6 × 356.4 → even
  p = h264Params(r.host, r.parts);
  EXPECT_EQ(p.dw, 632);
  EXPECT_EQ(p.dh, 356);
}

TEST(AdaptPace, StepsUpWhenCalmDownWhenHotAndRespectsTheCap) {
  ParamsRig r;
  r.ctrl = {.fps = 30, .scale = 100, .quality = 70, .pref = "smooth"};
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 30);
  EXPECT_EQ(r.st.paceCalm.load(), 16384);
  EXPECT_EQ(r.st.paceHot.load(), 40960);
  r.st.encPace = 20;
  r.clock += 100;  // within 300 ms: nothing
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 20);
  r.clock += 300;
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 21);
  r.backlog = 100'000;  // above hot: a quarter down, and no more than hot/backlog of it
  r.clock += 300;
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 8);
  r.backlog = 20'000;  // between calm and hot: hold
  r.st.encPace = 20;
  r.clock += 300;
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 20);
  r.st.dropAt = r.clock + 200;  // a recent refusal
  r.clock += 300;
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 15);
  EXPECT_EQ(paceFPS(r.host, r.parts, r.ctrl), 15);
  // The session's rate limit caps the pace: 1000 kbit/s at 87 552 bits a frame.
  r.backlog = 0;
  r.st.encW = 1280;
  r.st.encH = 720;
  r.st.encBPP = 95;
  r.maxKbps = 1000;
  r.clock += 300;
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 11);
  // Turbo and degraded capture leave the pace alone.
  r.clock += 300;
  r.ctrl.pref = "turbo";
  adaptPace(r.host, r.parts, r.ctrl);
  EXPECT_EQ(r.st.encPace.load(), 11);
  EXPECT_EQ(abrBitrateKbps(nullptr, r.maxKbps), 1000);
  r.maxKbps = 0;
  EXPECT_EQ(abrBitrateKbps(nullptr, r.maxKbps), 3000);
}

}  // namespace
}  // namespace omb::h264
