#pragma once
// A private PulseAudio server for tests: user mode, no autospawn, no D-Bus,
// its own socket in a temporary folder, with null sinks whose monitors can
// be recorded. Stops (and is reaped) with the object.
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"

namespace omb::test {

struct NullSink {
  std::string name;
  int rate = 48000;
  int channels = 2;
};

class PulseDaemon {
 public:
  // The first sink is the default.
  explicit PulseDaemon(std::vector<NullSink> sinks);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // "unix:<socket>", the address clients connect to.
  std::string server() const { return "unix:" + dir_ + "/native"; }
  // Ends the server at once (a sound server that goes away).
  void kill();
  // Freezes (SIGSTOP) or thaws the server: a sound server that hangs.
  void freeze(bool frozen);
  // `paplay` of `wav` into `sink`; stops with the returned process.
  std::unique_ptr<Process> play(const std::string& wav, const std::string& sink);
  // `parec` of `source` as raw 16-bit mono at `rate` on its standard output.
  std::unique_ptr<Process> record(const std::string& source, int rate);
  // Recording streams the server has open now; -1 when it cannot be asked.
  int recordStreams();
  // `pactl` with `args` against this server; true when it succeeded.
  bool pactl(const std::vector<std::string>& args, std::string* out = nullptr);

 private:
  std::string dir_;
  std::unique_ptr<Process> proc_;
  bool ok_ = false;
  std::string error_;
};

// A WAV file of a sine tone, 16-bit, the same on every channel.
bool writeToneWav(const std::string& path, int rate, int channels, double hz, double amp, double seconds);

}  // namespace omb::test
