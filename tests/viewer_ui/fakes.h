/*
 * Test doubles for everything an App talks to, plus a rig that wires one App to all of them. What
 * the App does is counted or stored in public fields for a test to read, and other public fields
 * supply the answers it gets. Session events enter through the sinks the rig records, and work
 * posted to the window waits in a queue until drain() runs it, so the test decides when it takes
 * effect. The rig keeps a session and its sink at the same index, newest last.
 */
#pragma once
// In-memory stand-ins for the window, the session and the picture.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/message.h"
#include "tests/support/fake_clock.h"
#include "viewer/ui/app.h"
#include "viewer/ui/ports.h"

namespace omb::viewer::test {

struct FakeWindow : WindowPort {
  int w = 1100, h = 720;
  int repaints = 0;
  std::deque<std::function<void()>> queue;
  bool full = false;
  int captureOn = 0, captureOff = 0;
  std::string clip;
  std::string chosen;
  bool destroyed = false;

  void requestRepaint() override { ++repaints; }
  void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  int clientWidth() const override { return w; }
  int clientHeight() const override { return h; }
  void setFullscreen(bool on) override { full = on; }
  void setMouseCapture(bool on) override { ++(on ? captureOn : captureOff); }
  std::string clipboardText() override { return clip; }
  std::string chooseFile(const std::string&) override { return chosen; }
  // Questions asked, answered in turn from `answers` (cancelled when none).
  std::vector<std::string> asked;
  std::deque<std::optional<std::string>> answers;
  // The question is recorded before the answer is looked up, so a cancelled one is still in
  // `asked`. An entry that is itself nullopt cancels just its own question: with {"a", nullopt}
  // the first call gets "a" and the second is cancelled.
  std::optional<std::string> askText(const std::string& title, const std::string& label) override {
    asked.push_back(title + "|" + label);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void destroy() override { destroyed = true; }
  // Runs what other threads posted, as the window thread would.
  void drain() {
    while (!queue.empty()) {
      // Taken off the queue before the call, so a function that posts or drains again does not
      // find itself there. The loop also runs whatever such a function adds.
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }
};

struct FakeSession : SessionLink {
  std::vector<Json> sent;
  int closes = 0;
  int sw = 0, sh = 0;
  std::uint64_t bytes = 0;
  // Text that parseObject() rejects is left out of `sent`, so a malformed message shows up in a
  // test as a missing one.
  void sendRaw(const std::string& json) override {
    if (auto m = parseObject(json)) sent.push_back(*m);
  }
  void close() override { ++closes; }
  int screenW() const override { return sw; }
  int screenH() const override { return sh; }
  std::uint64_t bytesReceived() const override { return bytes; }
  // Returns copies in sending order. A result taken earlier does not grow with later messages, so
  // call it again after each step.
  std::vector<Json> ofType(const std::string& t) const {
    std::vector<Json> out;
    for (auto& m : sent)
      if (msgType(m) == t) out.push_back(m);
    return out;
  }
};

struct FakePicture : PictureSource {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  void set(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    w = width;
    h = height;
    // The cast makes the whole product a size_t. A 1920 × 1080 picture takes 8,294,400 bytes: four
    // per pixel in B, G, R, alpha order, with no padding between rows.
    px.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = b;
      px[i + 1] = g;
      px[i + 2] = r;
      px[i + 3] = 255;
    }
  }
  void withPicture(const std::function<void(const std::uint8_t*, int, int)>& fn) const override {
    // Until set() gives both sides a size, fn is not called at all.
    if (w > 0 && h > 0) fn(px.data(), w, h);
  }
  void size(int& ow, int& oh) const override {
    ow = w;
    oh = h;
  }
};

// The sound output: counts what the App asked.
struct FakeSound : SoundPort {
  std::atomic<int> starts{0}, stops{0}, pushes{0};
  std::string startError;  // start() fails with it when set
  bool on = false;
  // An empty string means success. A failed start still counts in `starts` but does not turn `on`
  // on.
  std::string start() override {
    starts++;
    if (!startError.empty()) return startError;
    on = true;
    return {};
  }
  void stop() override {
    stops++;
    on = false;
  }
  void push(ByteView) override { pushes++; }
  std::atomic<bool> dead{false};  // the started output died
  // Unhealthy only while on and dead together. Neither start() nor stop() clears `dead`, so a
  // restarted output is unhealthy again until the test resets it.
  bool healthy() override { return !on || !dead; }
};

// An App wired to fakes, with a settable clock.
struct Rig {
  FakeWindow win;
  FakePicture pic;
  omb::test::FakeClock fakeClock{1'000'000};
  // Refers into fakeClock, so `clock += 5000` moves the App's own time.
  std::atomic<std::int64_t>& clock = fakeClock.now;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<SessionSink> sinks;
  Config cfg;
  FakeSound sound;
  std::unique_ptr<App> app;

  explicit Rig(std::string server = kDefaultServer) {
    cfg.Server = server;
    AppDeps d;
    d.clock = &fakeClock;
    d.sound = &sound;
    // Captures `this`, so the rig must stay where it was built. It keeps its own shared_ptr to
    // each session, which lets a test read `sent` after the App has let go of it.
    d.startSession = [this](const std::string&, SessionSink sink) {
      auto s = std::make_shared<FakeSession>();
      sessions.push_back(s);
      sinks.push_back(sink);
      return s;
    };
    d.autoServer = [](std::string_view s) {
      return s.empty() || s == "auto" || s == "http://127.0.0.1:8090" || s == "lan";
    };
    d.displayServer = [](std::string_view s) {
      return s == "http://127.0.0.1:8090" ? std::string("自动（局域网）") : std::string(s);
    };
    app = std::make_unique<App>(win, pic, cfg, d);
  }

  // Connects with a valid code and goes live.
  FakeSession& live(const std::string& code = "AbCdEfGhJk") {
    app->input = code;
    app->doConnect();
    sinks.back().live();
    win.drain();
    return *sessions.back();
  }
};

}  // namespace omb::viewer::test
