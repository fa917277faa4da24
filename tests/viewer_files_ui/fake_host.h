#pragma once
// A host stand-in for the viewer's self-tests: one WebSocket endpoint on
// 127.0.0.1 that plays signaling server and host at once. It answers "join"
// and the offer, switches the viewer to relay mode (so media and files
// travel over this WebSocket), and serves files with the real FileService.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/bytes.h"
#include "common/message.h"
#include "host/files/file_service.h"
#include "tests/support/nano_clock.h"
#include "tests/support/ws_listener.h"

namespace omb::viewer::test {

class FakeHost {
 public:
  using Ws = omb::test::WsStream;

  explicit FakeHost(std::string sharedDir) : shared_(std::move(sharedDir)) {
    // No peer link: files go over this WebSocket. The pacer's waits pass at
    // once: time moves instead of the test waiting.
    files_ = std::make_unique<files::FileService>(roles_, nullptr, volumes_, clock_);
    th_ = std::thread([this] { serve(); });
  }

  ~FakeHost() {
    boost::system::error_code ec;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (ws_) ws_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    listener_.stop();
    th_.join();
    files_->waitIdle();
    files_.reset();
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::string url() const { return listener_.url(); }

  std::vector<Json> received(const std::string& type) {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (auto& m : got_)
      if (msgType(m) == type) out.push_back(m);
    return out;
  }
  std::size_t chunks() {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  files::FileService& files() { return *files_; }

 private:
  // What the file service asks of the host: everything over this WebSocket.
  struct Roles final : files::FileHost {
    FakeHost& h;
    explicit Roles(FakeHost& host) : h(host) {}
    bool sendFileJSON(const Json& m, bool) override { return h.sendText(m); }
    bool sendBinaryOK(ByteView b) override { return h.write(false, b); }
    bool directOnly() override { return false; }
    std::pair<std::int64_t, std::int64_t> linkSignals() override { return {0, 0}; }
    std::string sharedDirSetting() override { return h.shared_; }
  };

  bool sendText(const Json& m) {
    auto s = encodeJSON(m);
    return s && write(true, asBytes(*s));
  }
  bool write(bool text, ByteView b) {
    std::lock_guard lk(wmu_);
    Ws* ws = nullptr;
    {
      std::lock_guard l2(mu_);
      ws = ws_;
    }
    if (!ws) return false;
    boost::system::error_code ec;
    ws->text(text);
    ws->write(boost::asio::buffer(b.data(), b.size()), ec);
    return !ec;
  }

  void serve() {
    auto s = listener_.accept();
    if (!s) return;
    Ws ws(std::move(*s));
    if (!omb::test::acceptUpgrade(ws)) return;
    try {
      ws.read_message_max(64u << 20);
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        ws_ = &ws;
      }
      for (;;) {
        boost::beast::flat_buffer b;
        ws.read(b);
        std::string data = boost::beast::buffers_to_string(b.data());
        if (!ws.got_text()) {
          if (files_->onBinary(asBytes(data))) {
            std::lock_guard lk(mu_);
            ++chunks_;
          }
          continue;
        }
        auto m = parseObject(data);
        if (!m) continue;
        {
          std::lock_guard lk(mu_);
          got_.push_back(*m);
        }
        std::string t = msgType(*m);
        if (t == "join") {
          sendText({{"t", "join.ok"}, {"name", "测试主机"}, {"version", "0.1.0"}});
          sendText({{"t", "relay.on"}});
        } else if (t == "p2p.offer") {
          sendText({{"t", "p2p.answer"}, {"sdp", "v=0 fake-answer"}, {"id", "0"}});
        } else {
          files_->onMessage(*m);
        }
      }
    } catch (...) {
    }
    std::lock_guard lk(wmu_);
    std::lock_guard l2(mu_);
    ws_ = nullptr;
  }

  std::string shared_;
  omb::test::LoopbackListener listener_;
  std::mutex wmu_;  // one write at a time; held while ws_ is cleared
  std::mutex mu_;
  Ws* ws_ = nullptr;
  bool stop_ = false;
  std::vector<Json> got_;
  std::size_t chunks_ = 0;
  Roles roles_{*this};
  files::FixedVolumes volumes_;
  omb::test::NanoClock clock_;
  std::unique_ptr<files::FileService> files_;
  std::thread th_;
};

}  // namespace omb::viewer::test
