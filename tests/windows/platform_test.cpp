// What the host's start-up gets from createHostPlatform() on Windows: no seam
// left empty, and each device answering on the test desktop.
#include <algorithm>

#include <gtest/gtest.h>

#include "host/core/platform.h"
#include "host/files/volumes.h"
#include "host/input/input_injector.h"
#include "host/video/capture_platform.h"

using namespace omb;
using namespace omb::host;

TEST(WindowsPlatform, EverySeamHasABackEndThatAnswers) {
  HostPlatform p = createHostPlatform();
  ASSERT_TRUE(p.session && p.instance && p.system && p.devices && p.tray && p.clipboard);

  EXPECT_FALSE(p.session->currentSession().sid.empty());

  auto capture = p.devices->capture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->virtualDesktop(), (video::DesktopRect{0, 0, 1280, 800}));

  std::string why;
  auto input = p.devices->input(&why);
  ASSERT_TRUE(input) << why;

  auto volumes = p.devices->volumes();
  ASSERT_TRUE(volumes);
  auto roots = volumes->roots();
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:"), roots.end());

  // Wine records no loopback: a clear error, never a crash or a silent nothing.
  auto sound = p.devices->openLoopback();
  if (!sound) {
    EXPECT_FALSE(sound.error().message.empty());
  }
}
