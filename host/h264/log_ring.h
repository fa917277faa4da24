#pragma once
// Tails of an FFmpeg process's error output, kept for log lines.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace omb::h264 {

// The newest 4096 bytes written; the process writes from its reader thread
// while log lines read it, hence the lock.
class logRing {
 public:
  static constexpr std::size_t kCap = 4096;
  void Write(ByteView b);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// The newest 800 bytes; used by one thread only (the probes).
class capBuf {
 public:
  static constexpr std::size_t kCap = 800;
  void Write(ByteView b);
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
};


}  // namespace omb::h264
