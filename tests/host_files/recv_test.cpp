#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/media.h"
#include "host/files/file_service.h"
#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

struct RecvTest : test::ServiceFixture {
  void begin(const std::string& id, const std::string& name, Json size, const std::string& where = "") {
    Json m{{"t", "file.begin"}, {"id", id}, {"name", name}};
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
    for (std::size_t i = 0; i < data.size(); i += 49152) chunk(id, data.substr(i, 49152));
    link.takeTexts();
    end(id);
    return link.last("file.saved");
  }
};

TEST_F(RecvTest, StoresIntoSharedFolder) {
  std::string data(300'000, 'q');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  Json saved = upload("u1", "report.pdf", data);
  EXPECT_EQ(saved, (Json{{"t", "file.saved"}, {"id", "u1"}, {"name", "report.pdf"}}));
  EXPECT_EQ(test::readFile(shared + "/report.pdf"), data);
  EXPECT_TRUE(logContains("接收文件: " + shared + "/report.pdf (300000 bytes)"));
  EXPECT_TRUE(logContains("文件接收完成: " + shared + "/report.pdf"));
  EXPECT_EQ(svc.openUploads(), 0u);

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
  EXPECT_EQ(test::listNames(dir.path), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(test::listNames(shared).size(), std::size(cases));
}

TEST_F(RecvTest, HugeNameIsAClearError) {
  begin("big", std::string(5000, 'n'), 4);
  Json saved = link.last("file.saved");
  EXPECT_EQ(saved["id"], "big");
  EXPECT_EQ(saved["name"], "");
  EXPECT_NE(saved["error"].get<std::string>().find("File name too long"), std::string::npos);
  EXPECT_TRUE(logContains("创建文件失败: open "));
  chunk("big", "data");  // dropped
  EXPECT_EQ(svc.openUploads(), 0u);
  EXPECT_TRUE(test::listNames(shared).empty());
}

TEST_F(RecvTest, ChosenFolderOrSharedFallback) {
  std::filesystem::create_directories(dir / "target");
  EXPECT_EQ(upload("d1", "a.txt", "1", dir.path + "/x/../target/")["name"], "a.txt");
  EXPECT_EQ(test::readFile(dir / "target/a.txt"), "1");
  // A folder that does not exist, or only blanks: the shared folder.
  upload("d2", "b.txt", "2", dir / "nope");
  upload("d3", "c.txt", "3", "   ");
  EXPECT_EQ(test::listNames(shared), (std::vector<std::string>{"b.txt", "c.txt"}));
}

TEST_F(RecvTest, UncreatableFileIsReported) {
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
  end("ghost");
  EXPECT_TRUE(link.takeTexts().empty());
  // An empty id is never opened, so header-less chunks can never match it.
  begin("", "e.txt", 3);
  svc.onBinary(Bytes{2, 0, 3, 'x', 'y', 'z', 'd', 'a', 't', 'a'});
  EXPECT_EQ(svc.openUploads(), 0u);
  // Truncated and malformed chunks.
  for (Bytes b : {Bytes{2}, Bytes{2, 0}, Bytes{2, 0, 50, '{'}, Bytes{2, 0xFF, 0xFF}})
    svc.onBinary(b);
  EXPECT_TRUE(!std::filesystem::exists(shared) || test::listNames(shared).empty());
}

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
  begin("o3", "away.bin", 100, dir / "other");
  EXPECT_EQ(svc.openUploads(), 3u);
  svc.sessionEnded();
  EXPECT_EQ(svc.openUploads(), 0u);
  EXPECT_TRUE(test::listNames(shared).empty());
  EXPECT_TRUE(test::listNames(dir / "other").empty());
  chunk("o1", "late");
  end("o1");
  EXPECT_TRUE(test::listNames(shared).empty());
  EXPECT_TRUE(link.last("file.saved").is_null());
}

TEST_F(RecvTest, RestartedIdDropsTheFirstPartial) {
  begin("r1", "first.bin", 4);
  chunk("r1", "ab");
  begin("r1", "second.bin", 4);
  chunk("r1", "cdef");
  end("r1");
  EXPECT_EQ(link.last("file.saved")["name"], "second.bin");
  EXPECT_EQ(test::listNames(shared), (std::vector<std::string>{"second.bin"}));
}

TEST(RecvDestroy, OpenUploadsRemovedWithTheService) {
  test::ManualClock clock;
  test::TempDir dir;
  test::FakeLink link{dir.path};
  {
    FileService svc(link, &link, link, clock.clock());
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
    mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
  }
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
};

TEST_F(FullDisk, WriteFailureIsReportedAndPartialRemoved) {
  std::string data(600'000, 'z');
  begin("f1", "huge.bin", data.size(), mnt);
  for (std::size_t i = 0; i < data.size(); i += 49152) chunk("f1", data.substr(i, 49152));
  EXPECT_TRUE(logContains("写入文件失败，已删除部分文件: write " + mnt + "/huge.bin: No space left on device"));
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
