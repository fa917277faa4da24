#include "common/unique_path.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace omb {
namespace {

// The host's receive folder and the viewer's download folder both name
// arriving files with this.
TEST(UniquePath, NumbersTakenNames) {
  struct Case {
    std::vector<std::string> taken;  // "@name": a link to nowhere
    std::string name, want;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report(1).pdf"},
      {{"report.pdf", "report(1).pdf"}, "report.pdf", "report(2).pdf"},
      {{"report.pdf", "report(2).pdf"}, "report.pdf", "report(1).pdf"},
      {{".env"}, ".env", "(1).env"},
      {{"notes"}, "notes", "notes(1)"},
      {{"notes", "notes(1)"}, "notes", "notes(2)"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar(1).gz"},
      {{"v1.2\\notes"}, "v1.2\\notes", "v1.2\\notes(1)"},  // a dot before a separator is no extension
      {{"@x.txt"}, "x.txt", "x(1).txt"},
      {{"notes.txt"}, "notes", "notes"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& t : c.taken) {
      if (t.starts_with('@'))
        ASSERT_EQ(::symlink("/tmp/omb_nowhere_target", (dir / t.substr(1)).c_str()), 0);
      else
        test::writeFile(dir / t, "x");
    }
    EXPECT_EQ(uniquePath(dir.path, c.name), dir / c.want) << c.name;
  }
}

TEST(UniquePath, AllNumbersTakenFallsBackToTime) {
  test::TempDir dir;
  test::writeFile(dir / "f.txt", "");
  for (int n = 1; n <= 999; ++n) test::writeFile(dir / ("f(" + std::to_string(n) + ").txt"), "");
  EXPECT_EQ(uniquePath(dir.path, "f.txt", 1234567), dir / "1234567-f.txt");
  EXPECT_EQ(uniquePath(dir.path + "/", "f.txt", 1234567), dir / "1234567-f.txt");
}

TEST(UniquePath, FolderCreatedOnlyWhenAsked) {
  test::TempDir dir;
  std::string folder = dir / "a.b/翎澈下载";
  EXPECT_EQ(uniquePath(folder, "notes"), folder + "/notes");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(uniquePath(folder, "notes", 0, FolderMode::create), folder + "/notes");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace omb
