/*
 * Checks the text and path helpers behind the viewer's file transfers: where downloads go, how
 * remote paths are split and joined, and how sizes and notices read. Tests that touch the disk
 * work in a temporary folder, and the others compare plain strings.
 */
#include "viewer/files/file_names.h"

#include <gtest/gtest.h>

#include "tests/viewer_files/viewer_fixture.h"
#include "viewer/files/file_texts.h"

namespace omb::viewer::files {
namespace {

// The naming rule itself is tested in tests/common; the viewer's part is
// creating the download folder on the way.
TEST(ViewerUniquePath, CreatesTheDownloadFolder) {
  test::TempDir dir;
  std::string folder = dir / "a.b/翎澈下载";
  EXPECT_EQ(uniquePath(folder, "notes"), folder + "/notes");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The unit is picked from the raw byte count before rounding, so 1048575 stays in KB and reads
// 1024 KB. KB values are rounded to whole numbers (1536 / 1024 = 1.5 gives 2), while MB and GB
// keep one decimal.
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
  // The Desktop path is returned even though the fresh home has no such folder.
  EXPECT_EQ(downloadDir(home.path), home / "Desktop/翎澈下载");
  std::filesystem::create_directories(home / "Downloads");
  EXPECT_EQ(downloadDir(home.path), home / "Downloads/翎澈下载");
}

TEST(RemoteNames, BaseAndJoin) {
  EXPECT_EQ(remoteBaseName("..\\evil.txt"), "evil.txt");
  EXPECT_EQ(remoteBaseName("/etc/passwd"), "passwd");
  EXPECT_EQ(remoteBaseName(".."), "file.bin");
  EXPECT_EQ(remoteBaseName("a/"), "file.bin");
  // The explicit length keeps the zero byte in the string; without it the string would end after
  // "a".
  EXPECT_EQ(remoteBaseName(std::string("a\0b", 3)), "a_b");
  EXPECT_EQ(joinRemote("", "C:"), "C:");
  // The separator follows the style of the folder, and one already at the end isn't doubled.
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
