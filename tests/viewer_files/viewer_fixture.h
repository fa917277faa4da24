#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/files/file_transfers.h"

namespace omb::viewer::files::test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/omb_vfiles_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Records what the viewer shows.
struct FakeUi {
  std::mutex mu;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> boxes;
  int repaints = 0;
  std::atomic<std::int64_t> ms{1'700'000'000'000};

  FileUiHooks hooks() {
    return FileUiHooks{
        .notice =
            [this](const std::string& t) {
              std::lock_guard lock(mu);
              notices.push_back(t);
            },
        .repaint =
            [this] {
              std::lock_guard lock(mu);
              ++repaints;
            },
        .warningBox =
            [this](const std::string& a, const std::string& b) {
              std::lock_guard lock(mu);
              boxes.emplace_back(a, b);
            },
        .nowMs = [this] { return ms.load(); },
        .nowNanos = [this] { return ms.load() * 1'000'000 + 123; },
    };
  }
  std::string lastNotice() {
    std::lock_guard lock(mu);
    return notices.empty() ? "" : notices.back();
  }
  bool noticed(const std::string& t) {
    std::lock_guard lock(mu);
    return std::find(notices.begin(), notices.end(), t) != notices.end();
  }
};

}  // namespace omb::viewer::files::test
