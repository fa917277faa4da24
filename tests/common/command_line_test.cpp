// The Windows command-line quoting, case by case (the same table goes
// through a real child under Wine).
#include "common/platform/windows/command_line.h"

#include <gtest/gtest.h>

#include "tests/common/command_line_cases.h"

namespace omb {
namespace {

TEST(WindowsCommandLine, EachArgumentQuotedByTheSplittingRules) {
  for (const auto& c : test::commandLineCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win::quoteArgument(c.arg), c.want);
    auto line = win::commandLine({"prog.exe", c.arg, "z"});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "prog.exe " + c.want + " z");
  }
}

TEST(WindowsCommandLine, ProgramNameQuotedWholeOrRefused) {
  EXPECT_EQ(*win::commandLine({R"(C:\Program Files\ff\ffmpeg.exe)", "-y"}), R"("C:\Program Files\ff\ffmpeg.exe" -y)");
  // A trailing backslash in the name is not an escape there.
  EXPECT_EQ(*win::commandLine({R"(C:\a b\)"}), R"("C:\a b\")");
  EXPECT_EQ(*win::commandLine({"netsh.exe"}), "netsh.exe");
  EXPECT_FALSE(win::commandLine({}));
  EXPECT_FALSE(win::commandLine({""}));
  EXPECT_FALSE(win::commandLine({R"(a"b.exe)"}));
  EXPECT_FALSE(win::commandLine({"a.exe", std::string("x\0y", 3)}));
}

}  // namespace
}  // namespace omb
