#pragma once
// Test doubles for the host file module: a manual clock whose sleep moves
// time, a recording link, and a temporary folder.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/message.h"
#include "host/files/file_context.h"
#include "host/files/file_service.h"
#include "tests/support/temp_dir.h"

namespace omb::files::test {

struct ManualClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};

  FileClock clock() {
    return FileClock{
        .now = [this] { return SteadyTime(std::chrono::nanoseconds(ns.load())); },
        .sleep = [this](std::chrono::nanoseconds d) { ns += d.count(); },
        .unixNanos = [this] { return 1'700'000'000'000'000'000LL + ns.load(); },
    };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
  SteadyTime now() const { return SteadyTime(std::chrono::nanoseconds(ns.load())); }
};

struct SentText {
  Json msg;
  bool peer;  // went over the media channel
};

// Routes like the agent: file control over the media channel when asked and
// the link is up, else the WebSocket unless direct-only refuses the fallback.
struct FakeLink {
  std::mutex mu;
  std::vector<SentText> texts;
  std::vector<Bytes> peerBinary, wsBinary;
  FileLinkState link{.ready = true};
  bool directOnly = true;
  bool wsUp = true;
  bool binaryOK = true;  // carriers accept binary
  std::int64_t lag = 0, rtt = 0;

  FileContext context(ManualClock& clock, std::string shared,
                      std::vector<std::string> roots = {"/"}) {
    FileContext c;
    c.sendFileJSON = [this](const Json& m, bool via) {
      std::lock_guard lock(mu);
      if (via && link.ready) {
        texts.push_back({m, true});
        return true;
      }
      if (via && directOnly) return false;
      if (!wsUp) return false;
      texts.push_back({m, false});
      return true;
    };
    c.sendPeerBinary = [this](ByteView b) {
      std::lock_guard lock(mu);
      if (!link.ready || !binaryOK) return false;
      peerBinary.emplace_back(b.begin(), b.end());
      return true;
    };
    c.sendBinaryOK = [this](ByteView b) {
      std::lock_guard lock(mu);
      if (!wsUp || !binaryOK) return false;
      wsBinary.emplace_back(b.begin(), b.end());
      return true;
    };
    c.peerLink = [this] {
      std::lock_guard lock(mu);
      return link;
    };
    c.directOnly = [this] {
      std::lock_guard lock(mu);
      return directOnly;
    };
    c.linkSignals = [this] {
      std::lock_guard lock(mu);
      return std::pair<std::int64_t, std::int64_t>{lag, rtt};
    };
    c.sharedDirSetting = [shared] { return shared; };
    c.listRoots = [roots] { return roots; };
    c.spawn = [](std::function<void()> fn) { fn(); };  // run inline
    c.clock = clock.clock();
    return c;
  }

  std::vector<SentText> takeTexts() {
    std::lock_guard lock(mu);
    return std::exchange(texts, {});
  }
  // The single message of type `t`, or null.
  Json last(const std::string& t) {
    std::lock_guard lock(mu);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
      if (msgType(it->msg) == t) return it->msg;
    return nullptr;
  }
};

using omb::test::TempDir;
using omb::test::readFile;
using omb::test::writeFile;



// Names in a folder, sorted.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A file service on a fake link and a manual clock, sharing a fresh folder.
struct ServiceFixture : ::testing::Test {
  ManualClock clock;
  FakeLink link;
  TempDir dir;
  std::string shared = dir / "shared";
  FileService svc{link.context(clock, shared)};

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
  }
};

}  // namespace omb::files::test
