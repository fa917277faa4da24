#pragma once
// The LAN beacon: answers "OVD1 <code>" datagrams with
// "OVD1 <code> <signaling port>". One task, one datagram at a time.
#include <memory>
#include <string>

#include "common/discovery.h"

namespace omb::host {

class LanBeacon {
 public:
  struct Impl;
  ~LanBeacon();  // stops the responder and closes the socket
  LanBeacon(const LanBeacon&) = delete;
  LanBeacon& operator=(const LanBeacon&) = delete;

  // Listens on the first free UDP port of first..last (IPv4, every local
  // address) and starts answering; none (logged) when all are taken.
  // 0..0 takes an ephemeral port (tests); port() tells which.
  static std::unique_ptr<LanBeacon> start(std::string code, int tcpPort,
                                          int firstPort = kDiscoveryFirstPort,
                                          int lastPort = kDiscoveryLastPort);
  int port() const;
  // Datagrams read so far (tests wait on it).
  std::size_t received() const;

 private:
  explicit LanBeacon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb::host
