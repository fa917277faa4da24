#include "relay/platform/redis_asio.h"

#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <hiredis/async.h>

namespace omb::relay {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// One per context. hiredis holds a reference through ev.data until cleanup;
// each pending wait holds another, so a wait that completes after the
// context was freed finds `gone` set and touches nothing of hiredis.
struct Glue : std::enable_shared_from_this<Glue> {
  Glue(net::io_context& ioc, int fd, redisAsyncContext* c) : sd(ioc, fd), ac(c) {}

  net::posix::stream_descriptor sd;  // borrows hiredis's socket: released, never closed
  redisAsyncContext* ac;
  std::shared_ptr<Glue> self;
  bool gone = false;
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;

  void armRead() {
    if (gone || !wantRead || readArmed) return;
    readArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_read, [g = shared_from_this()](const error_code& ec) {
      g->readArmed = false;
      if (ec || g->gone || !g->wantRead) return;
      redisAsyncHandleRead(g->ac);  // may free the context: cleanup sets gone
      g->armRead();
    });
  }
  void armWrite() {
    if (gone || !wantWrite || writeArmed) return;
    writeArmed = true;
    sd.async_wait(net::posix::descriptor_base::wait_write, [g = shared_from_this()](const error_code& ec) {
      g->writeArmed = false;
      if (ec || g->gone || !g->wantWrite) return;
      redisAsyncHandleWrite(g->ac);
      g->armWrite();
    });
  }
};

void addRead(void* d) {
  auto* g = static_cast<Glue*>(d);
  g->wantRead = true;
  g->armRead();
}
void delRead(void* d) { static_cast<Glue*>(d)->wantRead = false; }
void addWrite(void* d) {
  auto* g = static_cast<Glue*>(d);
  g->wantWrite = true;
  g->armWrite();
}
void delWrite(void* d) { static_cast<Glue*>(d)->wantWrite = false; }
void cleanup(void* d) {
  auto* g = static_cast<Glue*>(d);
  g->gone = true;
  g->wantRead = g->wantWrite = false;
  g->ac = nullptr;
  error_code ec;
  g->sd.cancel(ec);
  g->sd.release();  // hiredis closes the socket itself
  auto keep = std::move(g->self);  // may be the last reference: dropped on return
}

}  // namespace

bool attachRedisAsio(redisAsyncContext* ac, net::io_context& ioc) {
  if (!ac || ac->ev.data || ac->c.fd < 0) return false;
  auto g = std::make_shared<Glue>(ioc, ac->c.fd, ac);
  g->self = g;
  ac->ev.data = g.get();
  ac->ev.addRead = addRead;
  ac->ev.delRead = delRead;
  ac->ev.addWrite = addWrite;
  ac->ev.delWrite = delWrite;
  ac->ev.cleanup = cleanup;
  return true;
}

}  // namespace omb::relay
