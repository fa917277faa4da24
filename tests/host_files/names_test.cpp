/*
 * Checks the text helpers behind file transfers: cutting a given name down to one path element,
 * tidying paths, drawing random digits, printing durations and repairing UTF-8. Each test calls
 * free functions with its own inputs and touches no disk, so the tests share nothing and can run
 * in any order.
 */
#include "host/files/names.h"

#include <gtest/gtest.h>

#include "host/files/duration_text.h"
#include "host/files/utf8_text.h"
#include "tests/host_files/file_fixture.h"

namespace omb::files {
namespace {

// Both kinds of slash and a drive prefix end an element, so "C:x.txt" gives "x.txt"; when nothing
// is left the name becomes "file". Inputs with NUL bytes are built with a length, as a plain
// literal would stop at the first NUL.
TEST(SafeName, KeepsOnlyTheLastElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\system32\\x.dll", "x.dll"},
      {"C:x.txt", "x.txt"},
      {"C:", "file"},
      {"..", "_"},
      {"...", "_."},
      {"a..b", "a_b"},
      {"", "file"},
      {".", "file"},
      {"/", "file"},
      {"\\", "file"},
      {"dir/sub/", "sub"},
      {"dir\\sub\\\\", "sub"},
      {std::string("a\0b/../c\0d", 10), "c_d"},
      {std::string("evil\0.exe", 9), "evil_.exe"},
      {".env", ".env"},
  };
  for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << "input " << c.in;
}

// The length is left alone; a name too long for the disk fails later, when the file is created.
TEST(SafeName, HugeNameStaysOneElement) {
  std::string big(100000, 'a');
  EXPECT_EQ(safeName("x/" + big), big);
  std::string dots;
  for (int i = 0; i < 1000; ++i) dots += "../";
  EXPECT_EQ(safeName(dots + "z"), "z");
}

TEST(RandomDigits, EightDecimalDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string d = randomDigits(8);
    ASSERT_EQ(d.size(), 8u);
    for (char c : d) EXPECT_TRUE(c >= '0' && c <= '9');
    seen.insert(d);
  }
  // Up to four repeats in the 50 draws still pass.
  EXPECT_GT(seen.size(), 45u);
}

TEST(CleanPath, ElementsAndParents) {
  struct Case {
    std::string in, clean, dir;
  } cases[] = {
      {"/home/../etc", "/etc", "/"},
      {"/home//user/./docs/", "/home/user/docs", "/home/user"},
      {"/", "/", "/"},
      {"/..", "/", "/"},
      {"/a/b/../../..", "/", "/"},
      {"a/../../b", "../b", ".."},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirOf(c.clean), c.dir) << c.in;
  }
  EXPECT_EQ(baseOf("/a/b.txt"), "b.txt");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
}

TEST(DurationText, ReadsLikeLogDurations) {
  using std::chrono::milliseconds;
  EXPECT_EQ(durationText(milliseconds(0)), "0s");
  EXPECT_EQ(durationText(milliseconds(69)), "69ms");
  EXPECT_EQ(durationText(milliseconds(1234)), "1.234s");
  EXPECT_EQ(durationText(milliseconds(12000)), "12s");
  EXPECT_EQ(durationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(milliseconds(60000)), "1m0s");
  // 3,723,004 ms is 3,600,000 + 120,000 + 3,004.
  EXPECT_EQ(durationText(milliseconds(3723004)), "1h2m3.004s");
}

TEST(Utf8Text, ReplacesBadBytesOnly) {
  EXPECT_EQ(utf8Text("翎澈.txt"), "翎澈.txt");
  EXPECT_EQ(utf8Text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A three-byte character cut after two bytes gives one replacement mark per byte.
  EXPECT_EQ(utf8Text("\xE7\xBF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace omb::files
