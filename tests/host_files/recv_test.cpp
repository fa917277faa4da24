/*
 * Drives the upload side of the file service as a peer would: "file.begin" opens a file, binary
 * chunks fill it, and "file.end" has the byte count checked and "file.saved" answered with the
 * stored name or an error. Chunks, restarts and refusals are matched by the upload's id. Chunks
 * that arrive before their begin are held, within limits of time, bytes and ids. The tests look at
 * replies, log lines, folders and open descriptors, because a failed or abandoned upload must
 * leave no partial file. Time windows pass by advancing the test clock, not by waiting.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "common/text.h"
#include "host/files/file_service.h"
#include "host/files/utf8_text.h"
#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

// The helpers enter the service where the real traffic does: JSON through onMessage(), chunks
// through onBinary(). None of them checks a result, so a test can send messages in a wrong order
// or leave some out.
struct RecvTest : test::ServiceFixture {
  void begin(const std::string& id, const std::string& name, Json size, const std::string& where = "") {
    Json m{{"t", "file.begin"}, {"id", id}, {"name", name}};
    // A null size leaves the field out, which is how a test begins an upload with no declared
    // length.
    if (!size.is_null()) m["size"] = size;
    if (!where.empty()) m["dir"] = where;
    svc.onMessage(m);
  }
  void chunk(const std::string& id, const std::string& data) {
    svc.onBinary(buildFileChunk(id, asBytes(data)));
  }
  void end(const std::string& id) { svc.onMessage(Json{{"t", "file.end"}, {"id", id}}); }
  // Uploads one file whole and answers the "file.saved" reply.
  Json upload(const std::string& id, const std::string& name, const std::string& data,
              const std::string& where = "") {
    begin(id, name, data.size(), where);
    // 300,000 bytes make seven chunks, the last one of 5,088 bytes; empty data sends no chunk at
    // all.
    for (std::size_t i = 0; i < data.size(); i += 49152) chunk(id, data.substr(i, 49152));
    // Clears older replies so that the answer below can only come from this end. An error sent at
    // the begin is lost here too, so tests of a refused begin call begin() themselves.
    link.takeTexts();
    end(id);
    return link.last("file.saved");
  }
};

TEST_F(RecvTest, StoresIntoSharedFolder) {
  std::string data(300'000, 'q');
  // Since 7 is odd, the product runs through all 256 byte values, zero included, so data handled
  // as text would show up as a difference.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Json saved = upload("u1", "report.pdf", data);
  // Comparing the whole object also proves that a success carries no "error" field.
  EXPECT_EQ(saved, (Json{{"t", "file.saved"}, {"id", "u1"}, {"name", "report.pdf"}}));
  EXPECT_EQ(test::readFile(shared + "/report.pdf"), data);
  EXPECT_TRUE(logContains("接收文件: \"" + shared + "/report.pdf\" (300000 bytes)"));
  EXPECT_TRUE(logContains("文件接收完成: \"" + shared + "/report.pdf\""));
  EXPECT_EQ(svc.openUploads(), 0u);

  // A taken name gets a number before its extension. In ".env" the whole name counts as the
  // extension, so the number lands in front: "(1).env".
  EXPECT_EQ(upload("u2", "report.pdf", "x")["name"], "report(1).pdf");
  EXPECT_EQ(upload("u3", "report.pdf", "y")["name"], "report(2).pdf");
  EXPECT_EQ(upload("u4", ".env", "a")["name"], ".env");
  EXPECT_EQ(upload("u5", ".env", "b")["name"], "(1).env");
}

TEST_F(RecvTest, HostileNamesStayInTheTargetFolder) {
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"..\\..\\evil.exe", "evil.exe"},
      {"../../../../tmp/evil2.sh", "evil2.sh"},
      {"..", "_"},
      {"", "file"},
      {"/etc/cron.d/job", "job"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {std::string("nul\0/../../x", 12), "x"},
      {std::string("a\0b", 3), "a_b"},
  };
  int n = 0;
  for (auto& c : cases) {
    Json saved = upload(fmt::format("h{}", n++), c.name, "data");
    EXPECT_EQ(saved["name"], c.stored) << c.name;
    EXPECT_EQ(test::readFile(shared + "/" + c.stored), "data") << c.name;
  }
  // The parent folder still holds nothing but the shared folder, so no name climbed out of it. The
  // count below also rules out extra files inside it.
  EXPECT_EQ(test::listNames(dir.path), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(test::listNames(shared).size(), std::size(cases));
}

// The name passes the cleaning unshortened and the file system refuses it, so the error is
// answered at the begin, before any data. The id is remembered as refused; otherwise its chunks
// would look like early ones and be held.
TEST_F(RecvTest, HugeNameIsAClearError) {
  begin("big", std::string(5000, 'n'), 4);
  Json saved = link.last("file.saved");
  EXPECT_EQ(saved["id"], "big");
  EXPECT_EQ(saved["name"], "");
  EXPECT_NE(saved["error"].get<std::string>().find("File name too long"), std::string::npos);
  EXPECT_TRUE(logContains("创建文件失败: open \"" + shared + "/"));
  EXPECT_TRUE(logContains("nnn\": File name too long"));
  chunk("big", "data");  // dropped, not held
  EXPECT_EQ(svc.heldEarlyBytes(), 0u);
  EXPECT_EQ(svc.openUploads(), 0u);
  EXPECT_TRUE(test::listNames(shared).empty());
}

TEST_F(RecvTest, NamesInLogLinesAreQuoted) {
  // A name that would start a forged log line stays inside one quoted field.
  std::string name = "x\n[host] 文件接收完成: \"fake\".txt";
  Json saved = upload("q\n1", name, "d");
  // The stored file keeps its line break; only the log output is quoted.
  ASSERT_EQ(saved["name"], name);
  std::string stored = quoteText(shared + "/" + name);
  EXPECT_TRUE(logContains("接收文件: " + stored + " (1 bytes)"));
  EXPECT_TRUE(logContains("文件接收完成: " + stored));
  for (auto& l : logRecent()) EXPECT_EQ(l.find('\n'), std::string::npos) << l;

  // The id comes from the peer as well. This chunk has no begin, so once the window is over the
  // next chunk sweeps it out and its id is written to the log, quoted like a name.
  chunk("o\n2", "x");
  clock.advance(kEarlyChunkWindow);
  chunk("o3", "x");
  EXPECT_TRUE(logContains("已丢弃: id=\"o\\n2\"（1 bytes）"));
}

TEST_F(RecvTest, ChosenFolderOrSharedFallback) {
  std::filesystem::create_directories(dir / "target");
  // The folder "x" does not exist, so the system would fail to walk this path as written. It works
  // because the path is tidied as text first, to "target".
  EXPECT_EQ(upload("d1", "a.txt", "1", dir.path + "/x/../target/")["name"], "a.txt");
  EXPECT_EQ(test::readFile(dir / "target/a.txt"), "1");
  // A folder that does not exist, or only blanks: the shared folder.
  upload("d2", "b.txt", "2", dir / "nope");
  upload("d3", "c.txt", "3", "   ");
  EXPECT_EQ(test::listNames(shared), (std::vector<std::string>{"b.txt", "c.txt"}));
}

TEST_F(RecvTest, UncreatableFileIsReported) {
  // Has the shared folder in place before it is spoiled below.
  svc.sharedDir();
  if (::geteuid() == 0) {
    // Root ignores permissions; a file where the shared folder should be
    // still makes creation fail.
    std::filesystem::remove_all(shared);
    test::writeFile(shared, "not a folder");
  } else {
    ::chmod(shared.c_str(), 0500);
  }
  begin("x1", "a.txt", 3);
  Json saved = link.last("file.saved");
  EXPECT_EQ(saved["name"], "");
  EXPECT_FALSE(saved["error"].get<std::string>().empty());
  ::chmod(shared.c_str(), 0700);
}

TEST_F(RecvTest, ChunksForUnknownIdsAreDropped) {
  chunk("ghost", "boo");
  chunk("", "boo");
  // An end for an id that was never begun gets no reply, not even an error.
  end("ghost");
  EXPECT_TRUE(link.takeTexts().empty());
  // An empty id is never opened, so header-less chunks can never match it.
  begin("", "e.txt", 3);
  // Type byte 2, a header length of 3, then "xyz" where the header belongs and "data" behind it.
  // Such a frame yields no id, and an upload opened under the empty id would have collected its
  // data.
  svc.onBinary(Bytes{2, 0, 3, 'x', 'y', 'z', 'd', 'a', 't', 'a'});
  EXPECT_EQ(svc.openUploads(), 0u);
  // Truncated and malformed chunks.
  for (Bytes b : {Bytes{2}, Bytes{2, 0}, Bytes{2, 0, 50, '{'}, Bytes{2, 0xFF, 0xFF}})
    svc.onBinary(b);
  // The shared folder may not have been created at all, which is just as good as an empty one.
  EXPECT_TRUE(!std::filesystem::exists(shared) || test::listNames(shared).empty());
}

// Too few bytes and too many both count as a mismatch: 5 of 10, then 5 of 2. In either case the
// reply has an empty name and the file is removed.
TEST_F(RecvTest, SizeMismatchIsAnErrorAndRemovesTheFile) {
  begin("m1", "short.bin", 10);
  chunk("m1", "12345");
  end("m1");
  Json saved = link.last("file.saved");
  EXPECT_EQ(saved["name"], "");
  EXPECT_EQ(saved["error"], "文件不完整：收到 5 bytes，应为 10 bytes");
  EXPECT_TRUE(test::listNames(shared).empty());

  begin("m2", "long.bin", 2);
  chunk("m2", "12345");
  end("m2");
  EXPECT_EQ(link.last("file.saved")["name"], "");
  // Without a declared size nothing is compared.
  begin("m3", "free.bin", nullptr);
  chunk("m3", "12345");
  end("m3");
  EXPECT_EQ(link.last("file.saved")["name"], "free.bin");
  EXPECT_EQ(test::listNames(shared), (std::vector<std::string>{"free.bin"}));
}

TEST_F(RecvTest, SessionEndRemovesOpenUploads) {
  begin("o1", "half.bin", 100);
  chunk("o1", "half");
  begin("o2", "none.bin", 100);
  std::filesystem::create_directories(dir / "other");
  // One of the three goes to a chosen folder, since the cleanup must follow each upload to where
  // it was put and not just empty the shared folder.
  begin("o3", "away.bin", 100, dir / "other");
  EXPECT_EQ(svc.openUploads(), 3u);
  svc.sessionEnded();
  EXPECT_EQ(svc.openUploads(), 0u);
  EXPECT_TRUE(test::listNames(shared).empty());
  EXPECT_TRUE(test::listNames(dir / "other").empty());
  // A chunk and an end that arrive after the session must neither revive the upload nor produce a
  // reply.
  chunk("o1", "late");
  end("o1");
  EXPECT_TRUE(test::listNames(shared).empty());
  EXPECT_TRUE(link.last("file.saved").is_null());
}

TEST_F(RecvTest, RestartedIdDropsTheFirstPartial) {
  begin("r1", "first.bin", 4);
  chunk("r1", "ab");
  // The second begin closes and deletes "first.bin" and counts from zero. Had the two bytes "ab"
  // been carried over, the total would be 6 instead of the declared 4 and the end would fail.
  begin("r1", "second.bin", 4);
  chunk("r1", "cdef");
  end("r1");
  EXPECT_EQ(link.last("file.saved")["name"], "second.bin");
  EXPECT_EQ(test::listNames(shared), (std::vector<std::string>{"second.bin"}));
}

// Counts this process's open descriptors through /proc. The directory scan holds one itself, but
// it does so in each call, so it cancels out when two counts are compared.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(RecvTest, OpenUploadsAreCappedAndFreedByTheirEnd) {
  const std::string tooMany = "同时上传的文件过多（最多 32 个），请等前面的文件传完再试";
  std::size_t fdsBefore = openDescriptors();
  // Uploads begun and never ended hold one descriptor each, no more than 32.
  for (int i = 0; i < 40; ++i) {
    begin(fmt::format("u{}", i), fmt::format("f{}.bin", i), 2);
    chunk(fmt::format("u{}", i), "ok");
  }
  // Uploads u0 to u31 take the 32 places, so u32 to u39 are the 8 refused ones counted below.
  EXPECT_EQ(svc.openUploads(), kMaxOpenUploads);
  EXPECT_LE(openDescriptors(), fdsBefore + kMaxOpenUploads);
  int refused = 0;
  for (auto& t : link.takeTexts()) {
    ASSERT_EQ(t.msg["t"], "file.saved");
    EXPECT_EQ(t.msg["name"], "");
    EXPECT_EQ(t.msg["error"], tooMany);
    // The number behind the "u" shows that the late ones were refused and no earlier upload was
    // pushed out to make room.
    EXPECT_GE(std::stoi(t.msg["id"].get<std::string>().substr(1)), 32);
    ++refused;
  }
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(test::listNames(shared).size(), kMaxOpenUploads);
  // The refused ones' chunks are neither written nor held.
  EXPECT_EQ(svc.heldEarlyBytes(), 0u);
  EXPECT_TRUE(logContains("拒绝上传 \"f32.bin\": 同时上传已达 32 个"));

  // Restarting an open id at the cap replaces it rather than being refused.
  begin("u0", "again.bin", 2);
  chunk("u0", "ok");
  // No reply means that the begin was accepted, as a refusal would be answered at once.
  EXPECT_EQ(link.last("file.saved"), nullptr);

  // The first 32 complete.
  for (int i = 0; i < 32; ++i) {
    end(fmt::format("u{}", i));
    Json saved = link.last("file.saved");
    EXPECT_EQ(saved["id"], fmt::format("u{}", i));
    EXPECT_EQ(saved["name"], i == 0 ? "again.bin" : fmt::format("f{}.bin", i)) << saved;
  }
  EXPECT_EQ(svc.openUploads(), 0u);
  // Each end must close its descriptor as well as free its place, or a long session would run out
  // of them.
  EXPECT_EQ(openDescriptors(), fdsBefore);
  // Room again: a new upload, even one refused before, goes through.
  EXPECT_EQ(upload("u35", "late.bin", "data")["name"], "late.bin");
  EXPECT_EQ(test::readFile(shared + "/late.bin"), "data");
}

TEST_F(RecvTest, ChunksBeforeTheirBeginAreApplied) {
  chunk("e1", "abc");
  chunk("e1", "def");
  chunk("e2", "other");
  // Six bytes for e1 and five for e2; the count covers all waiting ids together.
  EXPECT_EQ(svc.heldEarlyBytes(), 11u);
  // Stays just inside the 2 s window, so the held data is still there for the begin.
  clock.advance(std::chrono::milliseconds(1900));
  begin("e1", "early.txt", 9);
  chunk("e1", "ghi");
  end("e1");
  EXPECT_EQ(link.last("file.saved")["name"], "early.txt");
  // Held chunks are written in the order they came, ahead of the one sent after the begin.
  EXPECT_EQ(test::readFile(shared + "/early.txt"), "abcdefghi");
  EXPECT_EQ(svc.heldEarlyBytes(), 5u);  // e2 still waits
  svc.sessionEnded();
  EXPECT_EQ(svc.heldEarlyBytes(), 0u);
}

TEST_F(RecvTest, BeginRacingItsChunksKeepsTheirOrder) {
  // Chunks on one task (the data channel), "file.begin" on another (the
  // dispatcher): held chunks go first, later ones after them.
  std::string want;
  std::vector<std::string> pieces;
  for (int i = 0; i < 20000; ++i) {
    pieces.push_back(fmt::format("<{:05}>", i));
    want += pieces.back();
  }
  // Counts the chunks already handed over, so that the begin can be timed to fall after some of
  // them.
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    for (auto& p : pieces) {
      chunk("c", p);
      ++sent;
    }
  });
  while (sent.load() < 20) std::this_thread::yield();
  // At least 20 chunks are held by now while the feeder may still be running, which puts the begin
  // in the middle of the stream. All 20,000 pieces come to 140,000 bytes, far below the limit for
  // held data, so none may be missing.
  begin("c", "race.txt", want.size());
  // The end must come after the last chunk, or the byte count would be compared too early.
  feeder.join();
  end("c");
  EXPECT_EQ(link.last("file.saved")["name"], "race.txt");
  EXPECT_EQ(test::readFile(shared + "/race.txt"), want);
}

TEST_F(RecvTest, OrphanChunksAreDroppedAfterTheWindow) {
  chunk("lost", std::string(1000, 'x'));
  clock.advance(std::chrono::milliseconds(1999));
  // The window runs from the id's first chunk. This one, 1 ms before the end of it, is still held
  // but does not extend it.
  chunk("lost", std::string(24, 'x'));
  EXPECT_EQ(svc.heldEarlyBytes(), 1024u);
  clock.advance(std::chrono::milliseconds(1));
  chunk("next", "n");  // any traffic sweeps
  EXPECT_EQ(svc.heldEarlyBytes(), 1u);
  EXPECT_TRUE(logContains("上传数据块等不到开始消息，已丢弃: id=\"lost\"（1024 bytes）"));
  std::size_t lines = 0;
  for (auto& l : logRecent()) lines += l.find("id=\"lost\"") != std::string::npos;
  // One line for the id, not one for each of its two chunks.
  EXPECT_EQ(lines, 1u);
  // A "file.begin" that comes too late does not get the dropped data back.
  begin("lost", "late.bin", 1024);
  end("lost");
  EXPECT_EQ(link.last("file.saved")["error"], "文件不完整：收到 0 bytes，应为 1024 bytes");
}

TEST_F(RecvTest, HeldChunksAreBounded) {
  // Per id: past 8 MiB the id's data is given up and its upload fails clearly.
  std::string piece(1 << 20, 'b');
  for (int i = 0; i < 8; ++i) chunk("big", piece);
  // Exactly 8 MiB is still allowed; the single byte that follows goes over and empties the whole
  // id.
  EXPECT_EQ(svc.heldEarlyBytes(), kEarlyChunkBytes);
  chunk("big", "1");
  EXPECT_EQ(svc.heldEarlyBytes(), 0u);
  chunk("big", "2");  // still nothing held: the data has a hole
  EXPECT_EQ(svc.heldEarlyBytes(), 0u);
  // The declared size matches all that was sent, 8 MiB plus two bytes, so the failure comes from
  // the dropped data and not from a wrong size. No file is created, and the reason is given at the
  // end.
  begin("big", "big.bin", 8 * (1 << 20) + 2);
  EXPECT_TRUE(test::listNames(shared).empty());
  end("big");
  EXPECT_EQ(link.last("file.saved")["error"], "文件数据早于开始消息到达且超过 8 MiB，已丢弃");

  // Per table: at most 8 ids wait at once.
  for (int i = 0; i < 10; ++i) chunk(fmt::format("w{}", i), "12");
  // Ids w0 to w7 are held with two bytes each, 16 in all; w8 and w9 find the table full and their
  // data is dropped.
  EXPECT_EQ(svc.heldEarlyBytes(), 2 * kEarlyChunkIds);
  begin("w0", "w0.bin", 4);
  chunk("w0", "34");
  end("w0");
  EXPECT_EQ(test::readFile(shared + "/w0.bin"), "1234");
  begin("w9", "w9.bin", 2);
  end("w9");
  // Nothing was noted about w9, so its upload opens normally and fails only on the byte count.
  EXPECT_EQ(link.last("file.saved")["error"], "文件不完整：收到 0 bytes，应为 2 bytes");
}

// The service lives in an inner scope so that its destructor runs while the folder can still be
// listed. The link and the clock are declared before it because it uses them until then.
TEST(RecvDestroy, OpenUploadsRemovedWithTheService) {
  test::NanoClock clock;
  test::TempDir dir;
  test::FakeLink link{dir.path};
  {
    FileService svc(link, &link, link, clock);
    svc.onMessage(Json{{"t", "file.begin"}, {"id", "a"}, {"name", "x.bin"}, {"size", 9}});
    EXPECT_EQ(test::listNames(dir.path).size(), 1u);
  }
  EXPECT_TRUE(test::listNames(dir.path).empty());
}

// A small tmpfs stands in for a full disk.
struct FullDisk : RecvTest {
  std::string mnt = dir / "tiny";
  bool mounted = false;
  void SetUp() override {
    RecvTest::SetUp();
    std::filesystem::create_directories(mnt);
    // Mounting needs privileges, so a refusal skips the test instead of failing it. The flag is
    // needed because TearDown() runs after a skip too and must not unmount what was never mounted.
    mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  }
  void TearDown() override {
    // Detaching works even if the service, which is destroyed later than this, still has a file
    // open there.
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
};

TEST_F(FullDisk, WriteFailureIsReportedAndPartialRemoved) {
  std::string data(600'000, 'z');
  begin("f1", "huge.bin", data.size(), mnt);
  // Five chunks make 245,760 bytes and fit; the sixth would reach 294,912, past the 262,144 of the
  // mount. The remaining chunks arrive after the failure and must not bring the file back.
  for (std::size_t i = 0; i < data.size(); i += 49152) chunk("f1", data.substr(i, 49152));
  EXPECT_TRUE(logContains("写入文件失败，已删除部分文件: write \"" + mnt + "/huge.bin\": No space left on device"));
  end("f1");
  Json saved = link.last("file.saved");
  EXPECT_EQ(saved["name"], "");
  EXPECT_NE(saved["error"].get<std::string>().find("No space left on device"), std::string::npos);
  EXPECT_TRUE(test::listNames(mnt).empty());

  // The space is back: a small upload into the same folder works.
  EXPECT_EQ(upload("f2", "small.bin", "ok", mnt)["name"], "small.bin");
}

}  // namespace
}  // namespace omb::files
