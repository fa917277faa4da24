#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "common/media.h"
#include "host/h264/ffmpeg_probe.h"
#include "host/video/stream_loop.h"
#include "stream_rig.h"

namespace omb::h264 {
namespace {

using test::StreamRig;

TEST(H264Loop, KeyFrameRequestsAreDebouncedBy1500ms) {
  StreamRig r;
  bool first = false, second = false;
  r.script = [&](std::int64_t t) {
    if (!first && t >= r.t0 + 2000) {
      first = true;
      r.st.requestKey();
    }
    if (!second && t >= r.t0 + 3000) {
      second = true;
      r.st.requestKey();
    }
  };
  EXPECT_FALSE(r.run(5000));
  auto starts = r.startsSinceT0();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], 0);
  EXPECT_GE(starts[1], 2000);
  EXPECT_LT(starts[1], 2100);
  EXPECT_GT(starts[2], 3500);  // 1.5 s after the first request's rebuild
  EXPECT_LT(starts[2], 3600);
  EXPECT_EQ(r.st.refreshReq.load(), 2);
  EXPECT_TRUE(logContains("控制端请求关键帧，重建编码器补 IDR"));
}

TEST(H264Loop, QualityChangeWaits10sSizeChangeWaits600ms) {
  StreamRig r;
  bool scaled = false, requal = false;
  r.script = [&](std::int64_t t) {
    std::lock_guard lk(r.mu);
    if (!scaled && t >= r.t0 + 200) {
      scaled = true;
      r.ctrl.scale = 50;
    }
    if (!requal && t >= r.t0 + 2000) {
      requal = true;
      r.ctrl.quality = 50;  // crf 24 → 28; the tiny picture keeps the rate at its floor
    }
  };
  EXPECT_FALSE(r.run(12'000));
  auto starts = r.startsSinceT0();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GT(starts[1], 600);
  EXPECT_LT(starts[1], 700);
  EXPECT_GT(starts[2], starts[1] + 10'000);
  EXPECT_LT(starts[2], starts[1] + 10'100);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.encoders[1]->dw, 32);
  // Each start told the viewer.
  int modes = 0;
  for (auto& j : r.json) modes += j.find("\"codec\":\"h264\"") != std::string::npos;
  EXPECT_EQ(modes, 3);
  EXPECT_NE(r.json[0].find("\"enc\":\"x264\""), std::string::npos) << r.json[0];
}

TEST(H264Loop, BacklogGateSkipsTwoPassesThenEncodes) {
  StreamRig r;
  r.screen.changing = true;
  r.backlog = 100'000;
  r.budget = 50'000;
  int passes = 0;
  r.script = [&](std::int64_t) { ++passes; };
  r.run(3000);
  int grabsGated = r.screen.copies.load() - 1;  // one grab built the capturer
  EXPECT_GE(grabsGated, 1);
  EXPECT_NEAR(grabsGated, passes / 3, 1) << passes;  // every third pass
  EXPECT_TRUE(logContains("H.264 背压限流：发送积压 97 KB（上限 48 KB），暂缓编码 1 帧"));
  {
    std::lock_guard lk(r.mu);
    r.ctrl.pref = "turbo";
  }
  int before = r.screen.copies.load();
  passes = 0;
  r.run(1000);
  EXPECT_NEAR(r.screen.copies.load() - before, passes, 1);  // turbo ignores the gate
}

TEST(H264Loop, StillScreenWritesEvery120msAndNewFramesTwice) {
  // The same whether or not the platform can tell a still screen, which
  // then is copied once only.
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage);
    StreamRig r;
    r.screen.tracksDamage = damage;
    r.ctrl.fps = 30;
    r.run(1200);
    // Still: the first frame twice, then one write per 120 ms or so.
    int still = r.writes.load();
    EXPECT_GE(still, 8);
    EXPECT_LE(still, 11);
    if (damage) EXPECT_EQ(r.screen.copies.load(), 1);
    // A change after the gap is written twice.
    r.screen.pixels[100] = 7;
    r.screen.drawn = true;
    int before = r.writes.load();
    r.run(20);
    EXPECT_EQ(r.writes.load() - before, 2);
  }
}

TEST(H264Loop, FifthWriteFailureFallsBackToJpegWithAWholeFrame) {
  StreamRig r;
  r.failWrites = true;
  bool fellBack = false;
  // Through the JPEG loop's hand-over: the picture continues as JPEG.
  struct HandOver final : video::H264Loop {
    StreamRig& r;
    bool& fellBack;
    HandOver(StreamRig& rig, bool& f) : r(rig), fellBack(f) {}
    bool ready() override { return true; }
    bool run(video::StreamHost& host) override { return fellBack = streamLoopH264(host, r.parts()); }
  } handOver(r, fellBack);
  video::Abr abr;
  std::vector<int> kinds;
  r.host.onMedia = [&](ByteView m, bool) {
    kinds.push_back(m.empty() ? -1 : m[0]);
    return true;
  };
  r.endAt = r.clock + 10'000;
  video::streamLoop(r.host, video::JpegParts{.cap = r.cap.get(), .abr = &abr, .h264 = &handOver});
  EXPECT_TRUE(fellBack);
  EXPECT_EQ(r.startsSinceT0().size(), 5u);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.mode, "jpeg");
  // The viewer is told of the fallback, then the JPEG loop announces its picture.
  auto told = std::find_if(r.json.begin(), r.json.end(), [](const std::string& j) {
    return j.find(R"("codec":"jpeg","reason":"encoder_failed")") != std::string::npos;
  });
  ASSERT_NE(told, r.json.end());
  ASSERT_EQ(r.json.end() - told, 2);
  EXPECT_NE(told[1].find(R"("t":"agent.screen")"), std::string::npos) << told[1];
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], 1);  // a whole JPEG frame first
  EXPECT_TRUE(logContains("编码器连续失败，回退 JPEG 编码"));
}

TEST(H264Loop, EncoderStartFailureFallsBackAtOnce) {
  StreamRig r;
  r.startError = "未找到 " + ffmpegExeName();
  EXPECT_TRUE(r.run(1000));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.mode, "jpeg");
  ASSERT_EQ(r.json.size(), 1u);
  EXPECT_EQ(r.json[0], R"({"codec":"jpeg","reason":"未找到 )" + ffmpegExeName() + R"(","t":"video.mode"})");
  EXPECT_TRUE(logContains("启动 H.264 编码器失败，回退 JPEG: 未找到 " + ffmpegExeName()));
}

TEST(SendVideoAU, BrokenChainDropsPredictedUnitsUntilAKeyGetsThrough) {
  StreamRig r;
  r.st.encW = 64;
  r.st.encH = 48;
  std::vector<Bytes> sent;
  bool accept = true;
  r.host.onMedia = [&](ByteView m, bool) {
    if (!accept) return false;
    sent.emplace_back(m.begin(), m.end());
    return true;
  };
  r.host.inputIt = 77;
  Bytes key{0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0, 0, 1, 0x65, 1};
  Bytes p{0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x41, 1, 2, 3};
  sendVideoAU(r.host, r.parts(), key, true, 10);
  ASSERT_EQ(sent.size(), 1u);
  auto hdr = std::string(asText(ByteView(sent[0]).subspan(5, sent[0].size() - 5 - key.size())));
  EXPECT_EQ(sent[0][0], 4);
  EXPECT_EQ(hdr, R"({"w":64,"h":48,"sw":0,"sh":0,"cx":5,"cy":6,"ts":10,"key":1,"cs":"avc1.64001f","seq":1,"it":77})");
  accept = false;
  sendVideoAU(r.host, r.parts(), p, false, 11);  // refused: the chain breaks
  EXPECT_TRUE(r.st.chainBroken.load());
  EXPECT_TRUE(logContains("发送层丢了 P 帧"));
  accept = true;
  sendVideoAU(r.host, r.parts(), p, false, 12);
  EXPECT_EQ(sent.size(), 1u);  // not offered
  EXPECT_FALSE(r.st.needIdr.load());
  r.clock += 801;
  sendVideoAU(r.host, r.parts(), p, false, 13);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(r.st.needIdr.load());  // key frame asked for after 800 ms
  accept = false;
  sendVideoAU(r.host, r.parts(), key, true, 14);  // a refused key unit changes nothing
  EXPECT_TRUE(r.st.chainBroken.load());
  accept = true;
  sendVideoAU(r.host, r.parts(), key, true, 15);
  EXPECT_FALSE(r.st.chainBroken.load());
  sendVideoAU(r.host, r.parts(), p, false, 16);
  EXPECT_EQ(sent.size(), 3u);  // predicted units flow again
  EXPECT_EQ(r.flags.framesSent.load(), 3);
}

}  // namespace
}  // namespace omb::h264
