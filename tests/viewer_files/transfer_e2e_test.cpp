// A host file service and a viewer file side joined by an in-memory link:
// files cross byte for byte in both directions, over the peer link and in
// relay mode, while the pacer runs on a manual clock.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "host/files/file_service.h"
#include "tests/host_files/file_links.h"
#include "tests/viewer_files/viewer_fixture.h"
#include "viewer/files/file_transfers.h"

namespace omb {
namespace {

using viewer::files::test::FakeUi;
using viewer::files::test::TempDir;

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), std::size_t(in.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

void makeFile(const std::string& path, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint32_t> block(1 << 14);
  std::size_t left = n;
  while (left) {
    for (auto& w : block) w = rng();
    std::size_t take = std::min(left, block.size() * 4);
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(take));
    left -= take;
  }
}

// One ordered carrier per direction, delivered by its own thread like a data
// channel's callback task; its queue depth is the link's buffered amount.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<bool, Bytes>> q;  // (is text, bytes)
  std::size_t bytes = 0;
  bool stop = false;
  std::function<void(bool, const Bytes&)> deliver;
  std::thread th;

  void start() {
    th = std::thread([this] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || !q.empty(); });
        if (q.empty()) return;
        auto m = std::move(q.front());
        q.pop_front();
        lock.unlock();
        deliver(m.first, m.second);
        lock.lock();
        bytes -= m.second.size();
        cv.notify_all();
      }
    });
  }
  // Waits while more than `limit` bytes are queued, like the viewer's media
  // channel wait.
  void push(bool text, ByteView b, std::size_t limit = SIZE_MAX) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bytes <= limit; });
    q.emplace_back(text, Bytes(b.begin(), b.end()));
    bytes += b.size();
    cv.notify_all();
  }
  std::size_t queued() {
    std::lock_guard lock(mu);
    return bytes;
  }
  void drain() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return q.empty() && bytes == 0; });
  }
  void close() {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    if (th.joinable()) th.join();
  }
};

struct E2E : ::testing::TestWithParam<bool> {  // true: peer link, false: relay
  TempDir dir;
  std::string shared = dir / "host_shared";
  std::string down = dir / "viewer_down";
  omb::test::NanoClock clock;
  FakeUi ui;
  Pipe toViewer, toHost;
  bool peer = GetParam();
  std::mutex sizesMu;
  std::vector<std::size_t> listingSizes;  // every "fs.items" the host wrote
  // The host's agent and peer link: the media channel is the pipe to the
  // viewer when `peer`; direct-only then.
  struct HostRoles final : files::FileHost, files::test::FileOnlyLinks {
    E2E* e2e = nullptr;
    bool sendFileJSON(const Json& m, bool via) override {
      if (via && !e2e->peer) return false;
      auto s = encodeJSON(m);
      if (!s) return false;
      if (msgType(m) == "fs.items") {
        std::lock_guard lock(e2e->sizesMu);
        e2e->listingSizes.push_back(s->size());
      }
      e2e->toViewer.push(true, asBytes(*s));
      return true;
    }
    bool sendBinaryOK(ByteView b) override {
      e2e->toViewer.push(false, b);
      return true;
    }
    bool directOnly() override { return e2e->peer; }
    std::pair<std::int64_t, std::int64_t> linkSignals() override { return {0, 0}; }
    std::string sharedDirSetting() override { return e2e->shared; }
    host::LinkState state() override {
      return {.exists = e2e->peer, .ready = e2e->peer, .buffered = e2e->peer ? e2e->toViewer.queued() : 0};
    }
    bool sendFileBinary(ByteView b) override {
      if (!e2e->peer) return false;
      e2e->toViewer.push(false, b);
      return true;
    }
  } hostRoles;
  files::FixedVolumes volumes;
  std::unique_ptr<files::FileService> host;
  std::unique_ptr<viewer::files::FileTransfers> view;

  void SetUp() override {
    logInit({.prefix = "test", .toStderr = false});
    hostRoles.e2e = this;
    host = std::make_unique<files::FileService>(hostRoles, &hostRoles, volumes, clock);

    viewer::files::FileSender s;
    s.hasSession = [] { return true; };
    s.sendMediaText = [this](const std::string& t) {
      toHost.push(true, asBytes(t));
      return true;
    };
    s.sendMediaBinaryText = s.sendMediaText;
    s.sendMediaBinary = [this](ByteView b) {
      toHost.push(false, b, 98303);
      return true;
    };
    view = std::make_unique<viewer::files::FileTransfers>(s, ui.hooks(), down);

    toViewer.deliver = [this](bool text, const Bytes& b) {
      if (!text) return view->onFileChunk(b);
      if (auto m = parseObject(asText(b))) view->onFileMsg(*m);
    };
    toHost.deliver = [this](bool text, const Bytes& b) {
      if (!text) {
        host->onBinary(b);
        return;
      }
      if (auto m = parseObject(asText(b))) host->onMessage(*m);
    };
    toViewer.start();
    toHost.start();
  }
  void TearDown() override {
    toHost.close();
    host->waitIdle();
    toViewer.close();
    view.reset();
    host.reset();
  }
  // Until every message in flight is handled and the host's tasks ended.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      toHost.drain();
      host->waitIdle();
      toViewer.drain();
    }
  }
  void waitUpload() {
    for (int i = 0; i < 6000 && view->uploadRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(view->uploadRunning());
  }
};

TEST_P(E2E, FiftyMegabytesBothWaysAtOnce) {
  const std::size_t n = 50 * 1024 * 1024;
  makeFile(dir / "host_big.bin", n, 1);
  makeFile(dir / "viewer_big.bin", n, 2);
  std::filesystem::create_directories(shared);

  view->downloadFile(dir / "host_big.bin", "host_big.bin", std::int64_t(n));
  view->startUploadTo(dir / "viewer_big.bin", "");
  waitUpload();
  settle();

  EXPECT_EQ(ui.lastNotice().empty(), false);
  EXPECT_TRUE(ui.noticed("已保存 host_big.bin（50.0 MB）"));
  EXPECT_TRUE(ui.noticed("已发送 viewer_big.bin"));
  EXPECT_TRUE(ui.noticed("远端已保存 viewer_big.bin"));
  EXPECT_EQ(sha256File(down + "/host_big.bin"), sha256File(dir / "host_big.bin"));
  EXPECT_EQ(sha256File(shared + "/viewer_big.bin"), sha256File(dir / "viewer_big.bin"));
  EXPECT_EQ(std::filesystem::file_size(shared + "/viewer_big.bin"), n);
  EXPECT_EQ(view->dlCount(), 0u);
  EXPECT_EQ(host->openUploads(), 0u);
  EXPECT_EQ(host->fileBusy.load(), 0);
  // Without a channel buffer to watch, nothing slows the pacer: it opens up
  // to its ceiling. (Over the peer link the manual clock outruns the real
  // delivery thread, so the buffer looks full and the rate stays low.)
  if (!peer) {
    EXPECT_EQ(host->fp.rateNow(), 6291456);
  }
}

TEST_P(E2E, ResumedDownloadCarriesTheTail) {
  const std::size_t n = 3'000'000, off = 1'234'567;
  makeFile(dir / "r.bin", n, 3);
  view->downloadFile(dir / "r.bin", "r.bin", std::int64_t(n), std::int64_t(off));
  settle();
  std::string want = viewer::files::test::readFile(dir / "r.bin");
  std::string got = viewer::files::test::readFile(down + "/r.bin");
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got.substr(off), want.substr(off));
  EXPECT_EQ(got.substr(0, off), std::string(off, '\0'));
  EXPECT_TRUE(ui.noticed("已保存 r.bin（2.9 MB）"));
}

TEST_P(E2E, BrowseThenDownloadFromThePanel) {
  std::filesystem::create_directories(dir / "tree/sub");
  viewer::files::test::writeFile(dir / "tree/pick.txt", "picked");
  view->openBrowser();
  settle();
  ASSERT_EQ(view->browser()->Items.size(), 1u);
  EXPECT_EQ(view->browser()->Items[0].Name, "/");
  view->browserList(dir / "tree");
  settle();
  auto b = *view->browser();
  ASSERT_EQ(b.Items.size(), 2u);
  EXPECT_EQ(b.Items[0].Name, "sub");
  EXPECT_EQ(b.Parent, dir.path);
  view->setSelection(1);
  EXPECT_TRUE(view->browserActivate());
  settle();
  EXPECT_EQ(viewer::files::test::readFile(down + "/pick.txt"), "picked");
}

// The host's clipboard files reach the download folder through the group's
// one button; a picture copied on the viewer lands in the shared folder
// under the name "file.saved" reports.
TEST_P(E2E, ClipboardFilesDownloadAndPictureUpload) {
  std::filesystem::create_directories(dir / "copied");
  viewer::files::test::writeFile(dir / "copied/one.txt", "first");
  makeFile(dir / "copied/two.bin", 300'000, 5);
  host->setClipFiles({dir / "copied/one.txt", dir / "copied/two.bin"});
  view->setClipFiles({{.Name = "one.txt", .Size = 5}, {.Name = "two.bin", .Size = 300000}});
  EXPECT_EQ(view->downloadClipFiles(), 2);
  settle();
  EXPECT_EQ(viewer::files::test::readFile(down + "/one.txt"), "first");
  EXPECT_EQ(sha256File(down + "/two.bin"), sha256File(dir / "copied/two.bin"));

  std::filesystem::create_directories(shared);
  Bytes png(70'000, 0x5a);
  std::string why;
  ASSERT_FALSE(view->startUploadData("剪贴板图片.png", png, "", why).empty());
  waitUpload();
  settle();
  EXPECT_TRUE(ui.noticed("远端已保存 剪贴板图片.png"));
  EXPECT_EQ(viewer::files::test::readFile(shared + "/剪贴板图片.png"), std::string(png.begin(), png.end()));
}

TEST_P(E2E, ViewerVanishingMidUploadLeavesNoPartial) {
  std::filesystem::create_directories(shared);
  // Only part of an upload arrives, then the session ends.
  host->onMessage(Json{{"t", "file.begin"}, {"id", "u9"}, {"name", "part.bin"}, {"size", 1000000}});
  host->onBinary(buildFileChunk("u9", asBytes(std::string(49152, 'p'))));
  EXPECT_EQ(viewer::files::test::listNames(shared), (std::vector<std::string>{"part.bin"}));
  host->sessionEnded();
  EXPECT_TRUE(viewer::files::test::listNames(shared).empty());
}

INSTANTIATE_TEST_SUITE_P(Carriers, E2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PeerLink" : "Relay"; });

// The carrier makes no difference to the parts, so the relay alone.
using BigFolder = E2E;

TEST_P(BigFolder, HundredThousandFilesArriveWholeInParts) {
  // Over 8 MiB as one message: the relay would cut the host off.
  const int n = 100000;
  std::string big = dir / "big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < n; ++i) {
    int fd = ::open(fmt::format("{}/file-{:06}-of-a-folder-that-is-much-too-big.dat", big, i).c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  view->openBrowser(big);
  settle();
  auto b = *view->browser();
  EXPECT_FALSE(b.Loading);
  EXPECT_EQ(b.Path, big);
  ASSERT_EQ(b.Items.size(), std::size_t(n));
  for (int i = 0; i < n; i += 9973)
    EXPECT_EQ(b.Items[std::size_t(i)].Name, fmt::format("file-{:06}-of-a-folder-that-is-much-too-big.dat", i));
  EXPECT_EQ(b.Items.back().Name, fmt::format("file-{:06}-of-a-folder-that-is-much-too-big.dat", n - 1));
  std::lock_guard lock(sizesMu);
  EXPECT_GT(listingSizes.size(), 8u);
  for (std::size_t s : listingSizes) EXPECT_LT(s, std::size_t(1) << 20);
}

INSTANTIATE_TEST_SUITE_P(Relay, BigFolder, ::testing::Values(false));

}  // namespace
}  // namespace omb
