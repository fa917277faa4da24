#pragma once
// Arguments and the Windows command line that carries them, shared by the
// quoting test here and the round trip through a real child under Wine.
#include <string>
#include <vector>

namespace omb::test {

struct CommandLineCase {
  const char* name;
  std::string arg;   // one argument after the program name
  std::string want;  // how it is written on the command line
};

inline const std::vector<CommandLineCase>& commandLineCases() {
  static const std::vector<CommandLineCase> cases = {
      {"plain", "-i", "-i"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote inside", R"(a"b)", R"("a\"b")"},
      {"only a quote", R"(")", R"("\"")"},
      {"backslashes without quote stay", R"(C:\dir\file)", R"(C:\dir\file)"},
      {"backslashes inside quoted stay", R"(C:\a b\c)", R"("C:\a b\c")"},
      {"trailing backslash doubled", R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
      {"backslash before quote", R"(a\"b)", R"("a\\\"b")"},
      {"two backslashes before quote", R"(a\\"b c)", R"("a\\\\\"b c")"},
      {"unc with space", R"(\\srv\share\x y)", R"("\\srv\share\x y")"},
      {"chinese and space", "翎澈 接收", R"("翎澈 接收")"},
      {"shell characters", "a&b|c>d%e%", "a&b|c>d%e%"},
      {"ffmpeg filter", "scale=1280:-2,format=yuv420p", "scale=1280:-2,format=yuv420p"},
  };
  return cases;
}

}  // namespace omb::test
