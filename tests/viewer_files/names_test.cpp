#include "viewer/files/file_names.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/viewer_files/viewer_fixture.h"
#include "viewer/files/file_texts.h"

namespace omb::viewer::files {
namespace {

TEST(ViewerUniquePath, CreatesFolderAndNumbers) {
  test::TempDir dir;
  std::string folder = dir / "a.b/翎澈下载";
  auto claim = [&](const std::string& name) {
    std::string p = uniquePath(folder, name);
    test::writeFile(p, "x");
    return p.substr(folder.size() + 1);
  };
  EXPECT_EQ(claim("report.pdf"), "report.pdf");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(claim("report.pdf"), "report(1).pdf");
  EXPECT_EQ(claim("notes"), "notes");
  EXPECT_EQ(claim("notes"), "notes(1)");
  EXPECT_EQ(claim(".env"), ".env");
  EXPECT_EQ(claim(".env"), "(1).env");
  ASSERT_EQ(::symlink("/nowhere", (folder + "/ln.txt").c_str()), 0);
  EXPECT_EQ(claim("ln.txt"), "ln(1).txt");
  EXPECT_EQ(uniquePath(folder, "notes", 42).substr(folder.size() + 1), "notes(2)");
}

TEST(HumanSize, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
      {1536, "2 KB"},       {1048575, "1024 KB"},   {1048576, "1.0 MB"},
      {52428800, "50.0 MB"}, {1073741824, "1.0 GB"}, {5905580032, "5.5 GB"},
  };
  for (auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(DownloadDir, DownloadsElseDesktop) {
  test::TempDir home;
  EXPECT_EQ(downloadDir(home.path), home / "Desktop/翎澈下载");
  std::filesystem::create_directories(home / "Downloads");
  EXPECT_EQ(downloadDir(home.path), home / "Downloads/翎澈下载");
}

TEST(RemoteNames, BaseAndJoin) {
  EXPECT_EQ(remoteBaseName("..\\evil.txt"), "evil.txt");
  EXPECT_EQ(remoteBaseName("/etc/passwd"), "passwd");
  EXPECT_EQ(remoteBaseName(".."), "file.bin");
  EXPECT_EQ(remoteBaseName("a/"), "file.bin");
  EXPECT_EQ(remoteBaseName(std::string("a\0b", 3)), "a_b");
  EXPECT_EQ(joinRemote("", "C:"), "C:");
  EXPECT_EQ(joinRemote("C:", "Users"), "C:\\Users");
  EXPECT_EQ(joinRemote("C:\\", "Users"), "C:\\Users");
  EXPECT_EQ(joinRemote("/", "home"), "/home");
  EXPECT_EQ(joinRemote("/home/u", "a.txt"), "/home/u/a.txt");
}

TEST(Texts, ProgressAndNotices) {
  EXPECT_EQ(text::sendingProgress("a.bin", 49.6), "发送 a.bin · 50%");
  EXPECT_EQ(text::receivingProgress("b.bin", 0), "接收 b.bin · 0%");
  EXPECT_EQ(text::saved("x.pdf", humanSize(1048576)), "已保存 x.pdf（1.0 MB）");
  EXPECT_EQ(text::remote("无法读取文件信息"), "远端：无法读取文件信息");
}

}  // namespace
}  // namespace omb::viewer::files
