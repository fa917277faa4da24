/*
 * Runs turnserver as a child process and counts it as up only once it answers a STUN request. The
 * constructor tries up to three ports and leaves port_ nonzero only for one that answered, which
 * is what ok() reports. server() derives its credentials from the same kSecret that was passed on
 * the command line, so the two must stay in step.
 */
#include "tests/support/turn_daemon.h"

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/program_path.h"
#include "relay/turn_creds.h"
#include "tests/support/port_block.h"
#include "tests/support/udp_peer.h"

namespace omb::test {
namespace {

const std::string kSecret = "turn-test-secret";

}  // namespace

bool TurnDaemon::installed() { return !findProgram("turnserver").empty(); }

TurnDaemon::TurnDaemon() {
  if (!installed()) {
    error_ = "coturn is not installed";
    return;
  }
  // The port is held until the server starts, below the ephemeral range;
  // should something take it in between, the server exits and the next try
  // has another.
  for (int attempt = 0; attempt < 3 && !ok(); ++attempt) {
    auto block = PortBlock::reserve(PortBlock::Proto::udp, 1);
    if (!block) {
      error_ = "no free UDP port for turnserver";
      return;
    }
    auto port = std::uint16_t(block->first());
    // Let go just before the start, as the server has to bind this port itself.
    block->release(port);
    std::string err;
    proc_ = Process::start({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                            "--listening-port=" + std::to_string(port), "--use-auth-secret",
                            "--static-auth-secret=" + kSecret, "--realm=omb", "--allow-loopback-peers", "--no-tls",
                            "--no-dtls", "--no-cli", "--no-tcp", "--no-tcp-relay", "--fingerprint",
                            "--userdb=" + (dir_ / "turndb"), "--pidfile=" + (dir_ / "turn.pid"),
                            "--log-file=" + (dir_ / "turn.log"), "--no-stdout-log"},
                           err, {.in = false, .out = false, .err = false});
    if (!proc_) {
      error_ = "turnserver: " + err;
      return;
    }
    // Set before the probing because answersStun sends to port_; it goes back to 0 if no answer
    // comes.
    port_ = port;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // A probe waits up to 100 ms for its reply, which paces this loop without a separate sleep.
      if (answersStun()) return;
      // Any result but -2 ends the wait early, so the next port is tried without sitting out the
      // 20 seconds.
      if (proc_->waitFor(0) != -2) break;
    }
    port_ = 0;
    proc_.reset();
    error_ = "turnserver did not answer on port " + std::to_string(port);
  }
}

TurnDaemon::~TurnDaemon() {
  if (proc_) {
    proc_->kill();
    // Waiting after the kill reaps the child, and it happens before dir_ is removed with the other
    // members.
    proc_->wait();
  }
}

// A STUN binding request, which the server answers without credentials.
bool TurnDaemon::answersStun() const {
  UdpPeer peer;
  // The explicit length keeps the zero bytes, which would otherwise end the string. These 8 bytes
  // and the 12-byte transaction id below make up the 20-byte STUN header.
  std::string req{"\x00\x01\x00\x00\x21\x12\xa4\x42", 8};
  req += "ombturnprobe";
  if (!peer.send(port_, req)) return false;
  auto reply = peer.reply(std::chrono::milliseconds(100));
  // Accepts only a binding success response that carries our transaction id back at offset 8.
  return reply && reply->size() >= 20 && reply->compare(0, 2, std::string{"\x01\x01", 2}) == 0 &&
         reply->compare(8, 12, "ombturnprobe") == 0;
}

TurnServer TurnDaemon::server(const std::string& label) const {
  auto cred = relay::turnCredential(kSecret, systemClock().nowMs(), std::chrono::hours(1), label);
  return TurnServer{"turn:127.0.0.1:" + std::to_string(port_), cred.username, cred.password};
}

}  // namespace omb::test
