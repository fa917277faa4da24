// Headless Chromium as the viewer: it joins through a real signaling server
// on loopback, offers "zp" and "zpc", and the host's lanes answer over a real
// "/ws/agent" WebSocket. Run under scripts/netns.sh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fragment.h"
#include "common/log.h"
#include "common/media.h"
#include "common/message.h"
#include "common/rtc/event_loop.h"
#include "host/p2p/lanes.h"
#include "relay/server.h"
#include "tests/support/ws_push_client.h"
#include "tests/interop_chromium/child_process.h"

namespace omb {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kCode = "abc234defg";

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }
bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::string findNode() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (executable(p)) return p;
  return {};
}

bool waitUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Offer tasks and timers of the lanes on threads the test joins, so nothing
// outlives the test.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> threads;

  ~Tasks() { stop(); }
  void spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu);
    if (!stopping) threads.emplace_back(std::move(fn));
  }
  void after(std::int64_t ms, std::function<void()> fn) {
    spawn([this, ms, fn = std::move(fn)] {
      std::unique_lock<std::mutex> l(mu);
      if (cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return stopping; })) return;
      l.unlock();
      fn();
    });
  }
  void stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
      ts.swap(threads);
    }
    cv.notify_all();
    for (auto& t : ts) t.join();
  }
};

Bytes patterned(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 7 + 3) & 255);
  return b;
}

TEST(ChromiumViewer, AnswersPingsAndDeliversFragmentedMedia) {
  const std::string node = findNode();
  const std::string modules = OMB_INTEROP_NODE_MODULES;
  if (!executable(kChromium)) GTEST_SKIP() << "chromium missing (/usr/bin/chromium): run scripts/install-deps.sh";
  if (node.empty()) GTEST_SKIP() << "node missing: run scripts/install-deps.sh";
  if (!exists(modules + "/playwright-core/package.json"))
    GTEST_SKIP() << "playwright-core missing under " << modules << ": re-run the CMake configure with network access";

  logInit({.prefix = "host", .toStderr = false, .ringLines = 2000});
  logClearRecent();

  relay::ServerOptions opts;
  opts.threads = 2;
  relay::SignalServer sig(std::move(opts));
  ASSERT_FALSE(sig.listen("127.0.0.1:0"));
  sig.start();

  Tasks tasks;
  test::WsPushClient agent;
  std::shared_ptr<host::p2pLanes> lanes;
  std::atomic<int> pings{0}, refreshes{0};
  std::mutex mediaMu;
  std::vector<bool> mediaSent;
  std::vector<std::thread> streamers;
  const Bytes big = buildMedia(kKindFrame, R"({"seq":1,"w":1920})", patterned(200000));
  const Bytes small = buildMedia(kKindTile, R"({"seq":2,"x":64})", patterned(20000));

  // The agent's side: "p2p.*" over the WebSocket, a "ping" answered on the
  // active link, the first "refresh" answered with two media messages.
  struct Roles final : host::ControlSender, host::LinkHost, host::LinkTimers {
    std::function<void(const Json&)> toServer;
    std::function<void(bool, ByteView)> onMessage;
    Tasks* tasks = nullptr;
    void sendJSON(const Json& j) override { toServer(j); }
    void onP2PMessage(bool text, ByteView b) override { onMessage(text, b); }
    void requestFullFrame() override {}
    std::int64_t nowMs() override { return clock.nowMs(); }
    void after(std::int64_t ms, std::function<void()> fn) override { tasks->after(ms, std::move(fn)); }
    void spawn(std::function<void()> fn) override { tasks->spawn(std::move(fn)); }
    host::SystemLinkTimers clock;
  } roles;
  roles.toServer = [&agent](const Json& j) {
    if (auto s = encodeJSON(j)) agent.sendText(*s);
  };
  roles.onMessage = [&](bool text, ByteView b) {
    if (!text) return;
    auto m = parseObject(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!m) return;
    auto link = lanes ? lanes->active() : nullptr;
    if (!link) return;
    if (msgType(*m) == "ping") {
      ++pings;
      (void)link->sendText(*encodeJSON(Json{{"t", "pong"}, {"ts", (*m)["ts"]}}));
    } else if (msgType(*m) == "refresh" && refreshes++ == 0) {
      // As the streaming loop would: off the WebRTC event thread.
      std::lock_guard<std::mutex> l(mediaMu);
      streamers.emplace_back([&, link] {
        bool a = link->sendBinaryKey(big, true);
        bool b2 = link->sendBinaryKey(small, false);
        std::lock_guard<std::mutex> g(mediaMu);
        mediaSent = {a, b2};
      });
    }
  };
  roles.tasks = &tasks;
  lanes = host::p2pLanes::create(roles, roles, roles,
                                 host::LinkSettings{.events = std::make_shared<rtc::EventLoop>()});

  // The host's dispatcher, for the messages this test needs.
  std::string err = agent.connect(sig.port(), std::string("/ws/agent?id=") + kCode + "&v=1.0.0&name=interop&sid=1",
                                  [&lanes](std::string text) {
                                    auto m = parseObject(text);
                                    if (!m) return;
                                    std::string t = msgType(*m);
                                    if (t == "session.grant") lanes->onSessionGrant();
                                    else if (t == "session.end") lanes->onSessionEnd();
                                    else lanes->onSignal(*m);
                                  });
  ASSERT_EQ(err, "");
  ASSERT_TRUE(waitUntil([&] { return sig.hostCount() == 1; }, 10000));

  test::ChildProcess driver;
  ASSERT_TRUE(driver.start({node, OMB_INTEROP_DIR "/drive.js", modules, OMB_INTEROP_DIR "/page.html", kChromium,
                            std::to_string(sig.port()), kCode, "40000"}));
  bool timedOut = false;
  std::string out = driver.readAll(std::chrono::seconds(70), &timedOut);
  driver.kill();
  {
    std::lock_guard<std::mutex> l(mediaMu);
    for (auto& t : streamers) t.join();
    streamers.clear();
  }
  lanes->onSessionEnd();
  agent.close();
  tasks.stop();
  sig.stop();

  ASSERT_FALSE(timedOut) << "driver did not finish: " << out;
  auto nl = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  std::string last = out.substr(nl == std::string::npos ? 0 : nl + 1);
  auto r = parseObject(last);
  ASSERT_TRUE(r) << "driver output: " << out;
  std::fprintf(stderr, "page outcome: %s\n", last.c_str());
  ASSERT_FALSE(r->contains("error")) << (*r)["error"];
  EXPECT_FALSE(boolField(*r, "timedOut"));
  EXPECT_TRUE((*r)["errors"].empty());

  // Signaling through the relay, both ways.
  EXPECT_TRUE(boolField(*r, "joined"));
  EXPECT_TRUE(boolField(*r, "answered"));
  EXPECT_GE(numInt(*r, "answerCandidates"), 1);  // written into the answer
  EXPECT_GE(numInt(*r, "hostCandidates"), 1);    // and trickled
  EXPECT_TRUE(logContains("P2P: 通道 0 直连已建立，媒体走 DataChannel"));

  // "p2p.ready" for lane "0" and both channels open.
  EXPECT_TRUE(boolField(*r, "ready"));
  EXPECT_EQ(strField(*r, "readyId"), "0");
  EXPECT_TRUE(boolField(*r, "zpOpen"));
  EXPECT_TRUE(boolField(*r, "zpcOpen"));

  // A ping over "zpc" answered by a pong on the same channel.
  EXPECT_GE(pings.load(), 1);
  ASSERT_TRUE((*r)["pong"].is_object());

  // The 200 KB frame as 0xFE fragments of 56,000 bytes, the tile whole.
  ASSERT_EQ(mediaSent, (std::vector<bool>{true, true}));
  const Json& msgs = (*r)["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  const Json& frame = msgs[0];
  EXPECT_EQ(numInt(frame, "kind"), kKindFrame);
  EXPECT_EQ(std::size_t(numInt(frame, "length")), big.size());
  EXPECT_EQ(std::size_t(numInt(frame, "fragments")), (big.size() + kFragmentSlice - 1) / kFragmentSlice);
  EXPECT_TRUE(boolField(frame, "payloadOk"));
  EXPECT_EQ(frame["header"], (Json{{"seq", 1}, {"w", 1920}}));
  EXPECT_EQ((*r)["fragmentIds"], Json::array({1}));
  const Json& tile = msgs[1];
  EXPECT_EQ(numInt(tile, "kind"), kKindTile);
  EXPECT_EQ(std::size_t(numInt(tile, "length")), small.size());
  EXPECT_EQ(numInt(tile, "fragments"), 0);
  EXPECT_TRUE(boolField(tile, "payloadOk"));
}

}  // namespace
}  // namespace omb

// GLib's quark table drops its first block when it grows (by design, for
// lock-free readers); the block is allocated in GLib's library constructor.
// Full unwinding is needed to see that frame through GLib.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
