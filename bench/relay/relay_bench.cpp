// relay_bench: forwarding cost of the relay against a direct WebSocket echo,
// measured in one run on loopback.
//
//   relay_bench [--relay PATH] [--hosts N] [--hold SECONDS] [--scale F] [--slow-pairs N]
//
// (a) baseline: client ⇄ echo server (a child process);
// (b) relay:    client (viewer) ⇄ relay ⇄ echoing hosts (a child process).
// Both send the same messages with the same window, so the ratio is the cost
// of the relay hop. Then N idle hosts are registered with a fresh relay and
// held for SECONDS while they answer its pings: memory per idle host. Before
// that, pairs with a host that never reads show the relay's memory held per
// slow pair and how much of it goes back when they close.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "bench/relay/relay_ws.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Ws = websocket::stream<tcp::socket>;
using omb::bench::rssKiB;
// With as_tuple an awaited operation hands back its error code instead of throwing, so the
// coroutines below end on a broken connection with a plain co_return.
constexpr auto tok = net::as_tuple(net::use_awaitable);

extern char** environ;

namespace {

// The path serves twice in main: to start this same program again as a child, and to find the
// relay binary relative to it. readlink adds no terminator, so the string is built from the
// returned length.
std::string exePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : "relay_bench";
}

// Binding to port 0 makes the kernel choose a port. The acceptor closes on return, which leaves
// the number for a child process to bind.
std::uint16_t freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A child process whose stdout we read a line from.
struct Child {
  pid_t pid = -1;
  int out = -1;
  // pid stays -1 when the pipe or the spawn fails, and callers test for that. argv[0] must be a
  // path, as posix_spawn does not search PATH.
  explicit Child(const std::vector<std::string>& argv, bool quiet = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or readLine would never see end of file
    // after the child exits.
    close(fds[1]);
    out = fds[0];
  }
  // Blocks until a newline, end of file or an error. Reading single bytes leaves whatever follows
  // the newline in the pipe. An empty result can mean that the child exited without a word.
  std::string readLine() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  ~Child() {
    // The guard matters: kill with pid -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so its port and memory are gone before the caller goes on.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // A copy would signal the same pid and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// Tries up to 500 times with 10 ms between attempts, so it gives up after roughly 5 seconds. Each
// attempt takes a new socket, and the successful probe connection is closed on return.
bool waitListening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    net::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Blocking GET. A failed connect gives an empty string, and a failed write or read leaves the body
// with whatever was parsed, so callers can print the result as it is.
std::string healthz(std::uint16_t port) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  boost::system::error_code ec;
  s.socket().connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
  req.set(http::field::host, "x");
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  return res.body();
}

// Writes i in base 32, lowest digit first, after a fixed prefix: code(0) is bench22222, and
// code(1000) is benchaz222, since 1000 = 31 * 32 + 8. Codes stay distinct below 32^5. Hosts and
// viewers both derive the code from the index, which is how they find each other.
std::string code(int i) {
  static const char* alpha = "23456789abcdefghijkmnpqrstuvwxyz";
  std::string c = "bench";
  for (int k = 0; k < 5; ++k) {
    c += alpha[i % 32];
    i /= 32;
  }
  return c;
}

// Every viewer comes from 127.0.0.1, a trusted proxy: a distinct
// X-Forwarded-For keeps the per-address join limit out of the measurement.
std::atomic<unsigned> viewerSeq{0};

// Connects and upgrades; false means that either step failed. A viewer target also gets its own
// forwarded address, while hosts and direct echo clients go without one.
net::awaitable<bool> wsConnect(Ws& ws, std::uint16_t port, std::string target) {
  auto [ec] = co_await ws.next_layer().async_connect({net::ip::make_address("127.0.0.1"), port}, tok);
  if (ec) co_return false;
  ws.next_layer().set_option(tcp::no_delay(true));
  if (target == "/ws/viewer") {
    unsigned n = ++viewerSeq;
    std::string xff = fmt::format("10.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255);
    // The decorator edits the upgrade request, so it has to be installed before the handshake.
    ws.set_option(websocket::stream_base::decorator(
        [xff](websocket::request_type& req) { req.set("X-Forwarded-For", xff); }));
  }
  ws.read_message_max(64u << 20);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, tok);
  co_return !hec;
}

// ---- child: echo server -------------------------------------------------

net::awaitable<void> echoLoop(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tok);
    if (ec) co_return;
    // The reply takes the type of the message received, so text comes back as text and binary as
    // binary.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), tok);
    if (wec) co_return;
    // async_read appends to the buffer; without this the next echo would carry the previous
    // message as well.
    buf.consume(buf.size());
  }
}

// The socket moves into the coroutine frame and the stream lives there too, so a detached session
// owns its connection until the loop ends.
net::awaitable<void> echoSession(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  Ws ws(std::move(s));
  ws.read_message_max(64u << 20);
  auto [ec] = co_await ws.async_accept(tok);
  if (!ec) co_await echoLoop(ws);
}

int runEchoServer(std::uint16_t port) {
  net::io_context ioc(1);
  tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), port});
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(tok);
      if (ec) co_return;
      net::co_spawn(ioc, echoSession(std::move(s)), net::detached);
    }
  }, net::detached);
  // The acceptor is already listening here, so a client that connects as soon as the parent reads
  // this line waits in the listen queue until run() accepts it.
  std::puts("ready");
  // stdout is a pipe in this mode and therefore fully buffered; without the flush the parent would
  // stay blocked in readLine.
  std::fflush(stdout);
  ioc.run();
  return 0;
}

// ---- child: echoing hosts registered with the relay ----------------------

net::awaitable<void> echoHost(std::uint16_t port, int i, std::shared_ptr<std::atomic<int>> ready, int total) {
  Ws ws(co_await net::this_coro::executor);
  if (!co_await wsConnect(ws, port, "/ws/agent?id=" + code(i) + "&v=bench&name=bench")) {
    std::fprintf(stderr, "echo host %d: connect failed\n", i);
    co_return;
  }
  beast::flat_buffer buf;
  co_await ws.async_read(buf, tok);  // welcome
  buf.consume(buf.size());
  // The hosts share one counter, and the one that brings it to total reports for the whole group.
  // The parent starts no viewer before that line, so the codes are registered by the time viewers
  // join.
  if (++*ready == total) {
    std::puts("ready");
    std::fflush(stdout);
  }
  // Echo the bench traffic; skip what the relay itself says.
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tok);
    if (ec) co_return;
    // The prefix must match what payload() writes for text. Other text is dropped, because echoing
    // the relay's own control messages would send them back to it. Binary messages are echoed
    // unchecked.
    if (ws.got_text() && beast::buffers_to_string(buf.data()).rfind("{\"t\":\"bench\"", 0) != 0) {
      buf.consume(buf.size());
      continue;
    }
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buf.data(), tok);
    if (wec) co_return;
    buf.consume(buf.size());
  }
}

// Host i registers as code(i), and openClient(i) joins the same code, so n must be at least the
// largest number of viewers used at once.
int runEchoHosts(std::uint16_t port, int n) {
  net::io_context ioc(1);
  auto ready = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) net::co_spawn(ioc, echoHost(port, i, ready, n), net::detached);
  ioc.run();
  return 0;
}

// ---- client side ---------------------------------------------------------

struct Traffic {
  std::size_t size;  // bytes per message
  bool text;
  int perPair;       // messages per pair
  int window;        // in flight per pair
};

// Text is padded to exactly t.size: with seq 1 the opening takes 24 bytes, so size 200 gets 174 x
// characters and 2 closing bytes. A size too small for the frame gets no padding and the message
// comes out longer. Binary is t.size copies of one byte.
std::string payload(const Traffic& t, int seq) {
  if (!t.text) return std::string(t.size, char(seq));
  std::string s = fmt::format(R"({{"t":"bench","s":{},"p":")", seq);
  s.append(t.size > s.size() + 2 ? t.size - s.size() - 2 : 0, 'x');
  return s + "\"}";
}

// One pair: sends perPair messages keeping `window` in flight, counts echoes.
net::awaitable<bool> pairRun(Ws& ws, const Traffic& t) {
  // Reader and writer share these variables without a lock, which holds as long as one thread runs
  // the io_context.
  int sent = 0, got = 0;
  bool failed = false;
  // The timer never expires by itself and serves as a wake-up signal: the writer waits on it and
  // the reader cancels it.
  net::steady_timer credit(co_await net::this_coro::executor, Clock::time_point::max());
  auto reader = [&]() -> net::awaitable<void> {
    beast::flat_buffer buf;
    while (got < t.perPair) {
      auto [ec, n] = co_await ws.async_read(buf, tok);
      if (ec) {
        failed = true;
        // Wakes a writer that is waiting for credit, which then sees failed and stops; otherwise
        // the pair would never finish.
        credit.cancel();
        co_return;
      }
      buf.consume(buf.size());
      ++got;
      credit.cancel();
    }
  };
  auto writer = [&]() -> net::awaitable<void> {
    // Built once and sent perPair times, so formatting and allocation stay out of the measured
    // time.
    std::string msg = payload(t, 1);
    while (sent < t.perPair && !failed) {
      // With a window of 8 the writer pauses once 8 messages lack their echo and goes on after the
      // next one arrives. Nothing suspends between this test and the wait, so no wake-up can be
      // missed. After waking, the loop tests both conditions again.
      if (sent - got >= t.window) {
        credit.expires_at(Clock::time_point::max());
        co_await credit.async_wait(tok);
        continue;
      }
      ws.text(t.text);
      auto [ec, n] = co_await ws.async_write(net::buffer(msg), tok);
      if (ec) {
        failed = true;
        co_return;
      }
      ++sent;
    }
  };
  using namespace net::experimental::awaitable_operators;
  // Neither side throws on a socket error, so this waits for both to return; the result then comes
  // from failed and the echo count.
  co_await (reader() && writer());
  co_return !failed && got == t.perPair;
}

// Connects `pairs` clients (direct to the echo server, or as viewers joined
// to the echoing hosts) and answers the time to move all messages.
struct Conn {
  std::unique_ptr<Ws> ws;
};

// A direct client is ready after the handshake. A viewer also takes the welcome, joins host
// code(i) and succeeds only if the very next message holds join.ok, so that host must have
// registered before.
net::awaitable<bool> openClient(Ws& ws, std::uint16_t port, bool viaRelay, int i) {
  if (!co_await wsConnect(ws, port, viaRelay ? "/ws/viewer" : "/")) co_return false;
  if (!viaRelay) co_return true;
  beast::flat_buffer buf;
  co_await ws.async_read(buf, tok);  // welcome
  buf.consume(buf.size());
  std::string join = R"({"t":"join","id":")" + code(i) + "\"}";
  co_await ws.async_write(net::buffer(join), tok);
  auto [ec, n] = co_await ws.async_read(buf, tok);
  co_return !ec && beast::buffers_to_string(buf.data()).find("join.ok") != std::string::npos;
}

// Works in two phases on one thread: first it opens the connections, untimed, then it times the
// traffic from the first spawn until the last pair returns. If a client is missing it answers 0,
// which main prints as a zero rate.
double throughput(std::uint16_t port, bool viaRelay, int pairs, const Traffic& t) {
  net::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> conns;
  int ok = 0;
  for (int i = 0; i < pairs; ++i) conns.push_back(std::make_unique<Ws>(ioc));
  for (int i = 0; i < pairs; ++i)
    net::co_spawn(ioc, openClient(*conns[std::size_t(i)], port, viaRelay, i), [&](std::exception_ptr, bool r) { ok += r; });
  ioc.run();
  if (ok != pairs) {
    std::fprintf(stderr, "only %d of %d clients connected\n", ok, pairs);
    return 0;
  }
  // run() returned because it ran out of work, which leaves the context stopped; without restart
  // the next run() would return at once.
  ioc.restart();
  int done = 0;
  auto start = Clock::now();
  for (auto& c : conns) net::co_spawn(ioc, pairRun(*c, t), [&](std::exception_ptr, bool r) { done += r; });
  ioc.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (done != pairs) std::fprintf(stderr, "%d of %d pairs failed\n", pairs - done, pairs);
  // Bytes moved one way per second (each message also comes back).
  return double(t.size) * t.perPair * pairs / secs;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

// Sends at a fixed rate and matches each echo to its send time by the sequence number inside the
// message. It uses host 0 when going through the relay and answers zeros when the connection fails
// or nothing comes back.
Latency latency(std::uint16_t port, bool viaRelay, int count) {
  net::io_context ioc(1);
  Ws ws(ioc);
  bool ok = false;
  net::co_spawn(ioc, openClient(ws, port, viaRelay, 0), [&](std::exception_ptr, bool r) { ok = r; });
  ioc.run();
  if (!ok) return {};
  ioc.restart();
  std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(count));
  std::vector<double> rtt;
  Traffic t{200, true, count, count};
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    beast::flat_buffer buf;
    for (int i = 0; i < count; ++i) {
      auto [ec, n] = co_await ws.async_read(buf, tok);
      if (ec) co_return;
      auto s = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // Skips the four characters of the key, and atoi stops at the comma after the number. The
      // value indexes sentAt, so it must be one the sender wrote.
      int seq = std::atoi(s.c_str() + s.find("\"s\":") + 4);
      rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[std::size_t(seq)]).count());
    }
  }, net::detached);
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    net::steady_timer tick(ioc);
    // Deadlines advance from this fixed start rather than from the last send, so one late message
    // does not push back the rest of the schedule.
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
      next += 1ms;  // 1,000 messages per second
      tick.expires_at(next);
      co_await tick.async_wait(tok);
      std::string msg = payload(t, i);
      // Stamped before the write starts, so time spent in the write counts as latency.
      sentAt[std::size_t(i)] = Clock::now();
      ws.text(true);
      co_await ws.async_write(net::buffer(msg), tok);
    }
  }, net::detached);
  // The time limit keeps a missing echo from blocking forever: 3,000 messages get 13 seconds, and
  // the percentiles then use the echoes that arrived.
  ioc.run_for(std::chrono::milliseconds(count) + 10s);
  std::sort(rtt.begin(), rtt.end());
  if (rtt.empty()) return {};
  // On the sorted times, 3,000 samples give index 1500 for p50 and 2970 for p99.
  return {rtt[rtt.size() / 2], rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]};
}

// N idle hosts held for `hold`; answers KiB per host, or -1.
void idleHosts(const std::string& relayPath, int n, int holdSecs) {
  std::uint16_t port = freePort();
  Child relay({relayPath, "-addr", fmt::format("127.0.0.1:{}", port)}, true);
  if (relay.pid <= 0 || !waitListening(port)) {
    std::puts("memory: relay did not start");
    return;
  }
  std::this_thread::sleep_for(300ms);
  long before = rssKiB(relay.pid);
  net::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> hosts;
  // Atomic because the coroutines change them on the runner thread while this thread polls them.
  std::atomic<int> registered = 0, lost = 0;
  for (int i = 0; i < n; ++i) hosts.push_back(std::make_unique<Ws>(ioc));
  // Connect in waves so the listen queue is not flooded.
  auto one = [&](int i) -> net::awaitable<void> {
    Ws& ws = *hosts[std::size_t(i)];
    if (!co_await wsConnect(ws, port, "/ws/agent?id=" + code(i) + "&v=bench&name=idle")) {
      ++lost;
      co_return;
    }
    beast::flat_buffer buf;
    auto [ec, b] = co_await ws.async_read(buf, tok);
    if (ec) {
      ++lost;
      co_return;
    }
    ++registered;
    buf.consume(buf.size());
    // Keep reading: the reads answer the relay's pings.
    co_await ws.async_read(buf, tok);
    // The read above is meant to stay pending for the whole hold, so its completion for whatever
    // reason counts as a loss.
    ++lost;
  };
  std::thread runner;
  // Keeps run() from returning while no coroutine has been spawned yet.
  auto guard = net::make_work_guard(ioc);
  runner = std::thread([&] { ioc.run(); });
  const int wave = 500;
  auto t0 = Clock::now();
  // Each wave starts once the previous one is accounted for, failures included: 1,200 hosts wait
  // for totals of 500, 1,000 and 1,200.
  for (int i = 0; i < n; i += wave) {
    for (int k = i; k < std::min(n, i + wave); ++k) net::co_spawn(ioc, one(k), net::detached);
    while (registered + lost < std::min(n, i + wave)) std::this_thread::sleep_for(5ms);
  }
  double connectSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string h = healthz(port);
  long after = rssKiB(relay.pid);
  std::printf("memory: %d hosts registered in %.1f s (%d failed); /healthz %s", registered.load(), connectSecs,
              lost.load(), h.c_str());
  std::printf("memory: relay RSS %.1f MiB idle, %.1f MiB with hosts: %.1f KiB per idle host\n", before / 1024.0,
              after / 1024.0, double(after - before) / std::max(1, registered.load()));
  std::fflush(stdout);
  for (int s = 0; s < holdSecs; ++s) {
    std::this_thread::sleep_for(1s);
    if (lost.load()) break;
  }
  h = healthz(port);
  long end = rssKiB(relay.pid);
  std::printf("memory: after holding %d s: %d connections lost, /healthz %s", holdSecs, lost.load(), h.c_str());
  std::printf("memory: relay RSS %.1f MiB at the end: %.1f KiB per idle host (goal <= 50)\n", end / 1024.0,
              double(end - before) / std::max(1, registered.load()));
  // The parked reads would keep run() busy, so the context is stopped outright. The join comes
  // before the streams and counters used by that thread go out of scope.
  guard.reset();
  ioc.stop();
  runner.join();
}

// Pairs whose host never reads while its viewer sends 8 MiB messages for
// `secs`: the relay's RSS before, at its peak and after the pairs close.
void slowReaders(const std::string& relayPath, int pairs, int secs) {
  std::uint16_t port = freePort();
  Child relay({relayPath, "-addr", fmt::format("127.0.0.1:{}", port)}, true);
  if (relay.pid <= 0 || !waitListening(port)) {
    std::puts("slow readers: relay did not start");
    return;
  }
  std::this_thread::sleep_for(300ms);
  long before = rssKiB(relay.pid);
  net::io_context ioc(1);
  std::vector<std::unique_ptr<Ws>> hosts, viewers;
  std::atomic<long> sent = 0;
  std::atomic<bool> stop = false;
  auto pair = [&](int i) -> net::awaitable<void> {
    Ws& h = *hosts[std::size_t(i)];
    Ws& v = *viewers[std::size_t(i)];
    if (!co_await wsConnect(h, port, "/ws/agent?id=" + code(1000 + i) + "&v=bench&name=slow")) co_return;
    beast::flat_buffer buf;
    co_await h.async_read(buf, tok);  // welcome; then this host reads nothing more
    if (!co_await openClient(v, port, true, 1000 + i)) co_return;
    std::string big(8u << 20, 'x');
    v.binary(true);
    while (!stop) {
      // Once the buffers along the path are full, this write stays suspended, because the host
      // takes nothing. sent therefore counts messages the local socket accepted, not messages
      // delivered.
      auto [ec, n] = co_await v.async_write(net::buffer(big), tok);
      if (ec) co_return;
      ++sent;
    }
  };
  for (int i = 0; i < pairs; ++i) {
    hosts.push_back(std::make_unique<Ws>(ioc));
    viewers.push_back(std::make_unique<Ws>(ioc));
  }
  for (int i = 0; i < pairs; ++i) net::co_spawn(ioc, pair(i), net::detached);
  auto guard = net::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  long peak = before;
  // The peak is sampled every 100 ms, so a shorter spike can fall between two samples.
  for (auto end = Clock::now() + std::chrono::seconds(secs); Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB(relay.pid));
  }
  stop = true;
  // The flag only stops a viewer between writes; closing the sockets ends a write that is stuck.
  // The close is posted because the streams belong to the runner thread.
  net::post(ioc, [&] {
    for (auto& w : hosts) beast::get_lowest_layer(*w).close();
    for (auto& w : viewers) beast::get_lowest_layer(*w).close();
  });
  // With the guard gone, run() returns by itself once the closed sockets have ended the pending
  // operations.
  guard.reset();
  runner.join();
  std::this_thread::sleep_for(1s);  // the relay notices the closes and lets go
  long after = rssKiB(relay.pid);
  // The returned share compares the drop with the growth: 20 MiB before, 120 at the peak and 30
  // after close gives 90 %. No growth counts as 100 %.
  std::printf("slow readers: %d pairs, %ld messages of 8 MiB offered in %d s; relay RSS %.1f MiB before, "
              "%.1f MiB peak (%.1f MiB per pair), %.1f MiB after close: %.0f %% of the growth returned\n",
              pairs, sent.load(), secs, before / 1024.0, peak / 1024.0, double(peak - before) / 1024.0 / pairs,
              after / 1024.0, peak > before ? 100.0 * double(peak - after) / double(peak - before) : 100.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The child modes come before option parsing, which would reject their flags as unknown.
  if (args.size() == 2 && args[0] == "--echo-server") return runEchoServer(std::uint16_t(std::stoi(args[1])));
  if (args.size() == 3 && args[0] == "--echo-hosts")
    return runEchoHosts(std::uint16_t(std::stoi(args[1])), std::stoi(args[2]));

  std::string self = exePath();
  // Climbs two directories from the program's own, so X/bench/relay/relay_bench looks for
  // X/relay/relay.
  std::string relayPath = self.substr(0, self.rfind('/')) + "/../../relay/relay";
  int hosts = 10000, hold = 180, slowPairs = 2;
  double scale = 1;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--relay") relayPath = args[i + 1];
    else if (args[i] == "--hosts") hosts = std::stoi(args[i + 1]);
    else if (args[i] == "--hold") hold = std::stoi(args[i + 1]);
    else if (args[i] == "--scale") scale = std::stod(args[i + 1]);
    else if (args[i] == "--slow-pairs") slowPairs = std::stoi(args[i + 1]);
    else {
      std::fprintf(stderr, "usage: relay_bench [--relay PATH] [--hosts N] [--hold SECONDS] [--scale F] [--slow-pairs N]\n");
      return 2;
    }
  }
  // A process may raise its soft limit up to the hard one without privileges, and children started
  // later inherit it. Each idle host costs one descriptor here, and 100 more are kept for
  // everything else.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < rlim_t(hosts) + 100) {
    std::fprintf(stderr, "open-file limit %lu is below %d hosts\n", (unsigned long)rl.rlim_cur, hosts);
    return 1;
  }

  // Must not be below the largest pair count in the loop further down, since viewer i needs an
  // echoing host i.
  const int maxPairs = 256;
  std::uint16_t echoPort = freePort(), relayPort = freePort();
  Child echo({self, "--echo-server", std::to_string(echoPort)});
  echo.readLine();
  Child relay({relayPath, "-addr", fmt::format("127.0.0.1:{}", relayPort)}, true);
  if (relay.pid <= 0 || !waitListening(relayPort)) {
    std::fprintf(stderr, "relay %s did not start\n", relayPath.c_str());
    return 1;
  }
  Child hostsChild({self, "--echo-hosts", std::to_string(relayPort), std::to_string(maxPairs)});
  // Order matters: the relay has to listen before the hosts connect, and the hosts must be
  // registered before the first viewer joins.
  hostsChild.readLine();

  std::printf("relay_bench: loopback, %u cores; throughput = bytes/s one way with each message echoed back\n",
              std::thread::hardware_concurrency());
  for (bool text : {false, true}) {
    for (int pairs : {1, 16, 256}) {
      Traffic t{text ? 200u : 56000u, text, 0, text ? 64 : 8};
      double totalMsgs = (text ? 200000.0 : 2000.0) * scale;
      // The total is split over the pairs, with at least 4 messages each: at scale 1, 2,000 binary
      // messages over 16 pairs are 125 each. Over 256 pairs they are 7 each, below the window of
      // 8, so the writer there never waits for credit.
      t.perPair = std::max(4, int(totalMsgs / pairs));
      double base = throughput(echoPort, false, pairs, t);
      double via = throughput(relayPort, true, pairs, t);
      // Relay pairs are reused: each run's viewers leave when their sockets close.
      std::this_thread::sleep_for(200ms);
      std::printf("throughput %-6s %3d pairs: baseline %8.1f MB/s  relay %8.1f MB/s  ratio %.2f\n",
                  text ? "200B" : "56000B", pairs, base / 1e6, via / 1e6, base > 0 ? via / base : 0);
      std::fflush(stdout);
    }
  }
  // At 1,000 messages per second the default 3,000 take about 3 seconds; the floor of 200 keeps a
  // small scale from leaving too few samples for a p99.
  int n = std::max(200, int(3000 * scale));
  Latency lb = latency(echoPort, false, n), lr = latency(relayPort, true, n);
  std::printf("latency 1000 msg/s, round trip: baseline p50 %.0f us p99 %.0f us; relay p50 %.0f us p99 %.0f us\n",
              lb.p50, lb.p99, lr.p50, lr.p99);
  std::printf("latency added by the relay: p50 %.0f us (ratio %.2f), p99 %.0f us (ratio %.2f) (goal p99 <= 1000 us)\n",
              lr.p50 - lb.p50, lb.p50 > 0 ? lr.p50 / lb.p50 : 0, lr.p99 - lb.p99, lb.p99 > 0 ? lr.p99 / lb.p99 : 0);
  std::fflush(stdout);
  slowReaders(relayPath, slowPairs, std::max(3, int(10 * scale)));
  idleHosts(relayPath, hosts, hold);
  return 0;
}
