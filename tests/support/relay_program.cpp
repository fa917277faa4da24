/*
 * Runs the relay, or another program, as a child process and collects what it prints. Two threads
 * drain its output and error streams into one text, and the relay counts as started once its
 * listening message for the chosen address shows up there. A port is reserved and released just
 * before each launch, and losing it to another process leads to a new attempt. Stopping ends the
 * process first, then joins the threads, then drops both objects.
 */
#include "tests/support/relay_program.h"

#include <chrono>
#include <cstdlib>

#include "tests/support/port_block.h"

namespace omb::test {

namespace {

// Time for the loader's first start of the day (Wine sets up its server).
constexpr int kStartLimitMs = 60000;
constexpr int kAttempts = 5;

}  // namespace

std::optional<RelayCommand> RelayCommand::fromEnvironment() {
  const char* exe = std::getenv("OMB_TEST_RELAY_EXE");
  // A variable set to an empty string counts as not set.
  if (!exe || !*exe) return std::nullopt;
  const char* runner = std::getenv("OMB_TEST_RELAY_RUNNER");
  return RelayCommand{runner ? runner : "", exe};
}

std::vector<std::string> RelayCommand::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> v;
  if (!runner.empty()) v.push_back(runner);
  v.push_back(exe);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

// One thread per stream, so that a full pipe on one cannot block the program while the other is
// read. The process must outlive this object.
ProgramOutput::ProgramOutput(Process& p) : proc_(p) {
  out_ = std::thread([this] { drain(false); });
  err_ = std::thread([this] { drain(true); });
}

ProgramOutput::~ProgramOutput() { join(); }

void ProgramOutput::join() {
  if (out_.joinable()) out_.join();
  if (err_.joinable()) err_.join();
}

std::string ProgramOutput::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

void ProgramOutput::drain(bool err) {
  std::uint8_t buf[4096];
  for (;;) {
    std::size_t n = err ? proc_.readErr(buf, sizeof buf) : proc_.readOut(buf, sizeof buf);
    if (n == 0) return;
    // Taken after the blocking read, so text() does not have to wait for the program to print.
    std::lock_guard lk(mu_);
    text_.append(reinterpret_cast<const char*>(buf), n);
  }
}

RelayProgram::RelayProgram(const RelayCommand& cmd, std::vector<std::string> flags) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto block = PortBlock::reserve(PortBlock::Proto::tcp, 1);
    if (!block) {
      error_ = "no free port";
      return;
    }
    int port = block->first();
    block->release(port);
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{"-addr", addr};
    args.insert(args.end(), flags.begin(), flags.end());
    proc_ = Process::start(cmd.argv(args), error_, {.in = false});
    if (!proc_) return;
    out_ = std::make_unique<ProgramOutput>(*proc_);
    // "信令服务器监听 <addr>（…）" once the socket listens.
    const std::string ready = "信令服务器监听 " + addr;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    bool exited = false;
    while (std::chrono::steady_clock::now() < end) {
      if (out_->text().find(ready) != std::string::npos) {
        port_ = std::uint16_t(port);
        return;
      }
      // The wait of up to 10 ms also paces the loop; -2 means still running.
      if (proc_->waitFor(10) != -2) {
        exited = true;
        break;
      }
    }
    // Read before stop(), which drops the collected text.
    std::string said = output();
    stop();
    if (!exited) {
      error_ = "the relay did not start listening within " + std::to_string(kStartLimitMs / 1000) + " s: " + said;
      return;
    }
    error_ = "the relay ended: " + said;
    // Another test took the port between its release and the relay's bind.
    if (said.find(addr + ": bind: ") == std::string::npos) return;
  }
}

RelayProgram::~RelayProgram() { stop(); }

void RelayProgram::stop() {
  if (proc_) {
    proc_->kill();
    proc_->wait();
  }
  // The readers finish when the streams end, so the kill comes first. They also use the process
  // object, so that is released last.
  if (out_) out_->join();
  out_.reset();
  proc_.reset();
}

ProgramRun runToEnd(const std::vector<std::string>& argv, int limitMs) {
  ProgramRun run;
  std::string err;
  auto p = Process::start(argv, err, {.in = false});
  if (!p) {
    run.output = err;
    return run;
  }
  ProgramOutput out(*p);
  // Stays -2 when the time runs out, even though the program is then killed and reaped.
  run.code = p->waitFor(limitMs);
  if (run.code == -2) {
    p->kill();
    p->wait();
  }
  // Joining first makes sure that the last output is included.
  out.join();
  run.output = out.text();
  return run;
}

}  // namespace omb::test
