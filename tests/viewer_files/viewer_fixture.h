/*
 * Stands in for the viewer's interface in the file transfer tests and lists folders for checking
 * results. FakeUi hands out hooks that record each call, together with a manual clock, and the
 * tests read the records back. One mutex guards the records, since hooks can run on another thread
 * while a test is reading.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/files/file_transfers.h"
#include "tests/support/nano_clock.h"
#include "tests/support/temp_dir.h"

namespace omb::viewer::files::test {

using omb::test::TempDir;
using omb::test::readFile;
using omb::test::writeFile;

// Sorted because directory order is unspecified. A folder that doesn't exist gives an empty list
// instead of an exception.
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
  std::vector<Bytes> pictures;  // clipPicture calls
  omb::test::NanoClock clock;

  // The hooks hold pointers to this object and its clock, so it must outlive whatever they are
  // given to.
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
        .clock = &clock,
        .clipPicture =
            [this](Bytes png) {
              std::lock_guard lock(mu);
              pictures.push_back(std::move(png));
            },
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
