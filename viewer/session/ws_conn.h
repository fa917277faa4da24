#pragma once
// A client WebSocket with blocking operations over its own I/O thread, so
// one thread may read while others write and a third closes.
#include <chrono>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/tls_settings.h"

namespace omb::viewer {

struct WsMessage {
  bool text = false;
  std::string data;
};

class WsConn {
 public:
  WsConn();
  ~WsConn();  // close(); must not run while another thread is inside a call
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Resolve, connect and handshake (no subprotocol, no compression, no extra
  // headers) within `timeout`. "wss://" checks the server's certificate by
  // `tls`; a bad one fails the dial. Error text, or empty.
  std::string dial(const std::string& url, std::chrono::milliseconds timeout,
                   const tls::ClientSettings& tls = {});
  // Incoming messages larger than this fail the read.
  void setReadLimit(std::size_t bytes);
  // Next whole message; error text on failure (also after close()).
  std::string read(WsMessage& out);
  // One message; the socket is closed when it does not finish in `deadline`.
  std::string write(bool text, ByteView data, std::chrono::milliseconds deadline);
  // Idempotent, any thread: aborts a dial, ends pending reads and writes.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb::viewer
