// The WASAPI loopback on the test machine's audio: a recording that opens
// yields packets of its own format; one that cannot says which step failed.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <thread>

#include "host/platform/windows/sound_wasapi.h"

namespace omb::host::win32 {
namespace {

// The step texts an open may fail with.
bool knownFailure(const std::string& m) {
  for (const char* step : {"CoInitializeEx 失败 0x", "创建音频设备枚举器失败 0x",
                           "没有默认音频输出设备（无声卡，或远程会话里没有音频端点）", "打开音频客户端失败 0x",
                           "读取混音格式失败 0x", "不支持的混音格式（采样率 ", "初始化 loopback 失败 0x",
                           "获取采集接口失败 0x", "启动音频采集失败 0x"})
    if (m.rfind(step, 0) == 0) return true;
  return false;
}

// Set when the test runs with an output device (a sound server for Wine):
// the open must then get past the device and its mix format.
bool deviceExpected() {
  char v[8];
  return GetEnvironmentVariableA("OMB_SOUND_DEVICE", v, sizeof v) > 0;
}

void openAndRead() {
  auto rec = openWasapiLoopback();
  if (!rec) {
    const std::string& m = rec.error().message;
    EXPECT_TRUE(knownFailure(m)) << m;
    if (deviceExpected()) {
      EXPECT_EQ(m.find("没有默认音频输出设备"), std::string::npos) << m;
      EXPECT_EQ(m.find("不支持的混音格式"), std::string::npos) << m;
    }
    std::printf("no loopback here: %s\n", rec.error().message.c_str());
    return;
  }
  SoundFormat f = (*rec)->format();
  EXPECT_GT(f.rate, 0);
  EXPECT_GT(f.channels, 0);
  EXPECT_NE(f.kind, SampleKind::unsupported);
  SoundPacket p;
  for (int i = 0; i < 20; ++i) {
    auto r = (*rec)->read(p);
    ASSERT_TRUE(r) << r.error().message;
    if (!*r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // nothing collected yet
    } else if (!p.silent) {
      EXPECT_EQ(p.data.size(), std::size_t(p.frames) * f.channels * f.bytesPer);
    }
  }
}

TEST(WasapiLoopback, OpensOrSaysWhichStepFailed) {
  std::thread(openAndRead).join();
  // Twice on one thread: each recording balances its own COM start.
  std::thread([] {
    openAndRead();
    openAndRead();
  }).join();
}

TEST(WasapiLoopback, AcceptsAThreadAlreadyInAnotherApartment) {
  std::thread([] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    openAndRead();
    CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace omb::host::win32
