#pragma once
// The relay as a separate program on 127.0.0.1: a build of it for another
// system run through a loader (the Windows relay under Wine), spoken to by
// the same test clients as the relay in the test's own process. Chosen by
// the environment:
//   OMB_TEST_RELAY_EXE     the program
//   OMB_TEST_RELAY_RUNNER  what runs it (e.g. wine); empty: run it directly
// Killed and reaped with the object.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace omb::test {

struct RelayCommand {
  std::string runner{};  // empty: none
  std::string exe{};
  // From the environment; none when OMB_TEST_RELAY_EXE is unset.
  static std::optional<RelayCommand> fromEnvironment();
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
};

// Output of a program, gathered from its stdout and stderr as it comes.
class ProgramOutput {
 public:
  explicit ProgramOutput(Process& p);
  ~ProgramOutput();  // the process must have ended (closed its pipes)
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;

  std::string text() const;
  void join();

 private:
  void drain(bool err);
  Process& proc_;
  mutable std::mutex mu_;
  std::string text_;
  std::thread out_, err_;
};

class RelayProgram {
 public:
  // Starts the relay with `-addr 127.0.0.1:<free port>` and `flags`, and
  // waits until it says it is listening. A port taken in the meantime by
  // another test is met by trying another one.
  RelayProgram(const RelayCommand& cmd, std::vector<std::string> flags = {});
  ~RelayProgram();
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // Everything it printed so far, and why it did not start.
  std::string output() const { return out_ ? out_->text() : ""; }
  const std::string& error() const { return error_; }

 private:
  void stop();
  std::unique_ptr<Process> proc_;
  std::unique_ptr<ProgramOutput> out_;
  std::uint16_t port_ = 0;
  std::string error_;
};

// Runs the program to its end (at most `limitMs`) and answers its exit code
// (-2 when it had to be killed) and output.
struct ProgramRun {
  int code = -1;
  std::string output;
};
ProgramRun runToEnd(const std::vector<std::string>& argv, int limitMs);

}  // namespace omb::test
