/*
 * Starts a throwaway Redis server and talks to it through hiredis. The constructor builds the
 * command line, launches the process and sends PING until it is answered, the process ends or 20 s
 * pass; callers check the outcome before using the server. Commands go over the unix socket even
 * when a password adds a TCP port, and each opens its own connection, so they share no connection
 * state.
 */
#include "tests/support/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/program_path.h"
#include "common/redis_argv.h"
#include "tests/support/port_block.h"

namespace omb::test {

bool RedisServer::installed() { return !findProgram("redis-server").empty(); }

RedisServer::RedisServer(Options options) : password_(std::move(options.password)) {
  if (!installed()) {
    error_ = "redis-server is not installed";
    return;
  }
  socket_ = dir_ / "redis.sock";
  // Port 0 turns TCP off. It stands at index 2, which the password branch overwrites, so the order
  // of these first arguments matters.
  std::vector<std::string> argv{"redis-server", "--port", "0", "--unixsocket", socket_, "--unixsocketperm", "700",
                                "--dir", dir_.path, "--save", "", "--appendonly", "no", "--daemonize", "no",
                                "--loglevel", "warning"};
  if (!password_.empty()) {
    auto block = PortBlock::reserve(PortBlock::Proto::tcp, 1);
    if (!block) {
      error_ = "no free TCP port for redis-server";
      return;
    }
    tcpPort_ = block->first();
    block->release(tcpPort_);  // held until now, below the ephemeral range
    argv[2] = std::to_string(tcpPort_);
    argv.insert(argv.end(), {"--bind", "127.0.0.1", "--requirepass", password_});
  }
  std::string err;
  proc_ = Process::start(argv, err, {.in = false, .out = false, .err = false});
  if (!proc_) {
    error_ = "redis-server: " + err;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // With a password set this logs in first, so a PONG also proves that the password is accepted.
    if (command({"PING"}) == "PONG") {
      ok_ = true;
      return;
    }
    // A server that has ended will not answer, so the rest of the 20 s is not spent waiting.
    if (proc_->waitFor(0) != -2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "redis-server did not answer on " + socket_;
}

RedisServer::~RedisServer() {
  // Runs before the members go, so the process has ended by the time its folder object is
  // destroyed.
  if (proc_) {
    proc_->kill();
    proc_->wait();
  }
}

std::string RedisServer::url() const {
  if (password_.empty()) return "unix:" + socket_;
  return "redis://:" + password_ + "@127.0.0.1:" + std::to_string(tcpPort_);
}

void RedisServer::freeze(bool frozen) {
  if (proc_) ::kill(proc_->pid(), frozen ? SIGSTOP : SIGCONT);
}

std::optional<std::string> RedisServer::command(const std::vector<std::string>& args) const {
  timeval tv{2, 0};
  redisContext* c = redisConnectUnixWithTimeout(socket_.c_str(), tv);
  if (!c) return std::nullopt;
  // Frees the connection on each return below, including the one for a failed connect, where
  // hiredis still hands out a context.
  std::unique_ptr<redisContext, void (*)(redisContext*)> own(c, redisFree);
  if (c->err) return std::nullopt;
  if (!password_.empty()) {
    const char* auth[] = {"AUTH", password_.c_str()};
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, auth, nullptr));
    bool ok = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
    if (!ok) return std::nullopt;
  }
  RedisArgv a(args);
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, a.count(), a.argv.data(), a.lens.data()));
  if (!r) return std::nullopt;
  std::unique_ptr<redisReply, void (*)(void*)> reply(r, freeReplyObject);
  // Built from pointer and length, so a value with zero bytes inside comes back whole.
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
  return std::nullopt;
}

}  // namespace omb::test
