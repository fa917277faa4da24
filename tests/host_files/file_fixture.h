#pragma once
// Test doubles for the host file module: a manual clock whose sleep moves
// time, a recording agent and link, and a temporary folder.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/message.h"
#include "host/files/file_host.h"
#include "host/files/file_service.h"
#include "host/files/volumes.h"
#include "tests/host_files/file_links.h"
#include "tests/support/nano_clock.h"
#include "tests/support/temp_dir.h"

namespace omb::files::test {

using omb::test::NanoClock;

struct SentText {
  Json msg;
  bool peer;  // went over the media channel
};

// The agent, the peer link and the volume roots as the file module sees them.
// Routes like the agent: file control over the media channel when asked and
// the link is up, else the WebSocket unless direct-only refuses the fallback.
// Requests run inline.
struct FakeLink final : FileHost, FileOnlyLinks, VolumeLister {
  std::mutex mu;
  std::vector<SentText> texts;
  std::vector<Bytes> peerBinary, wsBinary;
  FileLinkState link{.ready = true};
  bool directOnlyMode = true;
  bool wsUp = true;
  bool binaryOK = true;  // carriers accept binary
  std::int64_t lag = 0, rtt = 0;
  std::string shared;
  std::vector<std::string> volumeRoots;
  // Stand in for the default carriers when set (called without `mu`).
  std::function<bool(const Json&, bool)> fileJSONHook;
  std::function<bool(ByteView)> peerBinaryHook;

  explicit FakeLink(std::string sharedDir = {}, std::vector<std::string> roots = {"/"})
      : shared(std::move(sharedDir)), volumeRoots(std::move(roots)) {}

  // FileHost
  bool sendFileJSON(const Json& m, bool via) override {
    if (fileJSONHook) return fileJSONHook(m, via);
    std::lock_guard lock(mu);
    if (via && link.ready) {
      texts.push_back({m, true});
      return true;
    }
    if (via && directOnlyMode) return false;
    if (!wsUp) return false;
    texts.push_back({m, false});
    return true;
  }
  bool sendBinaryOK(ByteView b) override {
    std::lock_guard lock(mu);
    if (!wsUp || !binaryOK) return false;
    wsBinary.emplace_back(b.begin(), b.end());
    return true;
  }
  bool directOnly() override {
    std::lock_guard lock(mu);
    return directOnlyMode;
  }
  std::pair<std::int64_t, std::int64_t> linkSignals() override {
    std::lock_guard lock(mu);
    return {lag, rtt};
  }
  std::string sharedDirSetting() override { return shared; }
  std::vector<std::string> clipboardNow;  // what the desktop's clipboard holds
  std::vector<std::string> readClipboardFiles() override {
    std::lock_guard lock(mu);
    return clipboardNow;
  }
  bool runTask(std::function<void()>& fn) override {
    fn();
    return true;
  }

  // PeerLinks, the file channel
  host::LinkState state() override {
    std::lock_guard lock(mu);
    return {.exists = link.ready, .ready = link.ready, .buffered = link.ready ? link.buffered : 0};
  }
  std::uint64_t mediaBudget() override {
    std::lock_guard lock(mu);
    return link.ready ? link.qBudget : 0;
  }
  bool sendFileBinary(ByteView b) override {
    if (peerBinaryHook) return peerBinaryHook(b);
    std::lock_guard lock(mu);
    if (!link.ready || !binaryOK) return false;
    peerBinary.emplace_back(b.begin(), b.end());
    return true;
  }

  // VolumeLister
  std::vector<std::string> roots() override { return volumeRoots; }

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
  NanoClock clock;
  TempDir dir;
  std::string shared = dir / "shared";
  FakeLink link{shared};
  FileService svc{link, &link, link, clock};

  void SetUp() override {
    logInit({.prefix = "host", .toStderr = false});
    logClearRecent();
  }
};

}  // namespace omb::files::test
