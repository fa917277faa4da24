/*
 * Runs one WebRTC connection with data channels on a GStreamer webrtcbin element. Signals arrive
 * on the stack's threads, are copied into plain values and go through PeerCore::post() to the
 * event thread, where the user's callbacks run. Operations go the other way: PeerCore::call()
 * emits a signal with a promise and blocks until a reply, a time-out or a close. The public
 * handles share PeerCore and ChannelCore with queued callbacks, while signal handlers hold weak
 * pointers to them. Teardown hangs on isClosed, which shutdown() sets before it takes the pipeline
 * and channels out under the lock.
 */
#include "common/rtc/peer_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include "common/rtc/event_loop.h"

namespace omb::rtc {

std::string_view stateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  // Reached by a value outside the enumerators, which is possible because states are cast from the
  // stack's integers.
  return "unknown";
}

std::string_view stateName(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Completed: return "completed";
    case IceState::Failed: return "failed";
    case IceState::Disconnected: return "disconnected";
    case IceState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view stateName(GatheringState s) {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
  }
  return "unknown";
}

namespace {

// Threads that race to create the first connection wait here until gst_init has finished; later
// calls return at once.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

struct GObjRef {  // one owned GObject reference
  gpointer p = nullptr;
  GObjRef() = default;
  // Adopts the reference it is given and adds none, so callers pass the result of a ref call.
  explicit GObjRef(gpointer obj) : p(obj) {}
  GObjRef(const GObjRef&) = delete;
  GObjRef& operator=(const GObjRef&) = delete;
  // The source is nulled so that the reference is dropped once, also when a vector of these grows.
  GObjRef(GObjRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ~GObjRef() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

// The cast drops the signature, so the compiler can't check a handler against its signal. The
// lambda's parameters must match what the signal passes, with the user data last.
template <class Fn>
GCallback asCallback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

// Takes over a GLib-allocated string and frees it; null becomes an empty string.
std::string takeText(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// An empty result means that the reply carries no error. The GError read from the structure is a
// copy, so it is freed here.
std::string errorText(const GstStructure* reply, const char* what) {
  if (!reply || !gst_structure_has_field(reply, "error")) return {};
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string out = std::string(what) + ": " + (err && err->message ? err->message : "unknown");
  if (err) g_error_free(err);
  return out;
}

// A NUL inside the text would end it early once it is passed on as a C string.
bool badNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Line breaks are refused as well as NUL, so a candidate stays a single line.
bool badText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

}  // namespace

// The state behind a DataChannel. PeerCore owns its channels through chans, so the link back is
// weak; a strong one would keep both alive for good. mu guards ch and cb, which user threads and
// the event thread both reach.
struct ChannelCore {
  std::weak_ptr<PeerCore> pc;
  std::string label;
  mutable std::mutex mu;
  GstWebRTCDataChannel* ch = nullptr;  // owned ref; null after close
  std::vector<gulong> handlers;
  ChannelCallbacks cb;
  // Opening can be noticed twice, by the signal and by the check in announce(); the first to set
  // this flag posts onOpen.
  std::atomic<bool> openPosted{false};

  // The extra reference is taken under mu, so a release() on another thread can't destroy the
  // object while the caller is using it. Empty after release().
  GObjRef ref() const {
    std::lock_guard<std::mutex> l(mu);
    return GObjRef(ch ? g_object_ref(ch) : nullptr);
  }
  // Returns a copy so that the callback runs without mu held; it may then call setCallbacks(),
  // which locks the same non-recursive mutex.
  ChannelCallbacks callbacks() const {
    std::lock_guard<std::mutex> l(mu);
    return cb;
  }
  // Disconnecting the handlers comes before the unref, while ch is still known to be alive. A
  // second call finds ch null and does nothing.
  void release() {
    std::lock_guard<std::mutex> l(mu);
    if (!ch) return;
    for (gulong id : handlers) g_signal_handler_disconnect(ch, id);
    handlers.clear();
    g_object_unref(ch);
    ch = nullptr;
  }
};

// Joins call() to its promise. It is held by shared_ptr because the promise can outlast the wait.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// The connection itself, kept alive by its PeerConnection and by callbacks still in the queue. mu
// guards the pipeline pointers, the channel lists and pending; the atomics are read without it.
struct PeerCore : std::enable_shared_from_this<PeerCore> {
  std::shared_ptr<EventLoop> events;
  PeerCallbacks cb;
  int timeoutMs = 10000;
  std::atomic<bool> isClosed{false};
  // These hold the stack's own enum numbers and are cast to PeerState and IceState, so those
  // enumerations must number their states as GStreamer does.
  std::atomic<int> peerState{0};
  std::atomic<int> iceState{0};

  mutable std::mutex mu;
  GstElement* pipe = nullptr;  // owns webrtcbin
  GstElement* wb = nullptr;
  std::vector<gulong> handlers;
  std::vector<std::shared_ptr<ChannelCore>> chans;
  // Remote channels in order of arrival, held here so that channel() can find them by label.
  std::vector<std::shared_ptr<DataChannel>> announced;
  // Calls now waiting for a reply, so that shutdown() can wake them.
  std::map<GstPromise*, std::shared_ptr<Waiter>> pending;

  ~PeerCore() { shutdown(); }

  // Held while a callback of this connection runs (on the event thread only),
  // so that closeAndWait() can tell when none is running any more.
  std::mutex callbackMu;

  // Runs `fn` on the event thread unless the connection has closed by then.
  void post(std::function<void()> fn, std::size_t bytes = 0) {
    // The queued callback holds a strong reference, so the core, with the isClosed flag handed to
    // the loop, outlives the wait for queue space and the callback's run.
    auto self = shared_from_this();
    events->post(
        [self, fn = std::move(fn)] {
          std::lock_guard<std::mutex> running(self->callbackMu);
          // Tested with callbackMu held. closeAndWait() sets the flag first and then takes that
          // mutex, so once it has the mutex, later callbacks see the flag and are skipped.
          if (!self->isClosed.load()) fn();
        },
        bytes, &isClosed);
  }

  // Hands out an owned reference, so the element survives a shutdown() that runs while the caller
  // is still using it. Empty once closed.
  GObjRef webrtc() const {
    std::lock_guard<std::mutex> l(mu);
    if (isClosed.load() || !wb) return {};
    return GObjRef(gst_object_ref(wb));
  }

  // Emits an operation that replies through a promise and waits for the
  // reply. Returns the reply (owned by `promise`, valid until it is unreffed).
  std::string call(const std::function<void(GstElement*, GstPromise*)>& emit,
                   const std::function<std::string(const GstStructure*)>& onReply,
                   const char* what) {
    // The returned string is the error text, empty on success. Data from the reply leaves through
    // onReply, which runs before the promise is unreffed and must copy what it wants to keep; it
    // can also return an error of its own.
    GObjRef w = webrtc();
    if (!w) return std::string(what) + ": 连接已关闭";
    auto waiter = std::make_shared<Waiter>();
    // The promise gets its own heap-allocated shared_ptr to the waiter, so a reply that arrives
    // after this function has given up still writes to live memory.
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& wt = *static_cast<std::shared_ptr<Waiter>*>(data);
          std::lock_guard<std::mutex> l(wt->m);
          wt->done = true;
          wt->cv.notify_all();
        },
        new std::shared_ptr<Waiter>(waiter),
        [](gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); });
    {
      // Registered before the emit, so a shutdown() during the operation finds the waiter.
      std::lock_guard<std::mutex> l(mu);
      pending[promise] = waiter;
    }
    emit(GST_ELEMENT(w.p), promise);
    bool done = false;
    {
      std::unique_lock<std::mutex> l(waiter->m);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      // Waits in slices of 50 ms, about 200 of them for the default 10000 ms, and tests isClosed
      // after each. A shutdown() that walked pending before this call was registered sends no
      // wake-up, and the slices still notice it.
      while (!waiter->done && !isClosed.load() && std::chrono::steady_clock::now() < deadline)
        waiter->cv.wait_for(l, std::chrono::milliseconds(50));
      done = waiter->done;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      pending.erase(promise);
    }
    std::string err;
    if (!done) {
      // Gives up on the reply. isClosed then decides whether the caller reads of a closed
      // connection or of a time-out.
      gst_promise_interrupt(promise);
      err = std::string(what) + (isClosed.load() ? ": 连接已关闭" : ": 超时");
    } else if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      err = std::string(what) + ": 被中断";
    } else {
      const GstStructure* reply = gst_promise_get_reply(promise);
      // A promise can count as replied and still carry an error, so that is looked at before
      // onReply.
      err = errorText(reply, what);
      if (err.empty()) err = onReply(reply);
    }
    gst_promise_unref(promise);
    return err;
  }

  std::shared_ptr<ChannelCore> wrap(GstWebRTCDataChannel* ch, ChannelCallbacks cbs);
  void announce(GstWebRTCDataChannel* ch);

  // Closes open channels politely so that the remote side hears of it at
  // once instead of waiting for its ICE checks to time out.
  static void closeChannels(const std::vector<std::shared_ptr<ChannelCore>>& cs) {
    std::vector<GObjRef> open;
    for (auto& c : cs) {
      GObjRef r = c->ref();
      if (!r) continue;
      GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(r.p, "ready-state", &st, nullptr);
      // Channels still connecting or already closing are passed over, so the wait below covers
      // just the ones closed here.
      if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) continue;
      gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(r.p));
      open.push_back(std::move(r));
    }
    // One deadline serves all the channels: three that never finish closing cost 300 ms together,
    // not 900.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (auto& r : open) {
      for (;;) {
        GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(r.p, "ready-state", &st, nullptr);
        if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || std::chrono::steady_clock::now() >= end)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  void shutdown() {
    // The first caller does the teardown. Later or concurrent callers return at once, possibly
    // before it has finished.
    if (isClosed.exchange(true)) return;
    GstElement* p = nullptr;
    GstElement* w = nullptr;
    std::vector<gulong> hs;
    std::vector<std::shared_ptr<ChannelCore>> cs;
    {
      // Everything is moved out under mu and torn down after it is released. Handlers such as
      // announce() take mu on the stack's threads, so holding it while the pipeline stops could
      // deadlock.
      std::lock_guard<std::mutex> l(mu);
      p = pipe;
      w = wb;
      pipe = wb = nullptr;
      hs.swap(handlers);
      cs.swap(chans);
      announced.clear();
      // The order is mu first, then the waiter's mutex. call() takes both too, but not at the same
      // time, so the order can't invert.
      for (auto& [promise, waiter] : pending) {
        std::lock_guard<std::mutex> wl(waiter->m);
        waiter->cv.notify_all();
      }
    }
    if (p) {
      // Must come before the pipeline stops, since the close messages need a running transport.
      closeChannels(cs);
      gst_element_set_state(p, GST_STATE_NULL);
      // w is borrowed from the pipeline, so its handlers are disconnected before the last line
      // drops p.
      for (gulong id : hs) g_signal_handler_disconnect(w, id);
    }
    for (auto& c : cs) c->release();
    if (p) gst_object_unref(p);
  }
};

namespace {

// The flag is set before anything is posted, so when the signal and announce() race, one onOpen is
// queued.
void onChannelOpen(const std::shared_ptr<ChannelCore>& cc) {
  if (cc->openPosted.exchange(true)) return;
  auto pc = cc->pc.lock();
  if (!pc) return;
  pc->post([cc] {
    auto cb = cc->callbacks();
    if (cb.onOpen) cb.onOpen();
  });
}

using ChanWeak = std::weak_ptr<ChannelCore>;
using PeerWeak = std::weak_ptr<PeerCore>;

// Runs when GLib lets go of a handler, and frees the weak pointer allocated for it.
template <class W>
void deleteWeak(gpointer data, GClosure*) {
  delete static_cast<W*>(data);
}

// Null once the channel's core is gone, which makes a late signal do nothing.
std::shared_ptr<ChannelCore> lockChan(gpointer data) {
  return static_cast<ChanWeak*>(data)->lock();
}

}  // namespace

// Builds the core for a channel and connects its signals. With weak_from_this() the core must
// already be owned by a shared_ptr.
std::shared_ptr<ChannelCore> PeerCore::wrap(GstWebRTCDataChannel* ch, ChannelCallbacks cbs) {
  auto cc = std::make_shared<ChannelCore>();
  cc->pc = weak_from_this();
  cc->cb = std::move(cbs);
  gchar* label = nullptr;
  g_object_get(ch, "label", &label, nullptr);
  cc->label = takeText(label);
  // Takes a reference of its own, so the caller's stays the caller's: createDataChannel() drops
  // its one afterwards, and announce() merely borrows ch from the signal.
  cc->ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));

  auto connect = [&](const char* sig, GCallback fn) {
    // The handler data is a weak pointer because a strong one would form a ring: the core owns the
    // channel, the channel its handlers, and the handlers the core.
    cc->handlers.push_back(g_signal_connect_data(ch, sig, fn, new ChanWeak(cc),
                                                 deleteWeak<ChanWeak>, GConnectFlags(0)));
  };
  connect("on-open", asCallback(+[](GstWebRTCDataChannel*, gpointer data) {
            if (auto cc = lockChan(data)) onChannelOpen(cc);
          }));
  connect("on-close", asCallback(+[](GstWebRTCDataChannel*, gpointer data) {
            auto cc = lockChan(data);
            auto pc = cc ? cc->pc.lock() : nullptr;
            if (!pc) return;
            pc->post([cc] {
              auto cb = cc->callbacks();
              if (cb.onClose) cb.onClose();
            });
          }));
  connect("on-message-string", asCallback(+[](GstWebRTCDataChannel*, gchar* str, gpointer data) {
            auto cc = lockChan(data);
            auto pc = cc ? cc->pc.lock() : nullptr;
            if (!pc) return;
            // Copied here because the string belongs to the signal emission and the callback runs
            // later on another thread.
            std::string text = str ? str : "";
            // Read before the text is moved into the lambda. The size counts toward the event
            // loop's bound on queued payload.
            std::size_t n = text.size();
            pc->post(
                [cc, text = std::move(text)]() mutable {
                  auto cb = cc->callbacks();
                  if (cb.onText) cb.onText(std::move(text));
                },
                n);
          }));
  connect("on-message-data", asCallback(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
            auto cc = lockChan(data);
            auto pc = cc ? cc->pc.lock() : nullptr;
            if (!pc) return;
            // Stays empty when the stack passes no bytes or zero bytes; the empty message is still
            // delivered.
            Bytes msg;
            if (bytes) {
              gsize n = 0;
              auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
              if (p && n) msg.assign(p, p + n);
            }
            std::size_t n = msg.size();
            pc->post(
                [cc, msg = std::move(msg)]() mutable {
                  auto cb = cc->callbacks();
                  if (cb.onBinary) cb.onBinary(std::move(msg));
                },
                n);
          }));
  return cc;
}

// Runs on the stack's thread for a channel the remote side opened. It starts without callbacks;
// the user sets them from onDataChannel.
void PeerCore::announce(GstWebRTCDataChannel* ch) {
  std::shared_ptr<ChannelCore> cc = wrap(ch, {});
  auto dc = std::make_shared<DataChannel>(cc);
  {
    std::lock_guard<std::mutex> l(mu);
    // Tested under mu, after shutdown() has set the flag and before or after it swaps chans.
    // Either the channel gets into the list and shutdown() releases it, or the flag is seen here
    // and it is released now.
    if (isClosed.load()) {
      cc->release();
      return;
    }
    chans.push_back(cc);
    announced.push_back(dc);
  }
  // Queued ahead of the open event that the check below may post, so in that case onDataChannel
  // runs before onOpen.
  post([self = shared_from_this(), dc] {
    if (self->cb.onDataChannel) self->cb.onDataChannel(dc);
  });
  // It may have opened before we connected to its signals.
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) onChannelOpen(cc);
}

// ---- DataChannel ----

const std::string& DataChannel::label() const { return core_->label; }

bool DataChannel::isOpen() const {
  GObjRef r = core_->ref();
  if (!r) return false;
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(r.p, "ready-state", &st, nullptr);
  return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Result<void> DataChannel::sendText(std::string_view text) {
  GObjRef r = core_->ref();
  if (!r) return Error{"数据通道已关闭"};
  std::string s(text);  // the stack wants a terminated string
  GError* err = nullptr;
  // Success means that the stack accepted the message, not that the peer has received it.
  if (!gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(r.p), s.c_str(), &err)) {
    Error e{err && err->message ? err->message : "send failed"};
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

Result<void> DataChannel::sendBinary(ByteView data) { return sendBinaryParts(data, {}); }

Result<void> DataChannel::sendBinaryParts(ByteView head, ByteView body) {
  GObjRef r = core_->ref();
  if (!r) return Error{"数据通道已关闭"};
  std::size_t n = head.size() + body.size();
  // g_malloc(0) returns null, so an empty message still gets one byte of storage while its length
  // stays 0. With a head of 8 bytes and a body of 1000, n is 1008 and the body starts at offset 8.
  auto* buf = static_cast<std::uint8_t*>(g_malloc(n ? n : 1));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(buf, head.data(), head.size());
  if (!body.empty()) std::memcpy(buf + head.size(), body.data(), body.size());
  GBytes* b = g_bytes_new_take(buf, n);  // the stack holds the only reference once sent
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(GST_WEBRTC_DATA_CHANNEL(r.p), b, &err);
  g_bytes_unref(b);
  if (!ok) {
    Error e{err && err->message ? err->message : "send failed"};
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

// Answers 0 for a released channel as well as for a drained one; isOpen() tells them apart.
std::uint64_t DataChannel::bufferedAmount() const {
  GObjRef r = core_->ref();
  if (!r) return 0;
  // g_object_get writes through an untyped pointer, so the variable must have the property's exact
  // 64-bit width.
  guint64 n = 0;
  g_object_get(r.p, "buffered-amount", &n, nullptr);
  return n;
}

// Asks for the close and returns; onClose follows through the signal. The core keeps its reference
// until the connection shuts down.
void DataChannel::close() {
  GObjRef r = core_->ref();
  if (r) gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(r.p));
}

// Each queued event looks up the callbacks when it runs, so a new set also applies to events
// already waiting.
void DataChannel::setCallbacks(ChannelCallbacks cb) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->cb = std::move(cb);
}

// ---- PeerConnection ----

namespace {

std::shared_ptr<PeerCore> lockPeer(gpointer data) { return static_cast<PeerWeak*>(data)->lock(); }

// Called before the pipeline starts, so the agent has its addresses and options before it gathers
// candidates. If the agent can't be reached, the defaults stay in force.
void setupAgent(GstElement* wb) {
  GstObject* ice = nullptr;
  g_object_get(wb, "ice-agent", &ice, nullptr);
  if (!ice) return;
  NiceAgent* agent = nullptr;
  // Asking for a property the class lacks would log a GLib warning and yield nothing, hence the
  // lookup first.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // No multicast discovery on every interface.
    g_object_set(agent, "upnp", FALSE, nullptr);
    // Consent checks notice a peer that vanished without closing.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    // Adding any address replaces automatic discovery, so list the real
    // interfaces too; loopback lets a host and viewer on one machine meet.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    // The list leaves loopback out, because of the FALSE above, so it is added separately below.
    // An address that doesn't parse is skipped.
    for (GList* i = ips; i; i = i->next) {
      NiceAddress a;
      nice_address_init(&a);
      if (nice_address_set_from_string(&a, static_cast<const char*>(i->data)))
        nice_agent_add_local_address(agent, &a);
    }
    g_list_free_full(ips, g_free);
    NiceAddress lo;
    nice_address_init(&lo);
    if (nice_address_set_from_string(&lo, "127.0.0.1")) nice_agent_add_local_address(agent, &lo);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

std::string stunURL(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  std::string s = list.front();
  if (s.rfind("stun://", 0) == 0) return s;
  if (s.rfind("stun:", 0) == 0) return "stun://" + s.substr(5);
  return "stun://" + s;
}

std::string sdpText(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  return takeText(gst_sdp_message_as_text(d->sdp));
}

}  // namespace

Result<std::unique_ptr<PeerConnection>> PeerConnection::create(const PeerConfig& cfg,
                                                                PeerCallbacks cb) {
  if (!cfg.events) return Error{"rtc: 没有事件线程"};
  initOnce();
  auto core = std::make_shared<PeerCore>();
  core->events = cfg.events;
  core->cb = std::move(cb);
  // Zero or a negative time-out falls back to ten seconds.
  core->timeoutMs = cfg.timeoutMs > 0 ? cfg.timeoutMs : 10000;
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* wb = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !wb) {
    if (wb) gst_object_unref(wb);
    if (pipe) gst_object_unref(pipe);
    // The core owns no pipeline yet; marked closed, its destructor has nothing to tear down.
    core->isClosed = true;
    return Error{"webrtcbin 不可用"};
  }
  // The bin takes over the element's reference. From here the pipeline alone is unreffed, and wb
  // is valid as long as it lives.
  gst_bin_add(GST_BIN(pipe), wb);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
  // Nothing reads this bus, so messages are dropped as they are posted instead of piling up in its
  // queue.
  gst_bus_set_sync_handler(
      bus, [](GstBus*, GstMessage*, gpointer) { return GST_BUS_DROP; }, nullptr, nullptr);
  gst_object_unref(bus);
  std::string stun = stunURL(cfg.stunServers);
  if (!stun.empty()) g_object_set(wb, "stun-server", stun.c_str(), nullptr);
  for (const auto& t : cfg.turnServers) {
    auto uri = omb::turnURI(t);
    gboolean added = FALSE;
    // A server for which no URI could be built is skipped, and the connection goes on without it.
    if (!uri.empty()) g_signal_emit_by_name(wb, "add-turn-server", uri.c_str(), &added);
  }
  if (cfg.relayOnly) g_object_set(wb, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  setupAgent(wb);
  // From here the core owns the pipeline, and shutdown() releases it.
  core->pipe = pipe;
  core->wb = wb;

  auto connect = [&](const char* sig, GCallback fn) {
    // Weak for the same reason as in wrap(): the core owns the pipeline, which owns the element
    // and its handlers, so a strong pointer would keep the destructor from ever running.
    core->handlers.push_back(g_signal_connect_data(wb, sig, fn, new PeerWeak(core),
                                                   deleteWeak<PeerWeak>, GConnectFlags(0)));
  };
  connect("on-ice-candidate", asCallback(+[](GstElement*, guint mline, gchar* cand, gpointer data) {
            auto pc = lockPeer(data);
            if (!pc || !cand || !*cand) return;  // end of gathering carries none
            IceCandidate c{cand, std::nullopt, std::uint16_t(mline), std::nullopt};
            pc->post([pc, c] {
              if (pc->cb.onLocalCandidate) pc->cb.onLocalCandidate(c);
            });
          }));
  connect("notify::ice-gathering-state", asCallback(+[](GstElement* w, GParamSpec*, gpointer data) {
            auto pc = lockPeer(data);
            if (!pc) return;
            GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
            g_object_get(w, "ice-gathering-state", &st, nullptr);
            auto s = GatheringState(int(st));
            pc->post([pc, s] {
              if (pc->cb.onGatheringState) pc->cb.onGatheringState(s);
            });
          }));
  connect("notify::ice-connection-state", asCallback(+[](GstElement* w, GParamSpec*, gpointer data) {
            auto pc = lockPeer(data);
            if (!pc) return;
            GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
            g_object_get(w, "ice-connection-state", &st, nullptr);
            // Stored at once, while the callback waits in the queue, so iceState() can be ahead of
            // the last onIceState the user has seen.
            pc->iceState = int(st);
            auto s = IceState(int(st));
            pc->post([pc, s] {
              if (pc->cb.onIceState) pc->cb.onIceState(s);
            });
          }));
  connect("notify::connection-state", asCallback(+[](GstElement* w, GParamSpec*, gpointer data) {
            auto pc = lockPeer(data);
            if (!pc) return;
            GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(w, "connection-state", &st, nullptr);
            pc->peerState = int(st);
            auto s = PeerState(int(st));
            pc->post([pc, s] {
              if (pc->cb.onState) pc->cb.onState(s);
            });
          }));
  connect("on-data-channel", asCallback(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
            // Called directly and not posted, so the channel's own signals are connected before
            // this handler returns to the stack.
            if (auto pc = lockPeer(data)) pc->announce(ch);
          }));

  // Started after the handlers are connected, so no early signal is missed.
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->shutdown();
    return Error{"webrtcbin 无法启动"};
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<PeerConnection>(new PeerConnection(core));
}

// Queued callbacks may keep the core alive beyond this handle; closing it here makes them do
// nothing.
PeerConnection::~PeerConnection() { close(); }

void PeerConnection::close() { core_->shutdown(); }

// On the event thread the wait is skipped: the running callback already holds callbackMu there,
// and locking it again would deadlock.
void PeerConnection::closeAndWait() {
  core_->shutdown();
  // A callback that began before the close finishes; later ones see it closed.
  if (!core_->events->onLoopThread()) std::lock_guard<std::mutex> wait(core_->callbackMu);
}

bool PeerConnection::closed() const { return core_->isClosed.load(); }

// The stored value is the last one the stack reported, so a local close has to override it.
PeerState PeerConnection::state() const {
  return closed() ? PeerState::Closed : PeerState(core_->peerState.load());
}

IceState PeerConnection::iceState() const {
  return closed() ? IceState::Closed : IceState(core_->iceState.load());
}

// Two operations in a row, each with its own time-out, so this can block for up to twice
// timeoutMs.
Result<std::string> PeerConnection::createOffer() {
  // Filled by the first call's reply with a copy owned here, used by the second call and freed
  // after it whatever the outcome.
  GstWebRTCSessionDescription* desc = nullptr;
  std::string err = core_->call(
      [](GstElement* w, GstPromise* p) { g_signal_emit_by_name(w, "create-offer", nullptr, p); },
      [&](const GstStructure* r) -> std::string {
        if (!r || !gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                     nullptr) || !desc)
          return "CreateOffer: 无结果";
        return {};
      },
      "CreateOffer");
  if (!err.empty()) return Error{err};
  // Taken before the description is applied. Candidates gathered later come through
  // onLocalCandidate or show up in localDescription().
  std::string text = sdpText(desc);
  err = core_->call(
      [desc](GstElement* w, GstPromise* p) {
        g_signal_emit_by_name(w, "set-local-description", desc, p);
      },
      [](const GstStructure*) { return std::string(); }, "SetLocalDescription");
  gst_webrtc_session_description_free(desc);
  if (!err.empty()) return Error{err};
  return text;
}

Result<std::string> PeerConnection::createAnswer() {
  std::string text;
  std::string err = core_->call(
      [](GstElement* w, GstPromise* p) { g_signal_emit_by_name(w, "create-answer", nullptr, p); },
      [&](const GstStructure* r) -> std::string {
        GstWebRTCSessionDescription* desc = nullptr;
        if (!r || !gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                     nullptr) || !desc)
          return "CreateAnswer: 无结果";
        // The answer is turned into text inside the reply handler, so the description needn't
        // outlive it.
        text = sdpText(desc);
        gst_webrtc_session_description_free(desc);
        return {};
      },
      "CreateAnswer");
  if (!err.empty()) return Error{err};
  return text;
}

namespace {

// Serves both directions, since the two signals take the same arguments; `signal` picks one and
// `what` prefixes the error text.
Result<void> setDescription(PeerCore& core, const char* signal, SdpType type, std::string_view sdp,
                     const char* what) {
  if (sdp.empty() || badNul(sdp)) return Error{std::string(what) + ": SDP 无法解析"};
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    return Error{std::string(what) + ": SDP 无法解析"};
  }
  // Text can parse and still have no media section; it is refused here, before the element sees
  // it.
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return Error{std::string(what) + ": SDP 没有媒体段"};
  }
  // The description takes over msg, so from here freeing desc frees both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  std::string err = core.call(
      [&](GstElement* w, GstPromise* p) { g_signal_emit_by_name(w, signal, desc, p); },
      [](const GstStructure*) { return std::string(); }, what);
  gst_webrtc_session_description_free(desc);
  if (!err.empty()) return Error{err};
  return {};
}

}  // namespace

Result<void> PeerConnection::setLocalDescription(SdpType type, std::string_view sdp) {
  return setDescription(*core_, "set-local-description", type, sdp, "SetLocalDescription");
}

Result<void> PeerConnection::setRemoteDescription(SdpType type, std::string_view sdp) {
  return setDescription(*core_, "set-remote-description", type, sdp, "SetRemoteDescription");
}

std::string PeerConnection::localDescription() const {
  GObjRef w = core_->webrtc();
  if (!w) return {};
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(w.p, "local-description", &d, nullptr);
  std::string s = sdpText(d);
  if (d) gst_webrtc_session_description_free(d);
  return s;
}

// The property read returns a copy, which has to be freed even though just its presence matters.
bool PeerConnection::hasRemoteDescription() const {
  GObjRef w = core_->webrtc();
  if (!w) return false;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(w.p, "remote-description", &d, nullptr);
  if (!d) return false;
  gst_webrtc_session_description_free(d);
  return true;
}

Result<void> PeerConnection::addRemoteCandidate(const IceCandidate& c) {
  std::string_view text = c.candidate;
  if (text.empty()) return {};
  // Accepts the line as it stands in an SDP: "a=candidate:1 ..." becomes "candidate:1 ...".
  if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
  if (text.rfind("candidate:", 0) != 0) return Error{"候选格式错误"};
  // The limit applies after the prefix is cut, so a text of 1026 characters that starts with "a="
  // still passes.
  if (badText(text) || text.size() > 1024) return Error{"候选格式错误"};
  GObjRef w = core_->webrtc();
  if (!w) return Error{"连接已关闭"};
  std::string s(text);
  // Without an index the candidate goes to the first media section. The signal gives no result, so
  // success means that the candidate was handed over, not that it is usable.
  g_signal_emit_by_name(w.p, "add-ice-candidate", guint(c.sdpMLineIndex.value_or(0)), s.c_str());
  return {};
}

Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(const std::string& label,
                                                                       DataChannelInit init,
                                                                       ChannelCallbacks cb) {
  GObjRef w = core_->webrtc();
  if (!w) return Error{"连接已关闭"};
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                         nullptr);
  // A negative value leaves the limit out, which means reliable. Zero is set and means that a lost
  // message isn't sent again.
  if (init.maxRetransmits >= 0)
    gst_structure_set(opts, "max-retransmits", G_TYPE_INT, init.maxRetransmits, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(w.p, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) return Error{"CreateDataChannel 失败"};
  // The callbacks go in before the handlers are connected, so the first event already finds them.
  auto cc = core_->wrap(ch, std::move(cb));
  g_object_unref(ch);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    // The same race with shutdown() as in announce(): the channel is either listed in time to be
    // released there or released here.
    if (core_->isClosed.load()) {
      cc->release();
      return Error{"连接已关闭"};
    }
    core_->chans.push_back(cc);
  }
  // Not added to announced, so channel() doesn't find channels created on this side.
  return std::make_shared<DataChannel>(cc);
}

// With duplicate labels the earliest arrival wins. After a close the list is empty and the answer
// is null.
std::shared_ptr<DataChannel> PeerConnection::channel(std::string_view label) const {
  std::lock_guard<std::mutex> l(core_->mu);
  for (auto& dc : core_->announced)
    if (dc->label() == label) return dc;
  return nullptr;
}

}  // namespace omb::rtc
