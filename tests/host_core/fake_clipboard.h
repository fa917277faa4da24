#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/core/platform.h"

namespace omb::host::test {

// The desktop's clipboard in memory. Every write, ours or the user's, moves
// the sequence number on; `failWrites` makes writes answer that error.
class FakeClipboard final : public Clipboard {
 public:
  std::mutex mu;
  std::uint32_t seq = 1;
  std::string text;
  std::vector<std::string> files;
  std::optional<ClipPicture> picture;
  Bytes png;  // a picture copied by the user, as its PNG file
  std::optional<std::string> failWrites;
  int reads = 0;

  // Someone copies on the host's desktop.
  void userCopiesText(std::string t) {
    std::lock_guard lk(mu);
    clearLocked();
    text = std::move(t);
  }
  void userCopiesPicture(Bytes p) {
    std::lock_guard lk(mu);
    clearLocked();
    png = std::move(p);
  }
  void userCopiesFiles(std::vector<std::string> f) {
    std::lock_guard lk(mu);
    clearLocked();
    files = std::move(f);
  }

  std::uint32_t sequence() override {
    std::lock_guard lk(mu);
    return seq;
  }
  std::string readText() override {
    std::lock_guard lk(mu);
    reads++;
    return text;
  }
  std::vector<std::string> readFiles() override {
    std::lock_guard lk(mu);
    reads++;
    return files;
  }
  Bytes readPicturePng() override {
    std::lock_guard lk(mu);
    reads++;
    return png;
  }
  Result<void> writeText(const std::string& t) override {
    std::lock_guard lk(mu);
    if (failWrites) return Error{*failWrites};
    clearLocked();
    text = t;
    return {};
  }
  Result<void> writePicture(const ClipPicture& p) override {
    std::lock_guard lk(mu);
    if (failWrites) return Error{*failWrites};
    clearLocked();
    picture = p;
    return {};
  }
  Result<void> writeFiles(const std::vector<std::string>& f) override {
    std::lock_guard lk(mu);
    if (failWrites) return Error{*failWrites};
    clearLocked();
    files = f;
    return {};
  }

 private:
  void clearLocked() {
    seq++;
    text.clear();
    files.clear();
    picture.reset();
    png.clear();
  }
};

}  // namespace omb::host::test
