/*
 * Runs a private sound server and its command-line clients as child processes, and writes the tone
 * files they play. The constructor writes a startup script into a fresh folder, starts the server
 * with it and polls until a client gets an answer, so callers check the result before using the
 * rest. Server and clients share one environment prefix and meet at the socket in that folder.
 * Players and recorders are handed to the caller as processes of their own, while the server is
 * stopped and its folder removed by the destructor.
 */
#include "tests/support/pulse_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

namespace omb::test {
namespace {

// Run through `env`, so that home, runtime and state folders all lie in `dir` and the user's own
// sound setup, display and session bus stay out of it.
std::vector<std::string> envPrefix(const std::string& dir) {
  return {"env", "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "PULSE_RUNTIME_PATH=" + dir + "/rt",
          "PULSE_STATE_PATH=" + dir + "/st", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
}

}  // namespace

PulseDaemon::PulseDaemon(std::vector<NullSink> sinks) {
  // Together with the process id, this gives several daemons in one process separate folders.
  static int n = 0;
  dir_ = (std::filesystem::temp_directory_path() /
          ("omb_pulse_" + std::to_string(::getpid()) + "_" + std::to_string(n++)))
             .string();
  std::filesystem::create_directories(dir_);
  {
    // The enclosing scope closes the script, and so writes it out, before the server is started on
    // it.
    std::ofstream f(dir_ + "/server.pa");
    for (auto& s : sinks)
      f << "load-module module-null-sink sink_name=" << s.name << " rate=" << s.rate
        << " channels=" << s.channels << "\n";
    f << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_ << "/native\n";
    if (!sinks.empty()) f << "set-default-sink " << sinks.front().name << "\n";
  }
  auto argv = envPrefix(dir_);
  for (std::string a : {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--disable-shm=yes", "--log-target=stderr", "--log-level=error"})
    argv.push_back(a);
  argv.push_back("-F");
  argv.push_back(dir_ + "/server.pa");
  proc_ = Process::start(argv, error_, ProcessPipes{false, false, false});
  if (!proc_) return;
  // Ready once a client gets an answer; a server that died says so at once.
  for (int i = 0; i < 200; i++) {
    // waitFor(0) returns -2 while the process still runs; anything else means it has ended.
    if (proc_->waitFor(0) != -2) {
      error_ = "pulseaudio exited";
      return;
    }
    // Looking for the socket first avoids starting a client that has nothing to connect to. The
    // 200 rounds sleep 10 s in all, plus the time the queries take.
    if (std::filesystem::exists(dir_ + "/native") && pactl({"info"})) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "pulseaudio did not answer";
}

PulseDaemon::~PulseDaemon() {
  kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Waiting reaps the process, and the reset makes a second call, such as the destructor's, do
// nothing.
void PulseDaemon::kill() {
  if (!proc_) return;
  proc_->kill();
  proc_->wait();
  proc_.reset();
}

void PulseDaemon::freeze(bool frozen) {
  // The leading :: picks the system call, which the member of the same name would otherwise hide.
  if (proc_) ::kill(proc_->pid(), frozen ? SIGSTOP : SIGCONT);
}

bool PulseDaemon::pactl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = envPrefix(dir_);
  argv.push_back("pactl");
  argv.push_back("--server=" + server());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  auto p = Process::start(argv, err, ProcessPipes{false, true, false});
  if (!p) return false;
  std::uint8_t buf[4096];
  // Output is read to its end before waiting for the exit: a client blocked on a full pipe would
  // not finish.
  std::string text;
  while (std::size_t k = p->readOut(buf, sizeof buf)) text.append(reinterpret_cast<char*>(buf), k);
  if (out) *out = text;
  return p->wait() == 0;
}

std::unique_ptr<Process> PulseDaemon::play(const std::string& wav, const std::string& sink) {
  auto argv = envPrefix(dir_);
  // Small buffers, as a player of live sound would ask for: the sink then
  // renders in small blocks instead of seconds at a time.
  for (std::string a : {std::string("paplay"), "--server=" + server(), "--device=" + sink, std::string("--latency-msec=50"), wav})
    argv.push_back(a);
  std::string err;
  return Process::start(argv, err, ProcessPipes{false, false, false});
}

std::unique_ptr<Process> PulseDaemon::record(const std::string& source, int rate) {
  auto argv = envPrefix(dir_);
  for (std::string a : {std::string("parec"), "--server=" + server(), "--device=" + source, std::string("--raw"),
                        std::string("--format=s16le"), std::string("--channels=1"),
                        "--rate=" + std::to_string(rate), std::string("--latency-msec=10")})
    argv.push_back(a);
  std::string err;
  return Process::start(argv, err, ProcessPipes{false, true, false});
}

// The short listing has one line per stream, so newlines are counted; empty output means 0.
int PulseDaemon::recordStreams() {
  std::string out;
  if (!pactl({"list", "short", "source-outputs"}, &out)) return -1;
  int lines = 0;
  for (char c : out) lines += c == '\n';
  return lines;
}

bool writeToneWav(const std::string& path, int rate, int channels, double hz, double amp, double seconds) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // For 48000 Hz, 2 channels and 3 s: 144000 frames and 576000 bytes of samples.
  auto frames = std::uint32_t(rate * seconds);
  std::uint32_t bytes = frames * std::uint32_t(channels) * 2;
  f.write("RIFF", 4);
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8 of
  // the data header, then the samples.
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(std::uint16_t(channels));
  u32(std::uint32_t(rate));
  u32(std::uint32_t(rate * channels * 2));
  u16(std::uint16_t(channels * 2));
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (std::uint32_t i = 0; i < frames; i++) {
    // An `amp` of 0.5 peaks at 16384. It must not exceed 1, or the value no longer fits 16 bits.
    auto v = std::int16_t(std::lround(amp * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    for (int c = 0; c < channels; c++) u16(std::uint16_t(v));
  }
  // A file that could not be opened or written leaves the stream failed, so this one check covers
  // each write above.
  return bool(f);
}

}  // namespace omb::test
