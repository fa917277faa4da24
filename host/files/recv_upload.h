#pragma once
// One upload in progress. Its own lock serialises writes with closing, so the
// session end can close it while a chunk is being written elsewhere.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "host/files/steady_time.h"

namespace omb::files {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct RecvUpload {
  std::mutex mu;
  FilePtr f;              // open while data may still arrive
  std::string path;       // full path of the file being written
  std::int64_t size = 0;  // declared in "file.begin"
  bool sizeKnown = false; // "size" was given as a number
  std::int64_t got = 0;   // bytes received so far
  std::string err;        // first write failure; the partial file is gone
};

// Chunks of an id whose "file.begin" has not come yet, in arrival order.
struct EarlyChunks {
  std::vector<Bytes> data;
  std::size_t size = 0;
  SteadyTime first{};      // arrival of the first one
  bool overflow = false;   // data was dropped (logged once)
};

}  // namespace omb::files
