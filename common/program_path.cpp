/*
 * Searches a colon-separated path list for an executable and builds executable file names.
 * findProgram hands $PATH to findProgramIn, which returns at the first hit.
 */
#include "common/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace omb {

namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  // Directories can pass X_OK too, hence the regular-file test.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string exeFileName(std::string_view base) { return std::string(base) + OMB_EXE_SUFFIX; }

std::string findProgramIn(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return {};
  for (;;) {
    auto colon = searchPath.find(':');
    // At the last entry colon is npos and substr takes the rest: "/usr/bin:/bin" gives "/usr/bin",
    // then "/bin".
    std::string_view dir = searchPath.substr(0, colon);
    if (!dir.empty()) {
      std::string p(dir);
      if (p.back() != '/') p += '/';
      p += name;
      if (isExecutableFile(p)) return p;
    }
    if (colon == std::string_view::npos) return {};
    searchPath.remove_prefix(colon + 1);
  }
}

std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  return path ? findProgramIn(name, path) : std::string();
}

}  // namespace omb
