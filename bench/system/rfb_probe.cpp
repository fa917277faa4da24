// A remote-framebuffer viewer without a window, for measuring other servers
// on the same scenes as our host. It sets the encodings a desktop viewer
// sets by default (Tight, JPEG quality 8, compression 2, cursor shapes apart)
// and asks for the next incremental update as soon as one has arrived.
//   omb_rfb_probe -port P -duration S [-warmup W]
//     prints "UPDATES_PER_S KBIT_PER_S PAINTS_PER_S" over S seconds after W
//     of warm-up. A server that sends what its poller found so far answers
//     with many small updates per screen change; paints are the 60 Hz
//     display intervals in which at least one update arrived, the most a
//     viewer could show.
//   omb_rfb_probe -port P -click X,Y -watch X,Y [-clicks N]
//     presses at the click point and times until an update shows the
//     watched pixel in a new colour. It follows the whole screen as a viewer
//     does; a solid target arrives as a fill whose colour needs no decoding.
//     When the rectangle over the pixel is compressed, that one pixel is
//     asked for again and its answer dated at the rectangle's arrival. The
//     watched pixel is away from the pointer so no cursor can hide it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/system/rfb_stream.h"
#include "common/unique_fd.h"

using namespace omb;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Args {
  int port = 0;
  double duration = 0, warmup = 2;
  int cx = -1, cy = -1, wx = -1, wy = -1;
  int clicks = 20;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-port") a.port = std::atoi(v.c_str());
    else if (k == "-duration") a.duration = std::atof(v.c_str());
    else if (k == "-warmup") a.warmup = std::atof(v.c_str());
    else if (k == "-clicks") a.clicks = std::atoi(v.c_str());
    else if (k == "-click") {
      if (std::sscanf(v.c_str(), "%d,%d", &a.cx, &a.cy) != 2) return false;
    } else if (k == "-watch") {
      if (std::sscanf(v.c_str(), "%d,%d", &a.wx, &a.wy) != 2) return false;
    } else return false;
  }
  if (a.port <= 0 || a.port > 65535) return false;
  bool click = a.cx >= 0 && a.cy >= 0 && a.wx >= 0 && a.wy >= 0 && a.clicks > 0;
  return click != (a.duration > 0);
}

// The server's socket with a read buffer; a read that stalls for 10 s fails.
class Connection : public rfb::ByteSource {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<void> read(std::uint8_t* dst, std::size_t n) override {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto r = fill(); !r) return r;
      }
      std::size_t k = std::min(n, end_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return {};
  }
  // Whether a message has begun to arrive within the time given.
  bool ready(milliseconds wait) {
    if (pos_ < end_) return true;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, int(std::max<long>(0, wait.count()))) > 0;
  }
  Result<void> send(const Bytes& b) {
    for (std::size_t done = 0; done < b.size();) {
      ssize_t k = ::send(fd_.get(), b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return Error{std::string("send: ") + std::strerror(errno)};
      done += std::size_t(k);
    }
    return {};
  }

 private:
  Result<void> fill() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return Error{"the server sent nothing for 10 s"};
    ssize_t k = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
    if (k == 0) return Error{"the server closed the connection"};
    if (k < 0) return Error{std::string("recv: ") + std::strerror(errno)};
    pos_ = 0;
    end_ = std::size_t(k);
    return {};
  }

  UniqueFd fd_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(256 * 1024);
  std::size_t pos_ = 0, end_ = 0;
};

// Servers just started may not listen yet: tries for up to 10 s.
Result<UniqueFd> dial(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto end = Steady::now() + std::chrono::seconds(10);; std::this_thread::sleep_for(milliseconds(100))) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Error{std::string("socket: ") + std::strerror(errno)};
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (Steady::now() > end) return Error{"cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno)};
  }
}

struct Screen {
  int w = 0, h = 0;
};

Result<std::string> reason(Connection& c) {
  std::uint8_t n[4];
  if (auto e = c.read(n, 4); !e) return e.error();
  std::string text(std::min<std::uint32_t>(getU32(n), 4096), '\0');
  if (auto e = c.read(reinterpret_cast<std::uint8_t*>(text.data()), text.size()); !e) return e.error();
  return text;
}

// Version 3.7 or 3.8, no authentication, a shared session.
Result<Screen> handshake(Connection& c) {
  std::uint8_t version[12];
  if (auto e = c.read(version, sizeof version); !e) return e.error();
  int major = 0, minor = 0;
  if (std::sscanf(reinterpret_cast<const char*>(version), "RFB %3d.%3d", &major, &minor) != 2 || major != 3 ||
      minor < 7)
    return Error{"unsupported protocol version " + std::string(reinterpret_cast<char*>(version), 11)};
  minor = std::min(minor, 8);
  char reply[13];
  std::snprintf(reply, sizeof reply, "RFB 003.%03d\n", minor);
  if (auto e = c.send(Bytes(reply, reply + 12)); !e) return e.error();

  std::uint8_t count;
  if (auto e = c.read(&count, 1); !e) return e.error();
  if (count == 0) {
    auto why = reason(c);
    return Error{"refused: " + (why ? *why : why.error().message)};
  }
  Bytes types(count);
  if (auto e = c.read(types.data(), types.size()); !e) return e.error();
  if (std::find(types.begin(), types.end(), 1) == types.end()) return Error{"the server wants authentication"};
  if (auto e = c.send(Bytes{1}); !e) return e.error();
  if (minor >= 8) {
    std::uint8_t result[4];
    if (auto e = c.read(result, 4); !e) return e.error();
    if (getU32(result) != 0) {
      auto why = reason(c);
      return Error{"security failed: " + (why ? *why : why.error().message)};
    }
  }
  if (auto e = c.send(Bytes{1}); !e) return e.error();  // shared

  std::uint8_t init[20];
  if (auto e = c.read(init, sizeof init); !e) return e.error();
  Screen s{getU16(init), getU16(init + 2)};
  if (auto name = reason(c); !name) return name.error();
  Bytes setup = rfb::setPixelFormat32();
  Bytes enc = rfb::setEncodings({rfb::kTight, rfb::kCopyRect, rfb::kZrle, rfb::kRaw, rfb::kQualityLevel8,
                                 rfb::kCompressLevel2, rfb::kCursor, rfb::kLastRect, rfb::kDesktopSize});
  setup.insert(setup.end(), enc.begin(), enc.end());
  if (auto e = c.send(setup); !e) return e.error();
  return s;
}

int countUpdates(Connection& c, Screen s, const Args& a) {
  if (auto e = c.send(rfb::updateRequest(false, 0, 0, s.w, s.h)); !e) {
    std::fprintf(stderr, "%s\n", e.error().message.c_str());
    return 1;
  }
  auto from = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(a.warmup));
  auto end = from + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(a.duration));
  std::size_t updates = 0, bytes = 0, paints = 0;
  long lastSlot = -1;
  for (auto now = Steady::now(); now < end; now = Steady::now()) {
    if (!c.ready(std::chrono::duration_cast<milliseconds>(end - now))) continue;
    auto m = rfb::readServerMessage(c);
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().message.c_str());
      return 1;
    }
    if (Steady::now() >= from) {
      bytes += m->bytes;
      if (m->type == rfb::kFramebufferUpdate && !m->rects.empty()) {
        ++updates;
        long slot = long(std::chrono::duration<double>(Steady::now() - from).count() * 60);
        if (slot != lastSlot) ++paints;
        lastSlot = slot;
      }
    }
    if (m->type == rfb::kFramebufferUpdate) {
      if (auto e = c.send(rfb::updateRequest(true, 0, 0, s.w, s.h)); !e) {
        std::fprintf(stderr, "%s\n", e.error().message.c_str());
        return 1;
      }
    }
  }
  std::printf("%.1f %.0f %.1f\n", double(updates) / a.duration, double(bytes) * 8 / 1000 / a.duration,
              double(paints) / a.duration);
  return 0;
}

int distance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int sh = 0; sh < 24; sh += 8) d += std::abs(int((a >> sh) & 255) - int((b >> sh) & 255));
  return d;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// A request for the whole screen is always outstanding, as with a viewer:
// every update answers it and is followed by the next.
class Watch {
 public:
  Watch(Connection& c, const Args& a, Screen s) : c_(c), a_(a), s_(s) {}

  Result<void> askPixel() { return c_.send(rfb::updateRequest(false, a_.wx, a_.wy, 1, 1)); }
  Result<void> askScreen() { return c_.send(rfb::updateRequest(true, 0, 0, s_.w, s_.h)); }
  // Reads what arrives for up to `wait`; stops early once `until` holds.
  template <class Pred>
  Result<void> pump(milliseconds wait, Pred until) {
    for (auto end = Steady::now() + wait; Steady::now() < end;) {
      if (until()) return {};
      if (!c_.ready(milliseconds(2))) continue;
      auto m = rfb::readServerMessage(c_);
      if (!m) return m.error();
      if (m->type != rfb::kFramebufferUpdate) continue;
      std::int64_t now = Steady::now().time_since_epoch().count();
      for (const auto& r : m->rects) {
        if (r.encoding < 0 || !(r.x <= a_.wx && a_.wx < r.x + r.w && r.y <= a_.wy && a_.wy < r.y + r.h)) continue;
        if (r.rgb) {
          colour = *r.rgb;
          at = pending >= 0 ? pending : now;
          pending = -1;
          known = true;
        } else {
          if (pending < 0) pending = now;
          if (auto e = askPixel(); !e) return e;
        }
      }
      if (auto e = askScreen(); !e) return e;
    }
    return {};
  }

  std::uint32_t colour = 0;  // of the watched pixel, once known
  bool known = false;
  // Steady clock ticks: when that colour arrived; when a change came whose
  // colour is being asked for, or -1.
  std::int64_t at = 0, pending = -1;

 private:
  Connection& c_;
  const Args& a_;
  Screen s_;
};

int clickToScreen(Connection& c, Screen s, const Args& a) {
  auto fail = [](const Error& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  };
  Watch w(c, a, s);
  if (auto e = w.askPixel(); !e) return fail(e.error());
  if (auto e = w.askScreen(); !e) return fail(e.error());
  if (auto e = w.pump(milliseconds(10000), [&] { return w.known; }); !e) return fail(e.error());
  if (!w.known) return fail(Error{"no readable colour at the watched pixel"});
  if (auto e = c.send(rfb::pointerEvent(0, a.cx, a.cy)); !e) return fail(e.error());
  if (auto e = w.pump(milliseconds(1000), [] { return false; }); !e) return fail(e.error());

  std::vector<double> ms;
  int misses = 0;
  for (int i = 0; i < a.clicks; ++i) {
    const std::uint32_t before = w.colour;
    w.pending = -1;  // a change seen before the press is not its answer
    auto t0 = Steady::now();
    if (auto e = c.send(rfb::pointerEvent(1, a.cx, a.cy)); !e) return fail(e.error());
    bool upSent = false;
    auto changed = [&] {
      if (!upSent && Steady::now() - t0 > milliseconds(30)) {
        upSent = c.send(rfb::pointerEvent(0, a.cx, a.cy)).ok();
      }
      return distance(w.colour, before) > 150;
    };
    if (auto e = w.pump(milliseconds(3000), changed); !e) return fail(e.error());
    if (!upSent) c.send(rfb::pointerEvent(0, a.cx, a.cy));
    if (distance(w.colour, before) > 150) {
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::duration(w.at) - t0.time_since_epoch()).count());
      std::fprintf(stderr, "click %d: %.1f ms\n", i, ms.back());
    } else {
      ++misses;
    }
    // Irregular spacing so that clicks do not lock onto a polling clock.
    if (auto e = w.pump(milliseconds(300 + (i * 37) % 120), [] { return false; }); !e) return fail(e.error());
  }
  if (ms.empty()) {
    std::printf("click-to-screen: no click seen (%d misses)\n", misses);
    return 1;
  }
  std::printf("click-to-screen clicks=%zu misses=%d median=%.1fms p90=%.1fms min=%.1fms\n", ms.size(), misses,
              percentile(ms, 0.5), percentile(ms, 0.9), *std::min_element(ms.begin(), ms.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: %s -port P -duration S [-warmup W]\n"
                 "       %s -port P -click X,Y -watch X,Y [-clicks N]\n",
                 argv[0], argv[0]);
    return 2;
  }
  auto fd = dial(a.port);
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().message.c_str());
    return 1;
  }
  Connection c(std::move(*fd));
  auto screen = handshake(c);
  if (!screen) {
    std::fprintf(stderr, "handshake: %s\n", screen.error().message.c_str());
    return 1;
  }
  return a.duration > 0 ? countUpdates(c, *screen, a) : clickToScreen(c, *screen, a);
}
