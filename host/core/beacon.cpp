/*
 * Answers discovery datagrams on the local network from one background thread. start() binds the
 * first port it can, arms a read and then starts the thread that runs the io_context; each
 * completed read handles its datagram and arms the next. The buffer and sender endpoint are shared
 * by all reads, which works because only one is outstanding at a time. Destruction closes the
 * socket on that same thread and then joins it.
 */
#include "host/core/beacon.h"

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"

namespace omb::host {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct LanBeacon::Impl {
  // Must stay declared before `sock`, which is built on it and has to be destroyed first.
  asio::io_context io;
  udp::socket sock{io};
  std::string code;
  int tcpPort = 0;
  int port = 0;
  std::array<char, kDiscoveryMaxDatagram> buf{};
  udp::endpoint from;
  std::atomic<std::size_t> received{0};
  std::thread th;

  void arm() {
    sock.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, std::size_t n) {
      // A read error (including the socket being closed) ends the responder.
      if (ec && ec != asio::error::message_size) return;
      // Counts datagrams that do not match the code as well; those get no answer.
      received++;
      if (discoveryRequestMatches(std::string_view(buf.data(), n), code)) {
        boost::system::error_code sec;
        sock.send_to(asio::buffer(discoveryReply(code, tcpPort)), from, 0, sec);
      }
      arm();
    });
  }
};

LanBeacon::LanBeacon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LanBeacon::~LanBeacon() {
  // The close is posted because an asio socket must not be used from two threads at once. It ends
  // the pending read with an error, nothing is armed again, run() is out of work and the join can
  // return.
  asio::post(impl_->io, [im = impl_.get()] {
    boost::system::error_code ec;
    im->sock.close(ec);
  });
  if (impl_->th.joinable()) impl_->th.join();
}

std::unique_ptr<LanBeacon> LanBeacon::start(std::string code, int tcpPort, int firstPort, int lastPort) {
  auto im = std::make_unique<Impl>();
  im->code = std::move(code);
  im->tcpPort = tcpPort;
  bool bound = false;
  for (int p = firstPort; p <= lastPort; p++) {
    boost::system::error_code ec;
    udp::socket s(im->io);
    s.open(udp::v4(), ec);
    if (ec) continue;
    s.bind(udp::endpoint(udp::v4(), static_cast<unsigned short>(p)), ec);
    if (ec) continue;
    im->sock = std::move(s);
    im->port = im->sock.local_endpoint(ec).port();  // the kernel's pick when p is 0
    bound = true;
    break;
  }
  if (!bound) {
    logf("局域网发现未能监听 UDP {}~{}（可能被占用）", firstPort, lastPort);
    return nullptr;
  }
  logf("局域网发现已开启：UDP {}（同网络的电脑输码即可连）", im->port);
  // The read has to be armed before the thread starts: run() returns at once when the context has
  // no work.
  im->arm();
  im->th = std::thread([raw = im.get()] {
    try {
      raw->io.run();
    } catch (const std::exception& e) {
      logf("局域网发现退出: {}", e.what());
    }
  });
  return std::unique_ptr<LanBeacon>(new LanBeacon(std::move(im)));
}

int LanBeacon::port() const { return impl_->port; }
std::size_t LanBeacon::received() const { return impl_->received; }

}  // namespace omb::host
