/*
 * Serves prepared replies from its own thread, one connection after another, until the destructor
 * stops the listener. A test sets replies with answer() and later reads what was asked through
 * targets() and hits(), all under one mutex shared with the serving thread. Routes match without
 * the query string, and an unknown path gets a 404.
 */
#pragma once
// A loopback HTTP server for the update tests: each path answers a fixed raw
// response (so a test can also cut a body short), one request per
// connection, every request target recorded.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tests/support/ws_listener.h"

namespace omb::test {

class HttpStub {
 public:
  HttpStub() {
    th_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    // stop() ends the blocked accept(); without it join() would wait forever.
    listener_.stop();
    th_.join();
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string url() const { return listener_.url(); }

  // `length` < 0: the body's own length; larger: the connection closes early.
  void answer(const std::string& path, int status, const std::string& body, long length = -1) {
    std::lock_guard lk(mu_);
    // With a six-byte body and `length` 10, the header promises ten bytes and the client sees the
    // connection end after six.
    routes_[path] = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                                length < 0 ? long(body.size()) : length, body);
  }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  int hits(const std::string& path) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Without a '?', find() gives npos and substr() keeps the whole target.
    for (auto& t : targets_) n += t.substr(0, t.find('?')) == path;
    return n;
  }

 private:
  void serve() {
    while (auto sock = listener_.accept()) {
      boost::asio::streambuf buf;
      boost::system::error_code ec;
      boost::asio::read_until(*sock, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which leaves the six characters
      // "/a?b=1".
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string reply;
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request listed.
        targets_.push_back(target);
        auto it = routes_.find(target.substr(0, target.find('?')));
        reply = it != routes_.end() ? it->second
                                    : "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      boost::asio::write(*sock, boost::asio::buffer(reply), ec);
      sock->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  LoopbackListener listener_;
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> targets_;
  std::thread th_;
};

}  // namespace omb::test
