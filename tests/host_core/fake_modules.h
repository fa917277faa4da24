/*
 * Gives an agent a complete set of modules that do no real work. Calls are counted in atomics,
 * stored under a mutex or dropped, and the answers come from fields the test sets. FakeModules
 * owns one of each and passes their addresses to the agent through roles(). A text sent over the
 * links also wakes a condition variable, so a test can block until the agent has sent the words it
 * expects. The picture loops idle until their host's sleep says stop, unless the test supplies a
 * stream body.
 */
#pragma once
// Recording stand-ins for the modules an Agent talks to. Each records what
// it was asked; tests set the answers through the public members before the
// agent starts (or atomics afterwards).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/seams.h"
#include "host/video/stream_host.h"

namespace omb::host::test {

struct FakeInput final : InputSink {
  std::atomic<int> mice{0}, keys{0}, modifierReleases{0}, buttonReleases{0}, ended{0}, heals{0};
  // A plain pair with no lock, so set it before the agent's threads can call cursor().
  std::pair<int, int> pos{-1, -1};
  void mouse(const Json&) override { mice++; }
  void key(const Json&) override { keys++; }
  void releaseModifiers() override { modifierReleases++; }
  void releaseMouseButtons() override { buttonReleases++; }
  std::pair<int, int> cursor() override { return pos; }
  void sessionEnded() override { ended++; }
  void healStuckMouseButton(int, int) override { heals++; }
};

// The "zpa" channel: records what the sound pump sends, with the clock
// reading of each send.
struct FakeSoundChannel final : SoundChannel {
  std::mutex mu;
  std::vector<Bytes> sent;
  std::vector<std::int64_t> sentAt;
  std::function<std::int64_t()> now;  // stamps each send; may be null
  std::atomic<bool> open{true};
  std::atomic<std::uint64_t> queued{0};
  // Negative means sends never fail. With 2, two messages are stored and the third send returns
  // the error; with 0 even the first fails. Only stored messages count.
  std::atomic<int> failAfter{-1};  // sends fail once this many went out
  bool isOpen() override { return open; }
  std::uint64_t buffered() override { return queued; }
  Result<void> send(ByteView msg) override {
    std::lock_guard lk(mu);
    if (failAfter >= 0 && int(sent.size()) >= failAfter) return Error{"channel closed"};
    sent.emplace_back(msg.begin(), msg.end());
    // Grows in step with `sent`, so one index finds a message and its time. `now` runs with mu
    // held and must not call messages(), which takes the same lock.
    sentAt.push_back(now ? now() : 0);
    return {};
  }
  std::vector<Bytes> messages() {
    std::lock_guard lk(mu);
    return sent;
  }
};

// Texts sent on the link's control channel, waited for by content.
struct FakeLinks final : PeerLinks {
  // Guards `texts` and pairs with cv. The TURN server and the sound channel have locks of their
  // own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::atomic<bool> up{true};  // false: no link takes texts
  std::atomic<bool> ready{false};  // a ready link carries media
  std::atomic<int> granted{0}, closed{0}, signals{0};
  std::mutex turnMu;
  std::optional<TurnServer> turn;  // of the latest grant
  std::atomic<std::int64_t> rtt{-1};
  // A LinkSend kept as an int and cast back in sendMedia, which answers noLink until the test
  // stores another value.
  std::atomic<int> verdict{int(LinkSend::noLink)};
  std::atomic<std::uint64_t> budgetSeen{0}, queued{0};

  void onSignal(const Json&) override { signals++; }
  void sessionGranted(std::optional<TurnServer> t) override {
    granted++;
    // The optional is not atomic, so a test that reads `turn` while the agent runs has to take
    // turnMu too.
    std::lock_guard lk(turnMu);
    turn = std::move(t);
  }
  void closeAll() override { closed++; }
  void noteRTT(std::int64_t ms) override { rtt = ms; }
  bool sendText(const std::string& t) override {
    // A refused text leaves no trace: it is not stored and no waiter wakes.
    if (!up) return false;
    {
      // The inner scope drops the lock before the notify, so a woken waiter does not run straight
      // into a held mutex.
      std::lock_guard lk(mu);
      texts.push_back(t);
    }
    cv.notify_all();
    return true;
  }
  bool sendFileText(const std::string&) override { return false; }
  LinkSend sendMedia(ByteView, bool, std::uint64_t budget) override {
    // Keeps only the budget of the latest call, and keeps it whatever the verdict is.
    budgetSeen = budget;
    return LinkSend(verdict.load());
  }
  std::uint64_t buffered() override { return queued; }
  LinkState state() override { return {ready.load(), ready.load()}; }
  bool sendProbe(ByteView) override { return false; }
  bool sendFileBinary(ByteView) override { return false; }
  std::uint64_t mediaBudget() override { return 0; }
  std::mutex soundMu;
  std::shared_ptr<FakeSoundChannel> sound;  // null: no "zpa" channel
  std::shared_ptr<SoundChannel> soundChannel() override {
    std::lock_guard lk(soundMu);
    // The caller gets its own reference, so a channel it is still using survives a setSound() that
    // replaces it.
    return sound;
  }
  void setSound(std::shared_ptr<FakeSoundChannel> c) {
    std::lock_guard lk(soundMu);
    sound = std::move(c);
  }

  // Looks through every text stored so far, so one sent before the call satisfies it at once, and
  // so does an older match from an earlier step. Returns false when the time runs out.
  bool waitFor(const std::string& needle, std::chrono::milliseconds d = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      for (auto& t : texts)
        if (t.find(needle) != std::string::npos) return true;
      return false;
    });
  }
};

struct FakeFiles final : FileSink {
  std::mutex mu;
  std::vector<std::size_t> chunks;
  std::vector<std::string> types;
  std::atomic<int> ended{0};
  void onMessage(const std::string& type, const Json&) override {
    std::lock_guard lk(mu);
    types.push_back(type);
  }
  void onChunk(ByteView c) override {
    std::lock_guard lk(mu);
    // Only the size is kept; the bytes belong to the caller's view and are not copied.
    chunks.push_back(c.size());
  }
  void sessionEnded() override { ended++; }
  bool busy() override { return false; }
  std::int64_t busyAt() override { return 0; }
};

// The picture module: counts what the agent asked; the stream loop runs
// `onStream` (default: wait for the generation to end).
struct FakePicture final : PictureSink {
  std::atomic<int> bitrateResets{0}, focusRestores{0}, keyRequests{0}, pacingResets{0}, installs{0},
      sends{0}, streams{0};
  std::atomic<bool> present{false}, disabled{false};
  // lastLag stays -1 until noteLag() is called, which tells "not reported" from a lag of 0.
  // recentLag() answers `lag`, not the value reported.
  std::atomic<std::int64_t> lag{0}, lastLag{-1}, target{0}, meanUnit{0}, keyKiB{0};
  std::pair<int, int> size{0, 0};
  std::function<void(video::StreamHost&)> onStream;

  static void idle(video::StreamHost& host) {
    // sleep() returning false is the only way out, so a loop parked here ends with its stream
    // host.
    while (host.sleep(20)) {
    }
  }
  void streamLoop(video::StreamHost& host) override {
    streams++;
    // The stream loop ends as soon as onStream returns. A body that should last for the whole
    // generation has to wait itself, for instance by calling idle().
    if (onStream) onStream(host);
    else idle(host);
  }
  void statLoop(video::StreamHost& host) override { idle(host); }
  void abrLoop(video::StreamHost& host) override { idle(host); }
  void bandwidthProbe() override {}
  void resetBitrate() override { bitrateResets++; }
  void focus(bool) override {}
  void restoreForFocus() override { focusRestores++; }
  void noteLag(std::int64_t ms) override { lastLag = ms; }
  std::int64_t recentLag() override { return lag; }
  void noteRtt(std::int64_t) override {}
  void noteSend(std::chrono::microseconds) override { sends++; }
  std::int64_t bitrateKbps() override { return target; }
  std::int64_t meanUnitBytes() override { return meanUnit; }
  std::int64_t lastKeyKiB() override { return keyKiB; }
  void resetPacing() override { pacingResets++; }
  void requestKey() override { keyRequests++; }
  std::pair<int, int> captureSize() override { return size; }
  bool encoderPresent() override { return present; }
  bool h264Disabled() override { return disabled; }
  void installEncoder() override { installs++; }
};

struct FakeClip final : ClipSink {
  std::mutex mu;
  std::vector<Json> got;
  std::atomic<int> ticks{0};
  void onMessage(const std::string&, const Json& m) override {
    std::lock_guard lk(mu);
    // Only the body is stored; a test that needs the type has to read it from the message.
    got.push_back(m);
  }
  void watchTick() override { ticks++; }
};

struct FakeModules {
  FakeInput input;
  FakeLinks links;
  FakeFiles files;
  FakePicture picture;
  FakeClip clip;
  // The pointers lead into this object, so it must stay in place and outlive the agent that uses
  // them.
  AgentModules roles() { return AgentModules{&input, &links, &files, &picture, &clip}; }
};

}  // namespace omb::host::test
