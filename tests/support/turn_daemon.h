#pragma once
// A private TURN server (coturn) for tests and benchmarks: UDP on a free
// loopback port, time-limited credentials under a shared secret, nothing
// written outside a temporary folder. Stops (and is reaped) with the object.
#include <cstdint>
#include <memory>
#include <string>

#include "common/process.h"
#include "common/turn_server.h"
#include "tests/support/temp_dir.h"

namespace omb::test {

class TurnDaemon {
 public:
  TurnDaemon();
  ~TurnDaemon();
  TurnDaemon(const TurnDaemon&) = delete;
  TurnDaemon& operator=(const TurnDaemon&) = delete;

  // turnserver is on the PATH.
  static bool installed();
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  // The server with credentials of the kind the relay hands out.
  TurnServer server(const std::string& label) const;
  int pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  bool answersStun() const;

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace omb::test
