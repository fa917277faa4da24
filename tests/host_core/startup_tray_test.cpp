// Start-up hands the tray its facts, honours "-hidden" and connects a later
// start's wake request to the panel.
#include <gtest/gtest.h>

#include "common/log.h"
#include "host/core/startup.h"
#include "tests/host_core/fakes.h"
#include "tests/host_tray/fake_tray.h"
#include "tests/support/temp_dir.h"

namespace omb::host::test {
namespace {

struct Outcome {
  bool shownAtStart = false;
  int showsAfterWake = 0;
};

Outcome runWithTray(std::vector<std::string> args, bool trayStarts = true) {
  omb::test::TempDir tmp;
  std::filesystem::create_directories(tmp.dir() / "Ombervale");
  // A server nobody answers: no embedded service, the host keeps dialling.
  omb::test::writeFile(tmp / "Ombervale/config.json", R"({"server":"http://127.0.0.9:9"})");
  FakePlatform fp;
  fp.system->firewallOpen = false;
  auto owned = std::make_unique<FakeTrayUi>();
  FakeTrayUi* ui = owned.get();
  ui->startOK = trayStarts;
  fp.plat.tray = std::move(owned);
  StartOptions opts;
  opts.env = [&](const char* name) { return std::string(name) == "APPDATA" ? tmp.path : std::string(); };
  Outcome r;
  FakeInstance* inst = fp.instance;
  opts.ready = [&](Agent& a) {
    r.shownAtStart = ui->shownAtStart;
    if (inst->wake) inst->wake();
    r.showsAfterWake = ui->shows;
    a.shutdown();
  };
  EXPECT_EQ(runHost(args, fp.plat, opts), 0);
  // The tray is stopped before runHost returns; the wake hook is cleared.
  EXPECT_EQ(ui->stopped, trayStarts);
  EXPECT_FALSE(inst->wake);
  EXPECT_EQ(ui->tooltips.size(), trayStarts ? 1u : 0u);
  return r;
}

TEST(StartupTray, ShownUnlessHiddenAndRaisedByALaterStart) {
  Outcome shown = runWithTray({"-autostart"});
  EXPECT_TRUE(shown.shownAtStart);
  EXPECT_EQ(shown.showsAfterWake, 1);

  Outcome hidden = runWithTray({"-autostart", "-hidden"});
  EXPECT_FALSE(hidden.shownAtStart);
  EXPECT_EQ(hidden.showsAfterWake, 1);
  EXPECT_TRUE(logContains("收到同会话新启动的唤起请求"));
}

TEST(StartupTray, NoDesktopLeavesTheHostRunningWithoutUi) {
  Outcome r = runWithTray({}, false);
  EXPECT_EQ(r.showsAfterWake, 0);
  EXPECT_TRUE(logContains("托盘：消息窗口创建失败，界面不可用"));
}

}  // namespace
}  // namespace omb::host::test
