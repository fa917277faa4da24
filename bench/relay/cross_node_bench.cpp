// cross_node_bench: two relay nodes sharing a Redis directory against the
// same work in the same run on a relay alone (the baseline):
//   - idle hosts spread over the two nodes: memory per host on each node and
//     in Redis (INFO memory) against one node's share of them on a relay
//     without Redis; child processes hold the hosts, so 20,000 and more fit
//     under the open-file limit;
//   - join latency (join → join.ok) across nodes against the same node;
//   - relay-mode binary throughput (host → viewer, 16 messages in flight)
//     across nodes (pub/sub) against the same node.
// Run inside the private network namespace:
//   scripts/netns.sh build/rel/bench/relay/cross_node_bench [--hosts N] [--joins N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/relay/relay_ws.h"
#include "common/process.h"
#include "tests/support/redis_server.h"

namespace {

namespace net = boost::asio;
using omb::bench::openWs;
using omb::bench::readText;
using omb::bench::RelayProgram;
using omb::bench::Ws;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string code(int i) {
  static const char* alpha = "23456789abcdefghijkmnpqrstuvwxyz";
  std::string c = "bench";
  for (int k = 0; k < 5; ++k, i /= 32) c += alpha[i % 32];
  return c;
}

long redisUsedMemory(const omb::test::RedisServer& r) {
  auto info = r.command({"INFO", "memory"}).value_or("");
  auto at = info.find("used_memory:");
  return at == std::string::npos ? -1 : std::stol(info.substr(at + 12));
}

// One process holds at most this many hosts: a process may open only so
// many files, and 20,000 hosts would not fit in one.
constexpr int kPerHolder = 8000;

// Child mode: holds `count` hosts from code number `first` on the given
// ports (round robin), says "held", and keeps them until stdin closes.
int holdMode(const std::vector<std::uint16_t>& ports, int first, int count) {
  net::io_context ioc;
  std::vector<std::unique_ptr<Ws>> held;
  for (int i = first; i < first + count; ++i)
    held.push_back(openWs(ioc, ports[std::size_t(i) % ports.size()], "/ws/agent?id=" + code(i) + "&v=b&name=idle"));
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  return 0;
}

// Hosts held open on the given nodes (round robin) by child processes;
// answers the growth in KiB of each node's RSS. The hosts stay until
// `holders` is cleared.
std::vector<long> holdHosts(const char* self, std::vector<const RelayProgram*> nodes, int n,
                            std::vector<std::unique_ptr<omb::Process>>& holders) {
  std::vector<long> before;
  for (auto* r : nodes) before.push_back(r->rss());
  std::string ports;
  for (auto* r : nodes) ports += (ports.empty() ? "" : ",") + std::to_string(r->port);
  for (int first = 0; first < n; first += kPerHolder) {
    std::string err;
    auto p = omb::Process::start({self, "--hold", ports, "--first", std::to_string(first), "--count",
                                  std::to_string(std::min(kPerHolder, n - first))},
                                 err, {.in = true, .out = true, .err = false});
    if (!p) throw std::runtime_error("holder: " + err);
    std::uint8_t said[5];
    if (!p->readOutFull(said, 5, err) || std::string(said, said + 5) != "held\n")
      throw std::runtime_error("a holder gave up: " + err);
    holders.push_back(std::move(p));
  }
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
std::vector<double> joinLatency(net::io_context& ioc, const RelayProgram& hostNode, const RelayProgram& viewerNode,
                                int joins, const std::string& c) {
  auto host = openWs(ioc, hostNode.port, "/ws/agent?id=" + c + "&v=b&name=lat");
  std::vector<double> us;
  for (int i = 0; i < joins; ++i) {
    auto viewer = openWs(ioc, viewerNode.port, "/ws/viewer", fmt::format("10.9.{}.{}", i / 200, i % 200 + 1));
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

}  // namespace

int run(int argc, char** argv) {
  int hosts = 2000, joins = 300;
  double seconds = 3;
  std::vector<std::uint16_t> holdPorts;
  int first = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--hosts") hosts = std::stoi(argv[i + 1]);
    if (a == "--joins") joins = std::stoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--first") first = std::stoi(argv[i + 1]);
    if (a == "--count") hosts = std::stoi(argv[i + 1]);
    if (a == "--hold")
      for (std::string_view p = argv[i + 1]; !p.empty();) {
        auto comma = p.find(',');
        holdPorts.push_back(std::uint16_t(std::stoi(std::string(p.substr(0, comma)))));
        p = comma == std::string_view::npos ? std::string_view{} : p.substr(comma + 1);
      }
  }
  if (!holdPorts.empty()) return holdMode(holdPorts, first, hosts);

  omb::test::RedisServer redis;
  if (!redis.ok()) {
    fmt::print(stderr, "{}\n", redis.error());
    return 1;
  }
  net::io_context ioc;

  // Idle hosts: one node's share on a relay alone, then all of them spread
  // over two nodes.
  double alonePerHost = 0;
  const int share = (hosts + 1) / 2;
  {
    RelayProgram alone;
    std::vector<std::unique_ptr<omb::Process>> holders;
    auto g = holdHosts(argv[0], {&alone}, share, holders);
    alonePerHost = double(g[0]) / share;
  }
  RelayProgram a({"-redis", redis.url()}), b({"-redis", redis.url()});
  long redisBefore = redisUsedMemory(redis);
  std::vector<std::unique_ptr<omb::Process>> holders;
  auto g = holdHosts(argv[0], {&a, &b}, hosts, holders);
  long redisAfter = redisUsedMemory(redis);
  double nodePerHost = double(g[0] + g[1]) / hosts;
  double redisPerHost = double(redisAfter - redisBefore) / hosts;
  fmt::print("idle hosts: {} ({} per node)\n", hosts, share);
  fmt::print("  relay memory per host   alone ({} hosts) {:.1f} KiB   two nodes {:.1f} KiB   ratio {:.2f}\n", share,
             alonePerHost, nodePerHost, alonePerHost > 0 ? nodePerHost / alonePerHost : 0);
  fmt::print("  Redis memory per host   {:.0f} bytes (used_memory {} → {})\n", redisPerHost, redisBefore, redisAfter);
  holders.clear();

  auto same = percentiles(joinLatency(ioc, a, a, joins, "same222222"));
  auto cross = percentiles(joinLatency(ioc, a, b, joins, "crxss22222"));
  fmt::print("join latency ({} joins)   same node p50 {:.0f} µs p99 {:.0f} µs   across nodes p50 {:.0f} µs p99 {:.0f} µs"
             "   ratio p50 {:.2f} p99 {:.2f}\n",
             joins, same.p50, same.p99, cross.p50, cross.p99, cross.p50 / same.p50, cross.p99 / same.p99);

  for (std::size_t size : {std::size_t(1200), std::size_t(56000)}) {
    double s = omb::bench::RelayModePair(ioc, a.port, a.port, "tpsame2222").throughput(size, seconds);
    double x = omb::bench::RelayModePair(ioc, a.port, b.port, "tpcrxss222").throughput(size, seconds);
    fmt::print("relay-mode binary {} B, 16 in flight   same node {:.1f} MB/s   across nodes {:.1f} MB/s   ratio {:.2f}\n",
               size, s, x, x / s);
  }
  return 0;
}

int main(int argc, char** argv) { return omb::bench::runOrReport(run, argc, argv); }
