// The embedded signaling service end to end: a real host Agent registers
// over loopback, a viewer WebSocket joins it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "host/core/agent.h"
#include "host/core/embedded.h"
#include "tests/host_core/fakes.h"

namespace omb::host::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Ports away from the real range so a running host cannot interfere.
constexpr int kFirst = 47620, kLast = 47629;

struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  bool open(int port, const std::string& target) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  void write(const Json& j) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(j.dump()), ec);
  }
  // The next text message, or none within `d`.
  std::optional<Json> read(std::chrono::milliseconds d = 20s) {
    beast::flat_buffer buf;
    bool done = false;
    beast::error_code err;
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      done = true;
      err = ec;
    });
    io.restart();
    io.run_for(d);
    if (!done) {
      beast::error_code ec;
      ws.next_layer().cancel(ec);
      io.restart();
      io.run();
      return std::nullopt;
    }
    if (err) return std::nullopt;
    return parseObject(beast::buffers_to_string(buf.data()));
  }
  // Skips to the next message of type `t`.
  std::optional<Json> next(const std::string& t, std::chrono::milliseconds d = 20s) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (msgType(*m) == t) return m;
    }
    return std::nullopt;
  }
};

std::string httpGet(int port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "";
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  return res.body();
}

template <class F>
bool eventually(F f, std::chrono::seconds d = 20s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(Embedded, HostRegistersAndAViewerWalksThroughASession) {
  asio::io_context io;
  tcp::acceptor a1(io, tcp::endpoint(tcp::v4(), kFirst)), a2(io, tcp::endpoint(tcp::v4(), kFirst + 1));
  logClearRecent();
  auto emb = startEmbeddedSignal(kFirst, kLast);
  ASSERT_EQ(emb.error, "");
  EXPECT_EQ(emb.port, kFirst + 2);
  EXPECT_TRUE(logContains("内置信令已启动：TCP 47622（控制端可不装服务器直接连）"));

  FakePlatform fp;
  Config c;
  c.deviceID = "abcdEFGH23";
  Agent agent(c, "/nonexistent/config.json", fp.session->ident, fp.plat, systemClock());
  agent.useServer("http://127.0.0.1:" + std::to_string(emb.port));
  std::thread loop([&] { agent.connectLoop(); });
  ASSERT_TRUE(eventually([&] { return embeddedHostCount(*emb.service) == 1; }));
  EXPECT_TRUE(logContains("内置信令：被控端已注册 code=abcdEFGH23"));
  EXPECT_EQ(trimSpace(httpGet(emb.port, "/healthz")), R"({"embedded":true,"hosts":1,"ok":true})");

  WsClient viewer;
  ASSERT_TRUE(viewer.open(emb.port, "/ws/viewer"));
  auto welcome = viewer.next("relay.welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(*welcome, (Json{{"embedded", true}, {"role", "viewer"}, {"t", "relay.welcome"}}));
  viewer.write(Json{{"t", "join"}, {"id", "ABCDefgh23"}});
  auto ok = viewer.next("join.ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], "abcdEFGH23");
  EXPECT_EQ((*ok)["name"], "my pc");
  ASSERT_TRUE(eventually([&] { return agent.status().active; }));
  // `active` is set before the grant is logged: wait for the lines.
  EXPECT_TRUE(eventually([&] { return logContains("有控制端请求连接 (127.0.0.1)"); }));
  EXPECT_TRUE(eventually([&] { return logContains("会话已授权，开始推流（编码 jpeg）"); }));

  // A forged service message from the viewer never reaches the host.
  viewer.write(Json{{"t", "session.end"}});
  viewer.write(Json{{"t", "relay.req"}});
  ASSERT_TRUE(viewer.next("relay.on"));
  ASSERT_TRUE(eventually([&] { return !agent.directOnly(); }));
  EXPECT_TRUE(agent.status().active);
  viewer.write(Json{{"t", "stream.pause"}});
  viewer.write(Json{{"t", "ping"}, {"ts", 7}});
  auto pong = viewer.next("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 7);
  EXPECT_TRUE(agent.status().paused);
  viewer.write(Json{{"t", "refresh"}});
  viewer.write(Json{{"t", "leave"}});
  ASSERT_TRUE(eventually([&] { return !agent.status().active; }));
  EXPECT_TRUE(eventually([&] { return logContains("会话结束"); }));
  EXPECT_TRUE(logContains("解除推流暂停（收到 refresh）"));
  EXPECT_TRUE(eventually([&] { return agent.directOnly(); }));  // relay.off after relay mode

  agent.shutdown();
  loop.join();
}

TEST(Embedded, SecondRegistrationKicksTheFirst) {
  auto emb = startEmbeddedSignal(kFirst, kLast);
  ASSERT_EQ(emb.error, "");
  WsClient first, second;
  ASSERT_TRUE(first.open(emb.port, "/ws/agent?id=zzzzWWWW22&v=0.1.0&name=a"));
  ASSERT_TRUE(first.next("relay.welcome"));
  ASSERT_TRUE(second.open(emb.port, "/ws/agent?id=zzzzWWWW22&v=0.1.0&name=b"));
  auto kicked = first.next("kicked");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(*kicked, (Json{{"reason", "同一连接码在别处重新注册"}, {"t", "kicked"}}));
}

}  // namespace
}  // namespace omb::host::test
