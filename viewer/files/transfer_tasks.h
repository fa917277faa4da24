#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace omb::viewer::files {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct downloadTask {
  std::mutex mu;  // serialises writes with closing
  std::string id;
  std::string name;       // base name
  std::int64_t size = 0;  // announced
  std::atomic<std::int64_t> got{0};  // written, starting at the offset
  FilePtr f;
  std::string path;       // local
  std::string writeErr;   // first failed write
  bool picture = false;   // the host's copied picture, in a temporary file
};

struct uploadTask {
  std::string id;
  std::string name;  // base name
  std::string path;  // local; empty when the data is in memory
  std::vector<std::uint8_t> data;  // the data when there is no path
  std::int64_t size = 0;
  std::atomic<std::int64_t> sent{0};
  std::atomic<bool> done{false};
  std::string err;            // set before done
  std::int64_t clearAtMs = 0; // when the card lets go of it, once done
};

}  // namespace omb::viewer::files
