// The viewer's Windows back ends: discovery through Winsock against a host's
// socket on loopback, the adapters' addresses, and the scan-code table
// checked against the system's US keyboard layout.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "viewer/discover/discover.h"
#include "viewer/ui/native_keys.h"

namespace omb::viewer {
namespace {

using namespace std::chrono_literals;

// A host's discovery socket on 127.0.0.1: answers the first query for the
// code with every scripted reply, in order.
class Responder {
 public:
  explicit Responder(std::vector<std::string> replies) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this, replies = std::move(replies)] {
      char buf[512];
      sockaddr_in from{};
      int fromLen = sizeof from;
      int n = recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) return;
      query_ = std::string(buf, std::size_t(n));
      for (const auto& r : replies)
        sendto(s_, r.data(), int(r.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });
  }
  ~Responder() {
    closesocket(s_);  // ends a read still waiting
    if (th_.joinable()) th_.join();
    WSACleanup();
  }
  int port() const { return port_; }
  std::string query() {
    if (th_.joinable()) th_.join();
    return query_;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread th_;
  std::string query_;
};

TEST(WinsockDiscovery, FindsTheHostSkippingInvalidAnswers) {
  Responder host({"ovd1 AbCdEfGhJk 47600", "OVD1 AbCdEfGhJk 0", "OVD1 AbCdEfGhJk 70000", "OVD1 otherother 47600",
                  "OVD1 abcdefghjk 47605 extra"});
  // The host's port in the middle of the range: the others are closed.
  auto found = discoverLAN("AbCdEfGhJk", 3s, host.port() - 1, host.port() + 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "127.0.0.1:47605");
  EXPECT_EQ(host.query(), "OVD1 AbCdEfGhJk");
}

TEST(WinsockDiscovery, NotFoundWhenNothingValidAnswers) {
  Responder host({"OVD1 AbCdEfGhJk 0"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverLAN("AbCdEfGhJk", 300ms, host.port(), host.port()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(WinsockDiscovery, AdapterAddressesGiveTheTargets) {
  auto ifaces = localInterfaces();
  ASSERT_TRUE(ifaces);
  for (const auto& i : *ifaces) {
    // A mask is a run of ones from the top.
    std::uint32_t host = ~i.mask;
    EXPECT_EQ(host & (host + 1), 0u) << std::hex << i.addr << "/" << i.mask;
  }
  auto targets = broadcastTargets();
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "127.0.0.1");
  EXPECT_EQ(targets[1], "255.255.255.255");
  EXPECT_EQ(targets, broadcastTargetsFrom(ifaces));
}

// What the system's US layout makes of a scan code (0x1xx: with the E0
// prefix).
int systemVk(unsigned scan, HKL us) {
  UINT code = (scan & 0xFF) | (scan & 0x100 ? 0xE000 : 0);
  return int(MapVirtualKeyExW(code, MAPVK_VSC_TO_VK_EX, us));
}

TEST(Win32ScanCodes, AgreeWithTheUsLayout) {
  HKL us = LoadKeyboardLayoutW(L"00000409", 0);
  ASSERT_NE(us, nullptr);
  // Where the table differs on purpose: keypad keys by position (the layout
  // gives their NumLock-off meaning) and Pause, which the layout cannot tell
  // apart from NumLock by scan code alone.
  const std::map<unsigned, int> byPosition = {
      {0x47, 0x67}, {0x48, 0x68}, {0x49, 0x69}, {0x4B, 0x64}, {0x4C, 0x65}, {0x4D, 0x66},
      {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, 0x60}, {0x53, 0x6E}, {0x45, 0x13},
  };
  // Where Wine's layout tables ignore the E0 prefix (Windows' own kbdus
  // gives these): checked against the values, not the system.
  const std::map<unsigned, int> pinned = {{0x37, 0x6A}, {0x11D, 0xA3}, {0x135, 0x6F}, {0x138, 0xA5}};
  int keys = 0;
  for (unsigned scan = 0; scan < 0x200; ++scan) {
    int vk = vkFromNativeScanCode(scan);
    if (vk == 0) continue;
    ++keys;
    if (auto it = pinned.find(scan); it != pinned.end()) {
      EXPECT_EQ(vk, it->second) << std::hex << scan;
      continue;
    }
    if (auto it = byPosition.find(scan); it != byPosition.end()) {
      EXPECT_EQ(vk, it->second) << std::hex << scan;
      continue;
    }
    EXPECT_EQ(vk, systemVk(scan, us)) << std::hex << "scan 0x" << scan;
  }
  // Every key of the key table has its scan code except the side-less
  // modifier codes (104), and Enter has two.
  EXPECT_EQ(keys, 105);
  for (unsigned scan : {0u, 0x54u, 0x100u, 0x1FFu, 0x200u, 0xFFFFFFFFu}) EXPECT_EQ(vkFromNativeScanCode(scan), 0) << scan;
}

}  // namespace
}  // namespace omb::viewer
