/*
 * Keeps in Redis which node holds each code and passes messages between nodes over pub/sub.
 * openRedisDirectory parses the URL and tests the server over a blocking connection, then returns
 * an object that does its Redis work on one thread. Requests are posted to that thread, go out on
 * the command connection and end in a one-shot callback, while a second connection receives this
 * node's messages. A timer renews the node's lease and its codes and reports codes taken by
 * another node. start() launches the thread and connections; after stop(), requests fail with no
 * reply.
 */
#include "relay/redis_directory.h"

#include <atomic>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "common/log.h"
#include "common/redis_argv.h"
#include "relay/platform/redis_asio.h"

namespace omb::relay {

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

struct Target {
  std::string unixPath;  // set: a unix socket
  std::string host;
  int port = 6379;
  std::string user, password;
  int db = 0;
};

Result<Target> parseUrl(const std::string& url) {
  Target t;
  std::string_view s = url;
  if (s.starts_with("unix:")) {
    s.remove_prefix(5);
    if (s.starts_with("//")) s.remove_prefix(2);
    if (!s.starts_with("/")) return Error{"redis: unix: URL needs an absolute path"};
    t.unixPath = std::string(s);
    return t;
  }
  if (!s.starts_with("redis://")) return Error{"redis: URL must start with redis:// or unix:"};
  s.remove_prefix(8);
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    auto dbText = s.substr(slash + 1);
    s = s.substr(0, slash);
    if (!dbText.empty()) {
      auto [p, ec] = std::from_chars(dbText.data(), dbText.data() + dbText.size(), t.db);
      // from_chars stops at the first non-digit, so the end pointer is checked too: "2x" is
      // refused, not read as 2.
      if (ec != std::errc() || p != dbText.data() + dbText.size() || t.db < 0)
        return Error{"redis: bad database number in URL"};
    }
  }
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    auto cred = s.substr(0, at);
    s = s.substr(at + 1);
    auto colon = cred.find(':');
    if (colon == std::string_view::npos) return Error{"redis: credentials must be user:password or :password"};
    t.user = std::string(cred.substr(0, colon));
    t.password = std::string(cred.substr(colon + 1));
  }
  std::string_view host = s, port;
  // IPv6 hosts need brackets because their colons would be taken for the port separator:
  // "[::1]:6380" gives host "::1" and port "6380".
  if (s.starts_with("[")) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return Error{"redis: bad host in URL"};
    host = s.substr(1, close - 1);
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return Error{"redis: bad host in URL"};
      port = s.substr(close + 2);
    }
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (host.empty()) return Error{"redis: URL has no host"};
  t.host = std::string(host);
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || p != port.data() + port.size() || t.port <= 0 || t.port > 65535)
      return Error{"redis: bad port in URL"};
  }
  return t;
}

// Drawn anew for each directory object, so a restarted relay does not take up the lease or channel
// of its previous run.
std::string randomNodeId() {
  std::random_device rd;
  std::uint64_t v = (std::uint64_t(rd()) << 32) ^ rd();
  return fmt::format("{:016x}", v);
}

std::string replyError(const redisReply* r, const redisContext* c) {
  if (r && r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
  if (c && c->err) return c->errstr;
  return "no reply";
}

// Redis scripts: each runs atomically on the server.
constexpr const char* kRefresh =
    "local v = redis.call('GET', KEYS[1]) "
    "if v == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "if not v then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end "
    "return 0";
// Deletes the entry only while it still holds our value; a late release must not remove a newer
// holder's entry.
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// The window starts at the first attempt and later ones do not extend it: with 60000 ms, attempts
// at 0 s and 50 s count 1 and 2, and one at 61 s counts 1 again.
constexpr const char* kAttempt =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end return n";

using ReplyFn = std::function<void(redisReply*)>;

// Callbacks run on the directory thread, or on the calling thread during and after stop(), so a
// slow one delays lease renewal. Handlers capture a bare this, which holds because the destructor
// joins the thread first.
class RedisDirectory final : public Directory, public std::enable_shared_from_this<RedisDirectory> {
 public:
  RedisDirectory(Target t, DirectorySettings s)
      : target_(std::move(t)), settings_(s), node_(randomNodeId()), work_(ioc_.get_executor()), tick_(ioc_),
        retry_(ioc_) {}
  ~RedisDirectory() override { stop(); }

  const std::string& nodeId() const override { return node_; }

  void start(Incoming incoming, LeaseLost lost, Tick tick) override {
    // Fulfilled by onMessage at the first subscription confirmation. If that takes over two
    // seconds, start() returns anyway and connecting goes on in the background.
    auto subscribed = std::make_shared<std::promise<void>>();
    auto ready = subscribed->get_future();
    incoming_ = std::move(incoming);
    lost_ = std::move(lost);
    onTick_ = std::move(tick);
    subscribed_ = subscribed;
    thread_ = std::thread([this] { ioc_.run(); });
    post([this] {
      connect();
      refresh();  // the node's own lease at once: other nodes check it
      scheduleTick();
    });
    // Paired joins need this node's channel: wait for the subscription.
    ready.wait_for(2s);
  }

  // A second call returns at once, so the destructor may repeat it. It must not run on the
  // directory thread, for instance inside a callback, since a thread cannot join itself.
  void stop() override {
    {
      std::lock_guard lk(postMu_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (thread_.joinable()) {
      net::post(ioc_, [this] {
        // Raised before the contexts are freed, because their callbacks run inside redisAsyncFree:
        // with the flag up, command() fails at once and lost() does not arm a reconnect.
        stopping_ = true;
        tick_.cancel();
        retry_.cancel();
        // Fails every pending command (callbacks with no reply).
        if (cmd_) redisAsyncFree(std::exchange(cmd_, nullptr));
        if (sub_) redisAsyncFree(std::exchange(sub_, nullptr));
        work_.reset();
      });
      thread_.join();
    }
    // What was posted but never ran fails now, on this thread.
    stopping_ = true;
    work_.reset();
    // An io_context whose run() has ended needs a restart before it runs handlers again. poll()
    // does not wait, and with stopping_ set the remaining commands call back with a null reply.
    ioc_.restart();
    ioc_.poll();
    incoming_ = nullptr;
    lost_ = nullptr;
    onTick_ = nullptr;
  }

  // Takes the code whoever holds it: the SET is unconditional, and its GET option returns the
  // entry replaced. The earlier holder finds out at its next refresh. `done` gets no value both
  // when the code was free and when the command failed.
  void claim(std::string key, std::string value, std::function<void(std::optional<std::string>)> done) override {
    post([this, key = std::move(key), value = std::move(value), done = std::move(done)]() mutable {
      // Recorded before the answer, so if Redis is down now, a later refresh writes the entry once
      // the connection is back.
      leases_[key] = value;
      command({"SET", codeKey(key), value, "PX", std::to_string(settings_.leaseTtl.count()), "GET"},
              [done = std::move(done)](redisReply* r) {
                if (r && r->type == REDIS_REPLY_STRING)
                  done(std::string(r->str, r->len));
                else
                  done(std::nullopt);
              });
    });
  }

  void release(std::string key, std::string value) override {
    post([this, key = std::move(key), value = std::move(value)] {
      // A release that names an old value leaves a newer claim of the same code in place.
      if (auto it = leases_.find(key); it != leases_.end() && it->second == value) leases_.erase(it);
      command({"EVAL", kRelease, "1", codeKey(key), value}, [](redisReply*) {});
    });
  }

  // The second argument of `done` means the lookup failed: a missing code gives false, an error or
  // a lost connection gives true.
  void lookup(std::string key, std::function<void(std::optional<std::string>, bool)> done) override {
    post([this, key = std::move(key), done = std::move(done)]() mutable {
      command({"GET", codeKey(key)}, [done = std::move(done)](redisReply* r) {
        if (r && r->type == REDIS_REPLY_STRING)
          done(std::string(r->str, r->len), false);
        else
          done(std::nullopt, !r || r->type != REDIS_REPLY_NIL);
      });
    });
  }

  void countAttempt(std::string ip, std::chrono::milliseconds window, std::function<void(std::int64_t)> done) override {
    post([this, ip = std::move(ip), window, done = std::move(done)]() mutable {
      // At least 1 ms, because PEXPIRE with 0 deletes the key and the count would start over at
      // every attempt.
      command({"EVAL", kAttempt, "1", "relay:att:" + ip, std::to_string(std::max<std::int64_t>(1, window.count()))},
              [done = std::move(done)](redisReply* r) {
                done(r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1);
              });
    });
  }

  void nodeAlive(std::string node, std::function<void(bool)> done) override {
    post([this, node = std::move(node), done = std::move(done)]() mutable {
      command({"EXISTS", "relay:node:" + node}, [done = std::move(done)](redisReply* r) {
        // Only a definite 0 counts as dead. Errors and missing replies report alive, so a Redis
        // outage does not make the other nodes look gone.
        done(!(r && r->type == REDIS_REPLY_INTEGER && r->integer == 0));
      });
    });
  }

  void publish(const std::string& node, std::string bytes, std::function<void(bool)> done) override {
    post([this, channel = "relay:node:" + node, bytes = std::move(bytes), done = std::move(done)]() mutable {
      command({"PUBLISH", channel, std::move(bytes)}, [done = std::move(done)](redisReply* r) {
        // PUBLISH answers how many subscribers received the message; 0 means the node is not
        // listening.
        done(r && r->type == REDIS_REPLY_INTEGER && r->integer > 0);
      });
    });
  }

  std::int64_t roundTripUs() const override { return rtt_.load(std::memory_order_relaxed); }

 private:
  static std::string codeKey(const std::string& key) { return "relay:code:" + key; }

  // Runs `fn` on the directory's thread; after stop(), at once here (it then
  // finds no connection and fails).
  template <class F>
  void post(F&& fn) {
    std::unique_lock lk(postMu_);
    if (stopped_) {
      lk.unlock();
      fn();
      return;
    }
    // Queued with the mutex held, so a request that found stopped_ false is in the queue before
    // stop() adds its shutdown handler.
    net::post(ioc_, std::forward<F>(fn));
  }

  // `priv` is the ReplyFn allocated by command() and is freed here after its one call. hiredis
  // frees the reply once this returns, so callbacks copy what they keep.
  static void onReply(redisAsyncContext*, void* reply, void* priv) {
    std::unique_ptr<ReplyFn> fn(static_cast<ReplyFn*>(priv));
    (*fn)(static_cast<redisReply*>(reply));
  }

  // Directory thread only.
  void command(const std::vector<std::string>& args, ReplyFn fn, redisAsyncContext* on = nullptr) {
    redisAsyncContext* ac = on ? on : cmd_;
    if (!ac || stopping_) {
      fn(nullptr);
      return;
    }
    RedisArgv a(args);
    auto* holder = new ReplyFn(std::move(fn));
    if (redisAsyncCommandArgv(ac, &RedisDirectory::onReply, holder, a.count(), a.argv.data(), a.lens.data()) !=
        REDIS_OK) {
      // A refused command never reaches onReply, so the holder is taken back here and the caller
      // still gets its answer.
      std::unique_ptr<ReplyFn> owned(holder);
      (*owned)(nullptr);
    }
  }

  // hiredis queues commands until the connection is up, so the AUTH and SELECT issued here go out
  // before later commands on this context. They name `ac` explicitly because cmd_ is not assigned
  // yet.
  redisAsyncContext* open() {
    redisAsyncContext* ac = target_.unixPath.empty() ? redisAsyncConnect(target_.host.c_str(), target_.port)
                                                     : redisAsyncConnectUnix(target_.unixPath.c_str());
    if (!ac) return nullptr;
    // The callbacks are not set at this point, so lost() will not run; connect() sees the null and
    // schedules the retry. reportedDown_ limits an outage to one log line.
    if (ac->err || !attachRedisAsio(ac, ioc_)) {
      if (!reportedDown_) omb::logf("relay: Redis 连接失败：{}", ac->errstr);
      reportedDown_ = true;
      redisAsyncFree(ac);
      return nullptr;
    }
    ac->data = this;
    redisAsyncSetConnectCallback(ac, &RedisDirectory::onConnect);
    redisAsyncSetDisconnectCallback(ac, &RedisDirectory::onDisconnect);
    if (!target_.password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!target_.user.empty()) auth.push_back(target_.user);
      auth.push_back(target_.password);
      command(auth, [](redisReply*) {}, ac);
    }
    if (target_.db) command({"SELECT", std::to_string(target_.db)}, [](redisReply*) {}, ac);
    return ac;
  }

  void connect() {
    if (stopping_) return;
    if (!cmd_) cmd_ = open();
    if (!sub_ && (sub_ = open())) {
      std::vector<std::string> args{"SUBSCRIBE", "relay:node:" + node_};
      RedisArgv a(args);
      // `priv` is the directory itself, not a holder: this callback runs again for each message,
      // so onReply, which frees its holder, would not do.
      redisAsyncCommandArgv(sub_, &RedisDirectory::onMessage, this, a.count(), a.argv.data(), a.lens.data());
    }
    if (!cmd_ || !sub_) {
      // Setting the expiry cancels a wait already pending, so connect() and lost() leave one retry
      // between them; the cancelled handler sees an error and does nothing.
      retry_.expires_after(1s);
      retry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) connect();
      });
    }
  }

  static void onConnect(const redisAsyncContext* ac, int status) {
    if (status != REDIS_OK) static_cast<RedisDirectory*>(ac->data)->lost(ac);
  }
  static void onDisconnect(const redisAsyncContext* ac, int) { static_cast<RedisDirectory*>(ac->data)->lost(ac); }

  // The context is being freed by hiredis.
  void lost(const redisAsyncContext* ac) {
    if (ac == cmd_) cmd_ = nullptr;
    if (ac == sub_) sub_ = nullptr;
    if (stopping_) return;
    if (!reportedDown_) omb::logf("relay: Redis 连接断开：{}，每秒重连", ac->errstr ? ac->errstr : "closed");
    reportedDown_ = true;
    retry_.expires_after(1s);
    retry_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) connect();
    });
  }

  static void onMessage(redisAsyncContext*, void* reply, void* priv) {
    auto* self = static_cast<RedisDirectory*>(priv);
    auto* r = static_cast<redisReply*>(reply);
    // A null reply arrives when the subscription's context goes down. The arrays handled here hold
    // the kind, the channel, and a count or payload.
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3 || self->stopping_) return;
    std::string_view kind(r->element[0]->str ? r->element[0]->str : "", r->element[0]->len);
    if (kind == "subscribe") {
      if (self->reportedDown_) omb::logLine("relay: Redis 已重新连接");
      self->reportedDown_ = false;
      // Taken out on first use, since a reconnect confirms again and setting a promise twice
      // throws.
      if (auto p = std::exchange(self->subscribed_, nullptr)) p->set_value();
      return;
    }
    const redisReply* payload = r->element[2];
    if (kind != "message" || payload->type != REDIS_REPLY_STRING) return;
    if (self->incoming_) self->incoming_(std::string_view(payload->str, payload->len));
  }

  void scheduleTick() {
    // A third of the lease leaves room for a missed round: with 30 s the refresh runs every 10 s.
    // The floor keeps a tiny lease from spinning the thread.
    tick_.expires_after(std::max<std::chrono::milliseconds>(settings_.leaseTtl / 3, 10ms));
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      refresh();
      scheduleTick();
    });
  }

  void refresh() {
    const std::string ttl = std::to_string(settings_.leaseTtl.count());
    auto t0 = std::chrono::steady_clock::now();
    command({"SET", "relay:node:" + node_, "1", "PX", ttl}, [this, t0](redisReply* r) {
      if (r && r->type == REDIS_REPLY_STATUS)
        rtt_.store(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count(),
                   std::memory_order_relaxed);
    });
    // Callbacks may run inside this loop, but only with a null reply, and then they return before
    // touching leases_, so the iteration stays valid.
    for (const auto& [key, value] : leases_) {
      command({"EVAL", kRefresh, "1", codeKey(key), value, ttl}, [this, key, value](redisReply* r) {
        if (!r || r->type != REDIS_REPLY_INTEGER || r->integer != 0 || stopping_) return;
        // Another node holds the code now.
        auto it = leases_.find(key);
        // The code may have been released or claimed anew while the reply was under way; an answer
        // about the old value must not drop the new claim.
        if (it == leases_.end() || it->second != value) return;
        leases_.erase(it);
        if (lost_) lost_(key, value);
      });
    }
    if (onTick_) onTick_();
  }

  const Target target_;
  const DirectorySettings settings_;
  const std::string node_;
  // Declared before the work guard and timers, which are built from it; members are initialised in
  // declaration order.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex postMu_;
  bool stopped_ = false;  // under postMu_

  // Directory thread only (or after the thread ended).
  std::atomic<bool> stopping_{false};
  redisAsyncContext* cmd_ = nullptr;  // commands
  // Kept apart from cmd_ because a subscribed connection does not take ordinary commands.
  redisAsyncContext* sub_ = nullptr;  // this node's subscription
  net::steady_timer tick_;
  net::steady_timer retry_;
  std::map<std::string, std::string> leases_;  // key → value this node holds
  bool reportedDown_ = false;
  std::shared_ptr<std::promise<void>> subscribed_;
  Incoming incoming_;
  LeaseLost lost_;
  Tick onTick_;
  std::atomic<std::int64_t> rtt_{-1};
};

// A blocking PING so that a wrong URL or a server that is not there ends the
// relay at start rather than later.
Result<void> ping(const Target& t) {
  timeval tv{2, 0};
  redisContext* c = t.unixPath.empty() ? redisConnectWithTimeout(t.host.c_str(), t.port, tv)
                                       : redisConnectUnixWithTimeout(t.unixPath.c_str(), tv);
  if (!c) return Error{"redis: out of memory"};
  std::unique_ptr<redisContext, void (*)(redisContext*)> own(c, redisFree);
  std::string where = t.unixPath.empty() ? fmt::format("{}:{}", t.host, t.port) : t.unixPath;
  if (c->err) return Error{fmt::format("redis: {}: {}", where, c->errstr)};
  redisSetTimeout(c, tv);
  auto run = [&](std::vector<std::string> args) -> Result<void> {
    RedisArgv a(args);
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, a.count(), a.argv.data(), a.lens.data()));
    std::unique_ptr<redisReply, void (*)(void*)> own(r, freeReplyObject);
    if (!r || r->type == REDIS_REPLY_ERROR) return Error{fmt::format("redis: {}: {}", where, replyError(r, c))};
    return {};
  };
  // The same steps as in open(), but here an error reply is returned, so a wrong password or
  // database number shows at start.
  if (!t.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!t.user.empty()) auth.push_back(t.user);
    auth.push_back(t.password);
    if (auto r = run(auth); !r) return r;
  }
  if (t.db)
    if (auto r = run({"SELECT", std::to_string(t.db)}); !r) return r;
  return run({"PING"});
}

}  // namespace

Result<std::shared_ptr<Directory>> openRedisDirectory(const std::string& url, DirectorySettings settings) {
  auto t = parseUrl(url);
  if (!t) return t.error();
  if (auto r = ping(*t); !r) return r.error();
  return std::shared_ptr<Directory>(std::make_shared<RedisDirectory>(std::move(*t), settings));
}

}  // namespace omb::relay
