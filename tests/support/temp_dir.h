/*
 * Creates a uniquely named directory under /tmp and reads or writes files in binary mode, so bytes
 * pass through unchanged. If mkdtemp fails, path stays empty and the destructor removes nothing.
 */
#pragma once
// A temporary folder removed with everything in it, and whole-file helpers.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace omb::test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/omb_test_XXXXXX";
    if (const char* p = ::mkdtemp(tmpl)) path = p;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::filesystem::path dir() const { return path; }
};

// Opening truncates, so earlier content of the file is replaced.
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace omb::test
