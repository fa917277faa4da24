#pragma once
// A small signaling server for session tests: a Beast WebSocket listener on
// 127.0.0.1 that hands each received message to a script. Each connection
// is served on its own thread with synchronous calls, and the script sends
// only from that thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/bytes.h"
#include "common/message.h"

namespace omb::viewer::test {

class FakeRelay {
 public:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  struct Conn {
    Ws& ws;
    void text(const std::string& s) {
      ws.text(true);
      ws.write(boost::asio::buffer(s));
    }
    void binary(ByteView b) {
      ws.binary(true);
      ws.write(boost::asio::buffer(b.data(), b.size()));
    }
  };
  // Called for every text message the viewer sends.
  using Script = std::function<void(Conn&, const Json& msg)>;

  explicit FakeRelay(Script script) : script_(std::move(script)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    th_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeRelay() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Wake the blocking accept; closing the acceptor from here would not.
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(port_)}, ec);
      th_.join();
    }
    acceptor_.close(ec);
    {
      std::lock_guard lk(mu_);
      for (auto* s : open_) {
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& t : conns_) t.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> types() {
    std::lock_guard lk(mu_);
    return types_;
  }
  std::vector<Json> received() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::string path() {
    std::lock_guard lk(mu_);
    return path_;
  }
  // Waits until a message of type `t` has arrived `n` times.
  bool waitFor(const std::string& t, int n = 1, int ms = 10000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      int c = 0;
      for (auto& x : types_) c += x == t;
      return c >= n;
    });
  }
  bool waitDisconnect(int ms = 10000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return disconnects_ > 0; });
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(boost::asio::ip::tcp::socket s) {
    namespace http = boost::beast::http;
    Ws ws(std::move(s));
    {
      std::lock_guard lk(mu_);
      open_.push_back(&ws.next_layer());
    }
    try {
      boost::beast::flat_buffer hb;
      http::request<http::string_body> req;
      http::read(ws.next_layer(), hb, req);
      {
        std::lock_guard lk(mu_);
        path_ = std::string(req.target());
      }
      ws.accept(req);
      Conn c{ws};
      for (;;) {
        boost::beast::flat_buffer b;
        ws.read(b);
        if (!ws.got_text()) continue;
        auto obj = parseObject(boost::beast::buffers_to_string(b.data()));
        if (!obj) continue;
        {
          std::lock_guard lk(mu_);
          types_.push_back(msgType(*obj));
          got_.push_back(*obj);
        }
        cv_.notify_all();
        if (script_) script_(c, *obj);
      }
    } catch (...) {
    }
    std::lock_guard lk(mu_);
    std::erase(open_, &ws.next_layer());
    ++disconnects_;
    cv_.notify_all();
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> types_;
  std::vector<Json> got_;
  std::vector<boost::asio::ip::tcp::socket*> open_;
  std::string path_;
  int disconnects_ = 0;
};

}  // namespace omb::viewer::test
