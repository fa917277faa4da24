#pragma once
// The embedded signaling service: the relay's pairing service run inside the
// host when the configured server is this machine.
#include <cstddef>
#include <memory>
#include <string>

namespace omb::host {

struct EmbeddedSignal;  // the running service; stops when destroyed

struct EmbeddedStart {
  std::shared_ptr<EmbeddedSignal> service;
  int port = 0;
  std::string error;  // empty on success
};

inline constexpr int kEmbeddedFirstPort = 47600;
inline constexpr int kEmbeddedLastPort = 47609;

// Listens on the first free TCP port of first..last on every local address;
// 0..0 takes an ephemeral port (tests). The result holds the port bound.
EmbeddedStart startEmbeddedSignal(int firstPort = kEmbeddedFirstPort, int lastPort = kEmbeddedLastPort);
// Hosts registered with the service.
std::size_t embeddedHostCount(const EmbeddedSignal& s);

}  // namespace omb::host
