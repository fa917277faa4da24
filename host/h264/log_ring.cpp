/*
 * Backs both log tails with one helper that appends bytes and trims from the front, so each buffer
 * holds its newest bytes up to its cap.
 */
#include "host/h264/log_ring.h"

#include <fmt/format.h>

namespace omb::h264 {
namespace {

void keepTail(std::string& buf, ByteView b, std::size_t cap) {
  // A write this large pushes out all older bytes.
  if (b.size() >= cap) {
    buf.assign(reinterpret_cast<const char*>(b.data() + b.size() - cap), cap);
    return;
  }
  buf.append(reinterpret_cast<const char*>(b.data()), b.size());
  if (buf.size() > cap) buf.erase(0, buf.size() - cap);
}

}  // namespace

void logRing::Write(ByteView b) {
  std::lock_guard lk(mu_);
  keepTail(buf_, b, kCap);
}

std::string logRing::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void capBuf::Write(ByteView b) { keepTail(buf_, b, kCap); }

}  // namespace omb::h264
