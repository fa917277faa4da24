#pragma once
// A child process in its own process group with its standard output on a
// pipe. The destructor ends the whole group (the browser the driver starts
// goes with it) and reaps the child.
#include <chrono>
#include <string>
#include <vector>

namespace omb::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the parent's environment; false on failure.
  bool start(const std::vector<std::string>& argv);
  // Everything the child writes to standard output until it closes it or
  // `limit` passes; `timedOut` tells which.
  std::string readAll(std::chrono::milliseconds limit, bool* timedOut = nullptr);
  // Waits for the exit status (after readAll); -1 when killed or unknown.
  int wait();
  void kill();

 private:
  int pid_ = -1;
  int out_ = -1;
};

}  // namespace omb::test
