// Process-level services on Windows: same-session siblings ended through
// tasklist and taskkill, firewall rules through netsh (console output in code
// page 936), the self-restart through cmd.exe, and the process facts the
// heartbeat and the panel show. The system tools are stand-ins (the child
// copied under their names) in a folder of their own.
#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/process.h"
#include "host/platform/windows/process_info_windows.h"
#include "host/platform/windows/session_windows.h"
#include "tests/windows/session_test_util.h"

namespace omb::host {
namespace {

using namespace std::chrono_literals;

using test::EnvVar;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WinSystem : public testing::Test {
 protected:
  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
    for (const wchar_t* t : {L"tasklist.exe", L"taskkill.exe", L"netsh.exe"}) tools_.copyChild(t);
  }
  std::unique_ptr<SystemOps> ops(const std::string& image = "OmbervaleHost.exe") {
    return win32::makeSystemOps({.hostImage = image, .toolDir = test::utf8(tools_.path())});
  }
  test::ScratchDir tools_;
};

TEST_F(WinSystem, SiblingsOfThisSessionAreEndedOthersLeft) {
  DWORD own = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &own));
  std::string err;
  auto a = Process::start({test::childPath(), "hang"}, err);
  auto b = Process::start({test::childPath(), "hang"}, err);
  auto other = Process::start({test::childPath(), "hang"}, err);
  ASSERT_TRUE(a && b && other) << err;
  // Listed: two siblings here, one "in another session", and ourselves.
  std::string s = std::to_string(own);
  EnvVar rows("OMB_FAKE_TASKS", std::to_string(a->pid()) + ":" + s + "," + std::to_string(other->pid()) + ":" +
                                    std::to_string(own + 1) + "," + std::to_string(::GetCurrentProcessId()) + ":" +
                                    s + "," + std::to_string(b->pid()) + ":" + s);
  EXPECT_EQ(ops("omb_session_child.exe")->cleanupStaleSiblings(), 2);
  EXPECT_EQ(a->waitFor(5000), 1);
  EXPECT_EQ(b->waitFor(5000), 1);
  EXPECT_EQ(other->waitFor(0), -2);
  EXPECT_TRUE(logContains("清理同会话残留实例 pid=" + std::to_string(a->pid()) + "（会话 " + s + "）"));
  // A pid that is gone: taskkill fails, nothing counted.
  EnvVar gone("OMB_FAKE_TASKS", std::to_string(a->pid()) + ":" + s);
  a.reset();
  EXPECT_EQ(ops("omb_session_child.exe")->cleanupStaleSiblings(), 0);
}

TEST_F(WinSystem, FirewallRulesCheckedThenAddedWithNetshOutputDecoded) {
  auto netshLog = tools_.path() / L"netsh.log";
  EnvVar log("OMB_FAKE_NETSH_LOG", test::utf8(netshLog));
  auto sys = ops();
  // The UDP rule is there, the TCP one cannot be added without rights.
  EXPECT_FALSE(sys->ensureFirewallRules());
  std::string exe = sys->executablePath();
  EXPECT_EQ(slurp(netshLog), "advfirewall|firewall|show|rule|name=Ombervale-UDP\n"
                             "advfirewall|firewall|show|rule|name=Ombervale-TCP\n"
                             "advfirewall|firewall|add|rule|name=Ombervale-TCP|dir=in|action=allow|program=" +
                                 exe + "|protocol=TCP|profile=any|enable=yes\n");
  EXPECT_TRUE(logContains("防火墙：添加 TCP 入站放行失败（可能未提权）：exit status 1 请求的操作需要提升。"));
  EXPECT_FALSE(logContains("UDP 入站"));
}

TEST_F(WinSystem, RestartStartsTheProgramAgainThroughCmdWithThePathQuoted) {
  test::ScratchDir dir;
  std::string prog = dir.copyChild(L"omb host copy.exe");
  auto mark = dir.path() / L"restarted.txt";
  EnvVar env("OMB_RESTART_MARK", test::utf8(mark));
  win32::makeSystemOps()->launchRestart(prog, true);
  // cmd waits about two seconds first.
  ASSERT_TRUE(test::waitUntil([&] { return slurp(mark) == "-autostart\n-hidden\n"; }, 20000ms)) << slurp(mark);
}

TEST_F(WinSystem, ProcessFacts) {
  auto sys = ops();
  std::string exe = sys->executablePath();
  EXPECT_NE(exe.find("session_tests.exe"), std::string::npos) << exe;
  EXPECT_TRUE(sys->isRegularFile(exe));
  EXPECT_FALSE(sys->isRegularFile(test::utf8(tools_.path())));
  EXPECT_FALSE(sys->isRegularFile(test::utf8(tools_.path() / L"absent.exe")));
  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(sys->randomBytes(a, sizeof a));
  ASSERT_TRUE(sys->randomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
  int before = sys->liveThreads();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) ::Sleep(1);
  });
  // At least ours more (the system may start threads of its own meanwhile).
  EXPECT_GE(sys->liveThreads(), before + 1);
  stop = true;
  t.join();
  EXPECT_GT(sys->heapMiB(), 0.0);
  EXPECT_NE(sys->stackDump().find("session_tests.exe+0x"), std::string::npos) << sys->stackDump();
  EXPECT_EQ(sys->osName(), "Windows");
}

TEST_F(WinSystem, WindowOwnerDescriptions) {
  EXPECT_EQ(win32::windowProcInfo(nullptr), "无");
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OmbProcInfoTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  // A title of 41 characters shows as 40 and "…".
  std::wstring title(41, L'标');
  HWND w = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  std::string text = win32::windowProcInfo(w);
  std::string shown;
  for (int i = 0; i < 40; i++) shown += "标";
  EXPECT_EQ(text.rfind("session_tests.exe pid=" + std::to_string(::GetCurrentProcessId()) + " 提升=", 0), 0u)
      << text;
  EXPECT_NE(text.find(" 标题=\"" + shown + "…\""), std::string::npos) << text;
  DestroyWindow(w);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  // The token's facts are readable for ourselves.
  win32::ProcessFacts self = win32::processInfo(::GetCurrentProcessId());
  EXPECT_EQ(self.image, "session_tests.exe");
  EXPECT_EQ(win32::selfElevated(), self.elevated);
}

}  // namespace
}  // namespace omb::host

namespace omb::host {
namespace {

// A fault says what and where on stderr and ends the process with its code,
// with no dialog left waiting on an unattended machine.
TEST(WinCrashReport, AFaultIsNamedOnStderrAndEndsTheProcess) {
  std::string err;
  auto p = Process::start({test::childPath(), "crash"}, err);
  ASSERT_TRUE(p) << err;
  std::string text;
  std::uint8_t buf[4096];
  while (std::size_t n = p->readErr(buf, sizeof buf)) text.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(static_cast<unsigned>(p->waitFor(20000)), 0xC0000005u) << text;
  EXPECT_EQ(text.rfind("host: fatal exception 0xC0000005 at ", 0), 0u) << text;
  EXPECT_NE(text.find("  omb_session_child.exe+0x"), std::string::npos) << text;
}

}  // namespace
}  // namespace omb::host
