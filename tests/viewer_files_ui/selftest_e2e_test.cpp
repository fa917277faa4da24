// The "-ls", "-upload" and "-download" self-tests, unattended, through the
// real window, the real session on a loopback WebSocket, and the host's real
// FileService: the files cross byte for byte. Opens sockets: run under
// scripts/netns.sh.
#include <openssl/evp.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "common/log.h"
#include "fake_host.h"
#include "files_rig.h"
#include "tests/viewer_ui/qt_app.h"
#include "viewer/decode/canvas.h"
#include "viewer/decode/frame_decoder.h"
#include "viewer/files/file_transfers.h"
#include "viewer/session/session.h"
#include "viewer/ui/main_window.h"
#include "viewer/ui/session_wiring.h"

namespace omb::viewer::test {
namespace {

// Reads the whole file into memory and returns 64 lowercase hex digits, so a mismatch prints two
// short strings instead of the file contents.
std::string sha256File(const std::string& path) {
  std::string data = readFile(path);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The same seed and length always give the same bytes, as each takes the low 8 bits of one
// generator step. The tests use a different seed per file, so mixing up two files would show.
void makeFile(const std::string& path, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = char(rng());
  writeFile(path, data);
}

// A peer link whose media channel "opens" as soon as the answer is set but
// carries nothing itself: with relay mode on, everything goes over the
// WebSocket.
class OpenOnAnswerPeer : public OfferPeer {
 public:
  explicit OpenOnAnswerPeer(PeerEvents ev) : ev_(std::move(ev)) {}
  std::string createMediaChannel() override { return {}; }
  std::string createControlChannel() override { return {}; }
  std::string createOffer() override {
    // Gathering is reported before this call returns, so the owner has to cope with the callback
    // running inside its own call.
    if (ev_.onGatheringDone) ev_.onGatheringDone();
    return {};
  }
  std::string localDescription() override { return "v=0 fake-offer"; }
  std::string setRemoteAnswer(const std::string&) override {
    // Set before the callback, so that code run by it already finds a remote description.
    answered_ = true;
    if (ev_.onMediaOpen) ev_.onMediaOpen();
    return {};
  }
  bool hasRemoteDescription() override { return answered_; }
  std::string addRemoteCandidate(const Json&) override { return {}; }
  bool hasControl() override { return false; }
  bool controlOpen() override { return false; }
  // Stays false even after the open callback has fired. Nothing can go through this peer, which
  // leaves the WebSocket as the only path.
  bool mediaOpen() override { return false; }
  // Answers with an error text, where the setup calls return an empty string.
  std::string sendText(bool, std::string_view) override { return "closed"; }
  std::string sendMediaBinary(ByteView) override { return "closed"; }
  std::uint64_t mediaBuffered() override { return 0; }
  void close() override {}

 private:
  PeerEvents ev_;
  std::atomic<bool> answered_{false};
};

// The viewer program's wiring, as main() does it, with the self-tests.
struct ViewerProcess {
  // Member order matters. The decoder refers to the canvas, and its hooks to the window and the
  // sink, so those come first. `app` is last and is therefore destroyed first, while the window,
  // picture and settings it was given still exist.
  Canvas canvas;
  MainWindow window;
  SessionSink fileSink;
  // The hooks capture `this` and look up `fileSink` on each call, so the sink can be assigned
  // later in the constructor.
  FrameDecoder decoder{canvas, DecoderHooks{.repaint = [this] { window.port().requestRepaint(); },
                                            .onFileChunk = [this](ByteView b) { fileSink.fileChunk(b); },
                                            .ffmpegPath = [] { return std::string(); }}};
  FakePicture picture;
  Config cfg;
  SelfTests selfTests;
  std::unique_ptr<App> app;

  ViewerProcess(const std::string& server, const std::string& downloads, SelfTests t) : selfTests(std::move(t)) {
    cfg.Server = server;
    AppDeps deps;
    deps.downloadDir = downloads;
    // Runs on connect, not here, so `app` is already set when the lambda reads it.
    deps.startSession = [this](const std::string& code, SessionSink sink) {
      return startSession(code, std::move(sink), cfg, decoder, {}, app.get(), [](SessionSettings& st) {
        // Finds no host by discovery, so the session has to use the configured server address.
        st.discover = [](std::string_view, std::chrono::milliseconds) { return std::optional<std::string>(); };
        st.peerFactory = [](const IceServers&, PeerEvents ev, std::string&) {
          return std::make_shared<OpenOnAnswerPeer>(std::move(ev));
        };
        st.canH264 = [] { return false; };
      });
    };
    // The self-tests start when the session goes live, which is why a test only has to connect.
    deps.onLive = [this] { runSelfTests(selfTests, app.get()); };
    app = std::make_unique<App>(window.port(), picture, cfg, std::move(deps));
    // The sink comes from the App, so this can happen only after it has been built.
    fileSink = app->fileSink();
    window.attach(app.get());
    window.show();
  }
  ~ViewerProcess() {
    app->quit();
    // Lets the session's teardown and late events run out.
    pump([] { return false; }, 300);
    // Detaches the App before the members go, since it is destroyed before the window that would
    // still call it.
    window.attach(nullptr);
  }

  // Runs the window thread's events until `done` or the time is up.
  static bool pump(const std::function<bool()>& done, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
};

class SelfTestE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureQtApp(); }
  void SetUp() override {
    logInit({.prefix = "viewer", .toStderr = false});
    // The tests look for results in the recent log, and lines left by an earlier test would
    // satisfy them too soon.
    logClearRecent();
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(browsed);
  }

  // Declared before the paths, whose initialisers use it.
  TempDir dir;
  std::string shared = dir / "host_shared";
  std::string browsed = dir / "host_browsed";
  // Not created in `SetUp`, unlike the two host folders.
  std::string downloads = dir / "viewer_downloads";
};

TEST_F(SelfTestE2E, ListUploadAndDownloadRunUnattended) {
  std::string local = dir / "上传 测试.bin";
  // 148233 bytes: three full chunks and a short one of 777, hence the four chunks expected below.
  makeFile(local, 3 * 49152 + 777, 1);
  std::string remote = browsed + "/payload.dat";
  makeFile(remote, 400000, 2);
  std::filesystem::create_directories(browsed + "/子目录");
  writeFile(browsed + "/a.txt", "a");

  FakeHost host(shared);
  SelfTests t{.upload = local, .download = remote, .ls = browsed, .mouse = ""};
  // Rising delays start the steps in turn: list, upload, download.
  t.lsDelay = 50;
  t.uploadDelay = 100;
  t.downloadDelay = 300;
  ViewerProcess v(host.url(), downloads, t);
  v.app->input = "AbCdEfGhJk";
  v.app->doConnect();

  std::string saved = downloads + "/payload.dat";
  ASSERT_TRUE(ViewerProcess::pump([&] { return logContains("下载完成: " + saved); }))
      << "log:\n" << fmt::format("{}", fmt::join(logRecent(), "\n"));
  // Upload and download overlap and either may finish last, so each log line gets its own wait.
  ASSERT_TRUE(ViewerProcess::pump([&] { return logContains("文件已发送"); }));
  EXPECT_EQ(v.app->mode, 1);
  // An option is emptied when it is taken, so going live again would not repeat it. The viewer's
  // own copy is checked, as `t` was only copied from.
  EXPECT_TRUE(v.selfTests.ls.empty() && v.selfTests.upload.empty() && v.selfTests.download.empty())
      << "each self-test runs once";

  // Listing: the panel shows the folder the option named.
  EXPECT_TRUE(logContains(fmt::format("目录 {}：3 项（父级 \"{}\"）", browsed, dir.path)));
  auto br = v.app->files().browser();
  ASSERT_TRUE(br);
  EXPECT_EQ(br->Path, browsed);
  ASSERT_EQ(br->Items.size(), 3u);
  // The folder comes first, then a.txt and payload.dat, which puts the download at index 2.
  EXPECT_EQ(br->Items[0].Name, "子目录");
  EXPECT_TRUE(br->Items[0].Dir);
  EXPECT_EQ(br->Items[2].Name, "payload.dat");
  EXPECT_EQ(br->Items[2].Size, 400000);
  auto lists = host.received("fs.list");
  ASSERT_EQ(lists.size(), 1u) << "only the named folder is asked for";
  EXPECT_EQ(lists[0]["path"], browsed);

  // Upload into the host's default folder, byte for byte.
  EXPECT_TRUE(logContains("自测上传: " + local));
  EXPECT_TRUE(logContains(fmt::format("文件已发送: 上传 测试.bin（{} bytes）", 3 * 49152 + 777)));
  // The viewer logs the file as sent when it has passed everything on, which may be before the
  // host has read it. The idle wait that follows lets the host finish its work before the file is
  // compared.
  ASSERT_TRUE(ViewerProcess::pump([&] { return !host.received("file.end").empty(); }));
  host.files().waitIdle();
  auto begins = host.received("file.begin");
  ASSERT_EQ(begins.size(), 1u);
  // The self-test names no folder, so the file goes to `shared` although the panel shows
  // `browsed`. A drop, tested below, does use the panel's folder.
  EXPECT_EQ(begins[0]["dir"], "");
  EXPECT_EQ(host.chunks(), 4u);
  ASSERT_TRUE(std::filesystem::exists(shared + "/上传 测试.bin"));
  EXPECT_EQ(sha256File(shared + "/上传 测试.bin"), sha256File(local));

  // Download named by its last path element.
  EXPECT_TRUE(logContains("自测下载: " + remote));
  auto gets = host.received("fs.get");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], remote);
  EXPECT_EQ(gets[0]["off"], 0);
  EXPECT_EQ(sha256File(saved), sha256File(remote));
  EXPECT_EQ(v.app->files().dlCount(), 0u);
}

TEST_F(SelfTestE2E, DroppedFileCrossesToTheHostsFolderShownInThePanel) {
  std::string local = dir / "dropped.bin";
  makeFile(local, 100000, 3);
  FakeHost host(shared);
  SelfTests t{.upload = "", .download = "", .ls = browsed, .mouse = ""};
  t.lsDelay = 50;
  ViewerProcess v(host.url(), downloads, t);
  v.app->input = "AbCdEfGhJk";
  v.app->doConnect();
  // The drop goes to the folder on display, so the listing has to be complete first.
  ASSERT_TRUE(ViewerProcess::pump([&] {
    auto br = v.app->files().browser();
    return br && !br->Loading && br->Path == browsed;
  }));

  // Two files dropped on the window: only the first goes, into the folder shown.
  QMimeData mime;
  // The second file does not exist, and it must neither be sent nor spoil the first.
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(local)), QUrl::fromLocalFile(QString::fromStdString(dir / "x"))});
  QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // `sendEvent` delivers directly, so the accepted flag can be read on the next line.
  QCoreApplication::sendEvent(v.window.widget(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(v.window.widget(), &drop);
  EXPECT_TRUE(drop.isAccepted());

  ASSERT_TRUE(ViewerProcess::pump([&] { return !host.received("file.end").empty(); }))
      << v.app->noticeState().text << "\n" << fmt::format("{}", fmt::join(logRecent(), "\n"));
  auto begins = host.received("file.begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0]["dir"], browsed);
  EXPECT_EQ(begins[0]["name"], "dropped.bin");
  // The name alone could appear while data is still being written, so the upload must also be
  // closed before hashing.
  ASSERT_TRUE(ViewerProcess::pump([&] { return std::filesystem::exists(browsed + "/dropped.bin") && host.files().openUploads() == 0; }));
  EXPECT_EQ(sha256File(browsed + "/dropped.bin"), sha256File(local));
  // The viewer's own notice and the host's confirmation race; either is last.
  std::string note = v.app->noticeState().text;
  EXPECT_TRUE(note == "已发送 dropped.bin" || note == "远端已保存 dropped.bin") << note;
}

TEST_F(SelfTestE2E, WithoutASessionTheFileSelfTestsSendNothing) {
  FakeHost host(shared);
  // Gets empty options and is never told to connect, so only the direct call below can start
  // anything.
  ViewerProcess v(host.url(), downloads, SelfTests{});
  SelfTests t{.upload = dir / "none.bin", .download = "/x/y.bin", .ls = "/x", .mouse = ""};
  t.lsDelay = 10;
  t.uploadDelay = 10;
  t.downloadDelay = 10;
  runSelfTests(t, v.app.get());  // no session was ever started
  // Checked before any events run: the options are taken at once, and only the work itself waits
  // for the delays.
  EXPECT_TRUE(t.ls.empty() && t.upload.empty() && t.download.empty());
  // The download has its turn and logs it even without a session. The checks after it show that
  // the attempt leaves no open panel and no notice.
  ASSERT_TRUE(ViewerProcess::pump([&] { return logContains("自测下载: /x/y.bin"); }));
  EXPECT_FALSE(v.app->files().browserOpen());
  EXPECT_EQ(v.app->noticeState().text, "");
}

}  // namespace
}  // namespace omb::viewer::test
