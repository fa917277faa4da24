#pragma once
// A child process with pipes to its standard input, output and error,
// started without a terminal (on Windows: hidden, without a console). Owns
// the process: the destructor kills it if still running and reaps it. The
// back ends live in common/platform/<os>/process_*.cpp.
//
// Threads: one thread may write stdin while others read stdout and stderr;
// kill() and closeStdin() may be called from any thread to unblock them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace omb {

struct ProcessPipes {
  bool in = true;   // false: stdin from the null device
  bool out = true;  // false: stdout to the null device
  bool err = true;  // false: stderr to the null device
};

class Process {
 public:
  // argv[0] is the executable path (searched in PATH when it has no '/').
  // On Windows the arguments are UTF-8 and reach the child exactly as given
  // (quoted by the usual command-line rules). On failure returns null and
  // sets `err`.
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv, std::string& err,
                                        ProcessPipes pipes = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;

  // Writes everything; false with `err` set on a broken or closed pipe.
  bool writeIn(ByteView data, std::string& err);
  // Like writeIn, but the pipe borrows the pages instead of copying them
  // (Linux vmsplice), so it returns only once the child has read every byte:
  // until then the memory must not change. Falls back to writeIn where the
  // pages cannot be lent.
  bool lendIn(ByteView data, std::string& err);
  void closeIn();
  // Asks for a larger stdin pipe buffer (fewer wake-ups for big writes); the
  // system may cap it. False when it could not be changed.
  bool growInPipe(int bytes);
  // The same for the stdout pipe: a child writing whole pictures then wakes
  // its reader a few times per picture instead of every 64 KiB.
  bool growOutPipe(int bytes);
  // Fills `n` bytes; false at end of stream or on error (`err` says which).
  bool readOutFull(std::uint8_t* buf, std::size_t n, std::string& err);
  // One read of at most n bytes; 0 at end of stream or error.
  std::size_t readOut(std::uint8_t* buf, std::size_t n);
  std::size_t readErr(std::uint8_t* buf, std::size_t n);

  void kill();
  // Reaps the process once; later calls return the same status. The exit
  // code, or 128 + signal number (a killed Windows child: 137, as SIGKILL).
  int wait();
  // Like wait(), but gives up after `ms` milliseconds: -2 when still running.
  int waitFor(int ms);

 private:
  struct State;  // the back end's handles
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace omb
