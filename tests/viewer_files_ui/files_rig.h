#pragma once
// An App with its file panel wired to fakes: the window and picture from the
// window tests, a session that records the media path, temporary folders.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/media.h"
#include "tests/viewer_ui/fakes.h"
#include "viewer/files/file_transfers.h"
#include "viewer/ui/app.h"
#include "tests/support/temp_dir.h"

namespace omb::viewer::test {

using omb::test::TempDir;
using omb::test::readFile;
using omb::test::writeFile;


// Records the media path; the upload thread writes, the test reads.
struct MediaSession : FakeSession {
  std::mutex mu;
  std::vector<Json> media;      // text messages on the media path
  std::string uploaded;         // data of every chunk, in order
  std::vector<std::string> ids; // transfer id of every chunk
  std::atomic<bool> blockChunks{false};  // holds the upload in its first chunk
  std::atomic<bool> broken{false};       // every media send fails

  bool sendMediaText(const std::string& json) override {
    if (broken) return false;
    std::lock_guard lk(mu);
    if (auto m = parseObject(json)) media.push_back(*m);
    return true;
  }
  bool sendMediaBinary(ByteView msg) override {
    while (blockChunks) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (broken) return false;
    auto c = parseFileChunk(msg);
    if (!c) return false;
    std::lock_guard lk(mu);
    ids.push_back(c->id);
    uploaded.append(reinterpret_cast<const char*>(c->data.data()), c->data.size());
    return true;
  }
  std::vector<Json> mediaOfType(const std::string& t) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& m : media)
      if (msgType(m) == t) out.push_back(m);
    return out;
  }
  bool waitFor(const std::string& t, std::size_t n = 1) {
    for (int i = 0; i < 3000; ++i) {
      if (mediaOfType(t).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

struct BoxWindow : FakeWindow {
  std::vector<std::pair<std::string, std::string>> boxes;
  std::string pickTitle;
  void warningBox(const std::string& t, const std::string& x) override { boxes.emplace_back(t, x); }
  std::string chooseFile(const std::string& title) override {
    pickTitle = title;
    return chosen;
  }
};

struct FilesRig {
  TempDir downloads;
  BoxWindow win;
  FakePicture pic;
  omb::test::FakeClock fakeClock{1'000'000};
  std::atomic<std::int64_t>& clock = fakeClock.now;
  std::vector<std::shared_ptr<MediaSession>> sessions;
  std::vector<SessionSink> sinks;
  Config cfg;
  std::unique_ptr<App> app;

  explicit FilesRig(Scale scale = {}) {
    cfg.Server = "http://192.0.2.1:8090";
    AppDeps d;
    d.clock = &fakeClock;
    d.startSession = [this](const std::string&, SessionSink sink) {
      auto s = std::make_shared<MediaSession>();
      sessions.push_back(s);
      sinks.push_back(sink);
      return s;
    };
    d.downloadDir = downloads.path;
    app = std::make_unique<App>(win, pic, cfg, d, scale);
  }
  ~FilesRig() {
    // Lets a held upload finish before the App joins it.
    for (auto& s : sessions) s->blockChunks = false;
  }

  MediaSession& live(const std::string& code = "AbCdEfGhJk") {
    app->input = code;
    app->doConnect();
    sinks.back().live();
    win.drain();
    return *sessions.back();
  }
  files::FileTransfers& files() { return app->files(); }

  // A listing as the host sends it.
  void items(const std::string& path, const std::string& parent, Json items) {
    sinks.back().fileMsg(Json{{"t", "fs.items"}, {"path", path}, {"parent", parent}, {"items", std::move(items)}});
  }
  static Json dirItem(const std::string& n) { return Json{{"name", n}, {"dir", true}, {"size", 0}, {"mtime", 0}}; }
  static Json fileItem(const std::string& n, std::int64_t size) {
    return Json{{"name", n}, {"dir", false}, {"size", size}, {"mtime", 1700000000}};
  }
};

}  // namespace omb::viewer::test
