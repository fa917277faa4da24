#pragma once
// A UDP socket on loopback for tests: sends datagrams to a port and waits,
// with a time limit, for the next one to arrive.
#include <chrono>
#include <optional>
#include <string>

namespace omb::test {

struct Datagram {
  std::string data;
  int fromPort = 0;
};

class UdpPeer {
 public:
  // Bound to 127.0.0.1 on an ephemeral port; ok() is false when that failed.
  UdpPeer();
  // Takes over a socket that is already bound (see PortBlock::take).
  explicit UdpPeer(int boundFd);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const;
  bool send(int port, const std::string& data);
  // The next datagram, or none within `limit`.
  std::optional<Datagram> receive(std::chrono::milliseconds limit);
  // The data of the next datagram, or none within `limit`.
  std::optional<std::string> reply(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

}  // namespace omb::test
