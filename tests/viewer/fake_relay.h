#pragma once
// A small signaling server for session tests: a Beast WebSocket listener on
// 127.0.0.1 that hands each received message to a script. Each connection
// is served on its own thread with synchronous calls, and the script sends
// only from that thread.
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
#include "tests/support/ws_listener.h"

namespace omb::viewer::test {

class FakeRelay {
 public:
  using Ws = omb::test::WsStream;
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
    th_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeRelay() {
    listener_.stop();
    th_.join();
    {
      std::lock_guard lk(mu_);
      boost::system::error_code ec;
      for (auto* s : open_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns_) t.join();
  }

  int port() const { return listener_.port(); }
  std::string url() const { return listener_.url(); }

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
    while (auto accepted = listener_.accept())
      conns_.emplace_back([this, s = std::move(*accepted)]() mutable { serve(std::move(s)); });
  }
  void serve(boost::asio::ip::tcp::socket s) {
    Ws ws(std::move(s));
    {
      std::lock_guard lk(mu_);
      open_.push_back(&ws.next_layer());
    }
    if (auto target = omb::test::acceptUpgrade(ws)) {
      {
        std::lock_guard lk(mu_);
        path_ = *target;
      }
      Conn c{ws};
      try {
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
        // The viewer went away (or the test ended): this connection is done.
      }
    }
    std::lock_guard lk(mu_);
    std::erase(open_, &ws.next_layer());
    ++disconnects_;
    cv_.notify_all();
  }

  Script script_;
  omb::test::LoopbackListener listener_;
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
