#include "host/h264/log_ring.h"

#include <fmt/format.h>

namespace omb::h264 {
namespace {

void keepTail(std::string& buf, ByteView b, std::size_t cap) {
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

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace omb::h264
