/*
 * Blocking helpers for benchmarks that drive a relay from a single thread. A relay process is
 * started and owned by one object, its memory and CPU time are read from /proc, and WebSocket
 * clients are opened up to the point where the relay has greeted them. On top of that, a host and
 * a viewer are joined and switched to relay mode, after which binary throughput can be measured
 * between them. Failures surface as exceptions, which the wrapper around a program's run function
 * turns into a message and exit status 1.
 */
#include "bench/relay/relay_ws.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <fmt/format.h>

#include "tests/support/relay_program.h"

namespace omb::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Steady = std::chrono::steady_clock;

// Catching here also guarantees that the stack unwinds, so objects that own child processes get
// their destructors run before the program exits.
int runOrReport(int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}

// stol skips the blanks after the label and stops before the unit. The answer is -1 when the
// process is gone or has no such line.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first field read is number 3 of the stat
  // line, which is why the loop starts at 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both counters are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
  // seconds.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

RelayProgram::RelayProgram(const std::vector<std::string>& args)
    : proc_(std::make_unique<test::RelayProgram>(test::RelayCommand{.exe = OMB_RELAY_PATH}, args)) {
  if (!proc_->ok()) throw std::runtime_error("relay did not start: " + proc_->error());
  port = proc_->port();
}

// Defined here because deleting the owned process object needs its complete type, which this file
// includes.
RelayProgram::~RelayProgram() = default;

long RelayProgram::rss() const { return rssKiB(proc_->pid()); }
double RelayProgram::cpu() const { return cpuSeconds(proc_->pid()); }

std::unique_ptr<Ws> openWs(net::io_context& ioc, std::uint16_t port, const std::string& target,
                           const std::string& from) {
  auto ws = std::make_unique<Ws>(ioc);
  ws->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws->next_layer().set_option(tcp::no_delay(true));
  if (!from.empty())
    ws->set_option(websocket::stream_base::decorator(
        [from](websocket::request_type& req) { req.set("X-Forwarded-For", from); }));
  ws->handshake("127.0.0.1", target);
  beast::flat_buffer b;
  // Taken here so that the caller's first readText gets the answer to its own message.
  ws->read(b);  // the welcome
  return ws;
}

std::string readText(Ws& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

RelayModePair::RelayModePair(net::io_context& ioc, std::uint16_t hostPort, std::uint16_t viewerPort,
                             const std::string& code) {
  // The host registers first, since the join names its code. The reads below follow the relay's
  // message order exactly; one left unread would later be taken for payload or for the ack.
  host = openWs(ioc, hostPort, "/ws/agent?id=" + code + "&v=b&name=tp");
  viewer = openWs(ioc, viewerPort, "/ws/viewer");
  viewer->text(true);
  viewer->write(net::buffer(R"({"t":"join","id":")" + code + R"("})"));
  readText(*viewer);  // join.ok
  readText(*host);    // session.start
  readText(*host);    // session.grant
  viewer->write(net::buffer(std::string(R"({"t":"relay.req"})")));
  readText(*viewer);  // relay.on
  readText(*host);    // relay.on
}

double RelayModePair::throughput(std::size_t size, double seconds, int window) {
  const std::string payload(size, 'x');
  std::size_t bytes = 0;
  auto t0 = Steady::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  while (Steady::now() < until) {
    host->binary(true);
    // The whole window is written before anything is read, on one thread, so the relay and the
    // socket buffers must absorb it: 16 messages of 56,000 bytes are 896,000 bytes.
    for (int i = 0; i < window; ++i) host->write(net::buffer(payload));
    for (int i = 0; i < window; ++i) bytes += readText(*viewer).size();
    viewer->text(true);
    viewer->write(net::buffer(std::string(R"({"t":"ack"})")));
    // Waiting for the viewer's ack ends the round, so windows never overlap. The clock is checked
    // only between rounds, and the rate uses the time really spent.
    readText(*host);
  }
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  return double(bytes) / secs / 1e6;
}

}  // namespace omb::bench
