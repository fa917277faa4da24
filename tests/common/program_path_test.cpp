#include "common/program_path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace omb {
namespace {

namespace fs = std::filesystem;

struct SearchFolders {
  test::TempDir t;
  std::string a = t / "a", b = t / "b", plain = t / "plain", folder = t / "folder";
  SearchFolders() {
    for (const auto& d : {a, b, plain, folder}) fs::create_directories(d);
    executable(a + "/tool");
    executable(b + "/tool");
    test::writeFile(plain + "/tool", "");  // not executable
    ::chmod((plain + "/tool").c_str(), 0644);
    fs::create_directories(folder + "/tool");  // executable bit, but a folder
  }
  static void executable(const std::string& p) {
    test::writeFile(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
  }
};

TEST(ProgramPath, FirstExecutableFileAlongThePath) {
  SearchFolders f;
  struct Case {
    std::string path, name, want;
  } cases[] = {
      {f.a + ":" + f.b, "tool", f.a + "/tool"},
      {f.b + ":" + f.a, "tool", f.b + "/tool"},
      {"::" + f.a + "/", "tool", f.a + "/tool"},
      {f.plain + ":" + f.folder + ":" + f.b, "tool", f.b + "/tool"},
      {f.plain + ":" + f.folder, "tool", ""},
      {f.a, "nope", ""},
      {f.a, "", ""},
      {"", "tool", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findProgramIn(c.name, c.path), c.want) << c.path;
}

TEST(ProgramPath, ReadsPATH) {
  SearchFolders f;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (f.plain + ":" + f.b).c_str(), 1);
  EXPECT_EQ(findProgram("tool"), f.b + "/tool");
  ::unsetenv("PATH");
  EXPECT_EQ(findProgram("tool"), "");
  if (old) ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace omb
