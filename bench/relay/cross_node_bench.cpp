// cross_node_bench: two relay nodes sharing a Redis directory against the
// same work in the same run on a relay alone (the baseline):
//   - idle hosts spread over the two nodes: memory per host on each node and
//     in Redis (INFO memory) against the same hosts on a relay without Redis;
//   - join latency (join → join.ok) across nodes against the same node;
//   - relay-mode binary throughput (host → viewer, 16 messages in flight)
//     across nodes (pub/sub) against the same node.
// Run inside the private network namespace:
//   scripts/netns.sh build/rel/bench/relay/cross_node_bench [--hosts N] [--joins N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/process.h"
#include "tests/support/redis_server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Ws = websocket::stream<tcp::socket>;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::uint16_t freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One relay program on 127.0.0.1; stopped with the object.
struct Relay {
  std::uint16_t port = freePort();
  std::unique_ptr<omb::Process> proc;
  explicit Relay(const std::string& redisUrl) {
    std::vector<std::string> argv{OMB_RELAY_PATH, "-addr", fmt::format("127.0.0.1:{}", port)};
    if (!redisUrl.empty()) argv.insert(argv.end(), {"-redis", redisUrl});
    std::string err;
    proc = omb::Process::start(argv, err, {.in = false, .out = false, .err = false});
    for (int i = 0; i < 500 && proc; ++i) {
      net::io_context ioc;
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("relay did not start: " + err);
  }
  long rss() const { return rssKiB(proc->pid()); }
};

std::string code(int i) {
  static const char* alpha = "23456789abcdefghijkmnpqrstuvwxyz";
  std::string c = "bench";
  for (int k = 0; k < 5; ++k, i /= 32) c += alpha[i % 32];
  return c;
}

// `from`: an X-Forwarded-For address, so that many joins stay under the
// per-address attempt limit.
std::unique_ptr<Ws> open(net::io_context& ioc, std::uint16_t port, const std::string& target,
                         const std::string& from = {}) {
  auto ws = std::make_unique<Ws>(ioc);
  ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(tcp::no_delay(true));
  if (!from.empty())
    ws->set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& req) { req.set("X-Forwarded-For", from); }));
  ws->handshake("127.0.0.1", target);
  beast::flat_buffer b;
  ws->read(b);  // the welcome
  return ws;
}

std::string readText(Ws& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

long redisUsedMemory(const omb::test::RedisServer& r) {
  auto info = r.command({"INFO", "memory"}).value_or("");
  auto at = info.find("used_memory:");
  return at == std::string::npos ? -1 : std::stol(info.substr(at + 12));
}

// Hosts held open on the given nodes (round robin); answers the growth in
// KiB of each node's RSS.
std::vector<long> holdHosts(net::io_context& ioc, std::vector<Relay*> nodes, int n,
                            std::vector<std::unique_ptr<Ws>>& held) {
  std::vector<long> before;
  for (auto* r : nodes) before.push_back(r->rss());
  for (int i = 0; i < n; ++i)
    held.push_back(open(ioc, nodes[std::size_t(i) % nodes.size()]->port, "/ws/agent?id=" + code(i) + "&v=b&name=idle"));
  std::this_thread::sleep_for(1s);
  std::vector<long> growth;
  for (std::size_t k = 0; k < nodes.size(); ++k) growth.push_back(nodes[k]->rss() - before[k]);
  return growth;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Join → join.ok round trips of one viewer to a host on `hostNode`, through
// `viewerNode`; µs.
std::vector<double> joinLatency(net::io_context& ioc, const Relay& hostNode, const Relay& viewerNode, int joins,
                                const std::string& c) {
  auto host = open(ioc, hostNode.port, "/ws/agent?id=" + c + "&v=b&name=lat");
  std::vector<double> us;
  for (int i = 0; i < joins; ++i) {
    auto viewer = open(ioc, viewerNode.port, "/ws/viewer", fmt::format("10.9.{}.{}", i / 200, i % 200 + 1));
    auto t0 = Steady::now();
    viewer->text(true);
    viewer->write(net::buffer(R"({"t":"join","id":")" + c + R"("})"));
    auto ok = readText(*viewer);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (ok.find("join.ok") == std::string::npos) throw std::runtime_error("join failed: " + ok);
    readText(*host);  // session.start
    readText(*host);  // session.grant
    viewer->write(net::buffer(std::string(R"({"t":"leave"})")));
    readText(*host);  // session.end: the host is free again
  }
  return us;
}

// Host → viewer binary in relay mode, 16 messages in flight (the viewer
// answers every 16th); MB/s.
double throughput(net::io_context& ioc, const Relay& hostNode, const Relay& viewerNode, const std::string& c,
                  std::size_t size, double seconds) {
  auto host = open(ioc, hostNode.port, "/ws/agent?id=" + c + "&v=b&name=tp");
  auto viewer = open(ioc, viewerNode.port, "/ws/viewer");
  viewer->text(true);
  viewer->write(net::buffer(R"({"t":"join","id":")" + c + R"("})"));
  readText(*viewer);
  readText(*host);
  readText(*host);
  viewer->write(net::buffer(std::string(R"({"t":"relay.req"})")));
  readText(*viewer);
  readText(*host);
  const std::string payload(size, 'x');
  constexpr int kWindow = 16;
  std::size_t bytes = 0;
  auto t0 = Steady::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  while (Steady::now() < until) {
    host->binary(true);
    for (int i = 0; i < kWindow; ++i) host->write(net::buffer(payload));
    for (int i = 0; i < kWindow; ++i) bytes += readText(*viewer).size();
    viewer->text(true);
    viewer->write(net::buffer(std::string(R"({"t":"ack"})")));
    readText(*host);
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  return double(bytes) / secs / 1e6;
}

}  // namespace

// Failures throw, so that every server started here is stopped on the way out.
int run(int argc, char** argv) {
  int hosts = 2000, joins = 300;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--hosts") hosts = std::stoi(argv[i + 1]);
    if (a == "--joins") joins = std::stoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
  }
  omb::test::RedisServer redis;
  if (!redis.ok()) {
    fmt::print(stderr, "{}\n", redis.error());
    return 1;
  }
  net::io_context ioc;

  // Idle hosts: a relay alone, then the same hosts spread over two nodes.
  double alonePerHost = 0;
  {
    Relay alone("");
    std::vector<std::unique_ptr<Ws>> held;
    auto g = holdHosts(ioc, {&alone}, hosts, held);
    alonePerHost = double(g[0]) / hosts;
  }
  Relay a(redis.url()), b(redis.url());
  long redisBefore = redisUsedMemory(redis);
  std::vector<std::unique_ptr<Ws>> held;
  auto g = holdHosts(ioc, {&a, &b}, hosts, held);
  long redisAfter = redisUsedMemory(redis);
  double nodePerHost = double(g[0] + g[1]) / hosts;
  double redisPerHost = double(redisAfter - redisBefore) / hosts;
  fmt::print("idle hosts: {} ({} per node)\n", hosts, hosts / 2);
  fmt::print("  relay memory per host   alone {:.1f} KiB   two nodes {:.1f} KiB   ratio {:.2f}\n", alonePerHost,
             nodePerHost, alonePerHost > 0 ? nodePerHost / alonePerHost : 0);
  fmt::print("  Redis memory per host   {:.0f} bytes (used_memory {} → {})\n", redisPerHost, redisBefore, redisAfter);
  held.clear();

  auto same = percentiles(joinLatency(ioc, a, a, joins, "same222222"));
  auto cross = percentiles(joinLatency(ioc, a, b, joins, "crxss22222"));
  fmt::print("join latency ({} joins)   same node p50 {:.0f} µs p99 {:.0f} µs   across nodes p50 {:.0f} µs p99 {:.0f} µs"
             "   ratio p50 {:.2f} p99 {:.2f}\n",
             joins, same.p50, same.p99, cross.p50, cross.p99, cross.p50 / same.p50, cross.p99 / same.p99);

  for (std::size_t size : {std::size_t(1200), std::size_t(56000)}) {
    double s = throughput(ioc, a, a, "tpsame2222", size, seconds);
    double x = throughput(ioc, a, b, "tpcrxss222", size, seconds);
    fmt::print("relay-mode binary {} B, 16 in flight   same node {:.1f} MB/s   across nodes {:.1f} MB/s   ratio {:.2f}\n",
               size, s, x, x / s);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}
