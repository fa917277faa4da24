// The single-instance lock of a session: the named mutex refuses a second
// instance (in this process and in another), and the later start's wake
// reaches the running one.
#include <windows.h>
#include <sddl.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/process.h"
#include "host/platform/windows/session_windows.h"
#include "tests/windows/session_test_util.h"

namespace omb::host {
namespace {

using namespace std::chrono_literals;

// A session id of this run only: Wine's objects outlive a test that failed.
std::string uniqueSid(int n) { return std::to_string(::GetCurrentProcessId() * 10 + n); }

int runChildLock(const std::string& sid) {
  std::string err;
  auto p = Process::start({test::childPath(), "lock", sid}, err, {.in = false, .out = false, .err = false});
  if (!p) {
    ADD_FAILURE() << err;
    return -1;
  }
  int code = p->waitFor(20000);
  EXPECT_NE(code, -2) << "the lock child hangs";
  return code;
}

TEST(WinInstance, SecondInstanceIsRefusedAndWakesTheFirst) {
  std::string sid = uniqueSid(1), err;
  auto first = win::makeInstanceLock();
  ASSERT_TRUE(first->acquire(sid, &err));
  EXPECT_EQ(err, "");
  std::atomic<int> woken{0};
  first->onWake([&] { woken++; });

  // Another process of the same session: refused, and its wake arrives.
  EXPECT_EQ(runChildLock(sid), 0);
  EXPECT_TRUE(test::waitUntil([&] { return woken == 1; }, 5000ms));

  // A second lock in this process is refused too.
  auto second = win::makeInstanceLock();
  EXPECT_FALSE(second->acquire(sid, &err));
  EXPECT_TRUE(second->wakeRunning(sid));
  EXPECT_TRUE(test::waitUntil([&] { return woken == 2; }, 5000ms));

  // Another session's lock is independent.
  EXPECT_EQ(runChildLock(uniqueSid(2)), 1);

  // Gone with its holder (the refused one lets go too): the next start gets
  // it, and a wake with nobody running finds no window.
  first.reset();
  second.reset();
  auto third = win::makeInstanceLock();
  EXPECT_FALSE(third->wakeRunning(sid));
  EXPECT_TRUE(third->acquire(sid, &err));
  EXPECT_EQ(woken, 2);
}

TEST(WinInstance, AMutexWeMayNotOpenCountsAsTaken) {
  // What an elevated instance's mutex looks like to a normal start: it
  // exists, and opening it is denied.
  std::string sid = uniqueSid(3), err;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring name = L"Local\\Ombervale-Host-" + std::wstring(sid.begin(), sid.end());
  HANDLE held = ::CreateMutexW(&sa, FALSE, name.c_str());
  ::LocalFree(sd);
  ASSERT_NE(held, nullptr);
  auto lock = win::makeInstanceLock();
  EXPECT_FALSE(lock->acquire(sid, &err));
  EXPECT_EQ(err, "");
  ::CloseHandle(held);
}

}  // namespace
}  // namespace omb::host
