// The session's identity and state as the terminal-services API answers
// under Wine, and the overrides from the environment.
#include <windows.h>

#include <gtest/gtest.h>

#include "host/platform/windows/session_windows.h"
#include "tests/windows/session_test_util.h"

namespace omb::host {
namespace {

using test::EnvVar;

TEST(WinSession, IdentityFollowsTheOwnSessionAndTheOverrides) {
  auto ops = win32::makeSessionOps();
  DWORD own = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own));
  SessionIdentity s = ops->currentSession();
  EXPECT_EQ(s.sid, std::to_string(own));
  EXPECT_FALSE(s.name.empty());
  {
    EnvVar id("ZEPHRANE_SESSION_ID", " 4242 ");
    EnvVar name("ZEPHRANE_SESSION_NAME", " 测试会话 ");
    s = ops->currentSession();
    EXPECT_EQ(s.sid, "4242");
    EXPECT_EQ(s.name, "测试会话");
  }
  {
    // Not a 32-bit number: the real session.
    EnvVar id("ZEPHRANE_SESSION_ID", "4294967296");
    EXPECT_EQ(ops->currentSession().sid, std::to_string(own));
  }
}

TEST(WinSession, ListStateAndDesktopAsWineAnswers) {
  auto ops = win32::makeSessionOps();
  DWORD own = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own));
  auto list = ops->enumerateSessions();
  ASSERT_TRUE(list);
  for (const auto& r : *list) {
    EXPECT_FALSE(r.sid.empty());
    EXPECT_TRUE(r.state == "active" || r.state == "connected" || r.state == "disconnected" || r.state == "idle" ||
                r.state == "other")
        << r.state;
  }
  // This desktop is the one in front: active, with its input desktop open.
  // (Wine lists no sessions and does not answer the connection state; the
  // agent counts an unknown state as active.)
  EXPECT_TRUE(ops->sessionActive(std::to_string(own)).value_or(true));
  EXPECT_EQ(ops->sessionActive("not a number"), ops->sessionActive("0"));
  EXPECT_FALSE(ops->desktopLocked());
  EXPECT_FALSE(ops->hostName().empty());
  EXPECT_NE(ops->texts().lockedMsg.find("安全桌面"), std::string::npos);
}

}  // namespace
}  // namespace omb::host
