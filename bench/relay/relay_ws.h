#pragma once
// What the relay benchmarks share: the relay program started on a free
// loopback port, blocking WebSocket clients in the roles of host and viewer,
// and relay-mode throughput between them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "common/process.h"

namespace omb::test {
class RelayProgram;
}

namespace omb::bench {

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// main() of a benchmark whose failures throw, so that every server it
// started is stopped on the way out: the message, and status 1.
int runOrReport(int (*run)(int, char**), int argc, char** argv);

// Resident memory and CPU time (user + system) of a process.
long rssKiB(int pid);
double cpuSeconds(int pid);

// One relay program on 127.0.0.1 with `args` added; stopped with the
// object. Throws when it does not start.
class RelayProgram {
 public:
  explicit RelayProgram(const std::vector<std::string>& args = {});
  ~RelayProgram();
  std::uint16_t port = 0;
  long rss() const;
  double cpu() const;

 private:
  std::unique_ptr<test::RelayProgram> proc_;
};

// A client through its welcome. `from`: an X-Forwarded-For address, so that
// many joins stay under the per-address attempt limit.
std::unique_ptr<Ws> openWs(boost::asio::io_context& ioc, std::uint16_t port, const std::string& target,
                           const std::string& from = {});
std::string readText(Ws& ws);

// A host on `hostPort` and a viewer on `viewerPort` paired on `code` and
// switched to relay mode.
struct RelayModePair {
  std::unique_ptr<Ws> host, viewer;
  RelayModePair(boost::asio::io_context& ioc, std::uint16_t hostPort, std::uint16_t viewerPort,
                const std::string& code);
  // Host → viewer binaries of `size` bytes for `seconds`, `window` messages
  // in flight (the viewer answers every window); MB/s.
  double throughput(std::size_t size, double seconds, int window = 16);
};

}  // namespace omb::bench
