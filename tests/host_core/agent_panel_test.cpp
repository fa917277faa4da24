// What the tray reads of a connected agent, and what it changes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/host_core/agent_harness.h"

namespace omb::host::test {
namespace {

// Reads a running agent through its PanelHost interface and checks that the snapshot tracks the
// session and that the fixed-code toggle reaches both memory and config.json. Server messages take
// effect asynchronously, so their results are polled with eventually(). A toggle has finished
// saving when it returns, so the file is read straight away.
std::string slurpFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AgentPanel, SnapshotFollowsTheSessionAndTheToggleIsSaved) {
  Harness h;
  PanelHost& panel = *h.agent;
  UiSnapshot s = panel.uiSnapshot();
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.code, "abcdEFGH23");
  EXPECT_EQ(s.serverURL, h.srv.url());
  EXPECT_EQ(s.sid, "3");

  h.start();
  ASSERT_TRUE(eventually([&] { return panel.uiSnapshot().online; }));
  h.srv.sendJSON(Json{{"t", "session.start"}, {"viewer_ip", "10.1.2.3"}});
  ASSERT_TRUE(eventually([&] { return panel.uiSnapshot().viewerIP == "10.1.2.3"; }));
  h.agent->videoFlags().scrW = 1280;
  h.agent->videoFlags().scrH = 720;
  s = panel.uiSnapshot();
  EXPECT_EQ(s.scrW, 1280);
  EXPECT_EQ(s.scrH, 720);
  h.srv.sendJSON(Json{{"t", "session.end"}});
  ASSERT_TRUE(eventually([&] { return panel.uiSnapshot().viewerIP.empty(); }));

  FixedCodeChange c = panel.toggleFixedCode();
  EXPECT_TRUE(c.fixed);
  EXPECT_TRUE(c.saved);
  EXPECT_EQ(c.code, "abcdEFGH23");
  EXPECT_TRUE(panel.uiSnapshot().fixedCode);
  EXPECT_TRUE(h.agent->config().fixedCode);
  EXPECT_EQ(Json::parse(slurpFile(h.dir / "config.json"))["fixed_code"], true);
  c = panel.toggleFixedCode();
  EXPECT_FALSE(c.fixed);
  EXPECT_EQ(Json::parse(slurpFile(h.dir / "config.json"))["fixed_code"], false);

  // Quitting from the panel ends the connection loop.
  panel.quitHost();
  // Returns only if quitHost() made connectLoop() end. The harness destructor then finds the
  // thread no longer joinable and skips its own join.
  h.loop.join();
  EXPECT_TRUE(h.agent->ending());
}

TEST(AgentPanel, AToggleThatCannotBeSavedSaysSo) {
  Harness h;
  // A folder where the configuration file should be.
  std::filesystem::create_directories(h.dir / "config.json");
  FixedCodeChange c = h.agent->toggleFixedCode();
  // The failed write does not undo the switch: the caller gets the new state together with `saved`
  // false.
  EXPECT_TRUE(c.fixed);
  EXPECT_FALSE(c.saved);
}

}  // namespace
}  // namespace omb::host::test
