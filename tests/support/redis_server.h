#pragma once
// A private Redis server for tests: no TCP port, a unix socket in a
// temporary folder, nothing saved to disk. Stops (and is reaped) with the
// object, on every way out of the test.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/temp_dir.h"

namespace omb::test {

class RedisServer {
 public:
  struct Options {
    // Set: clients must AUTH, and the server also listens on a free TCP port
    // of 127.0.0.1, the only way a URL can carry the password.
    std::string password;
  };
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // redis-server is on the PATH.
  static bool installed();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The URL the relay takes: "unix:<socket>", or with a password
  // "redis://:<password>@127.0.0.1:<port>".
  std::string url() const;
  // Freezes (SIGSTOP) or thaws the server: a Redis that stops answering.
  void freeze(bool frozen);
  // One command over a fresh connection: a string or status reply as it is,
  // an integer in decimal; nothing for nil, an error or no answer.
  std::optional<std::string> command(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string socket_;
  std::string password_;
  int tcpPort_ = 0;
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace omb::test
