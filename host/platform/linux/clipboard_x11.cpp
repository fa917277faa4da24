// The CLIPBOARD selection through xcb. One connection serves what we offer:
// a thread answers other programs' requests, in INCR steps for large data,
// and counts changes of owner through XFixes. A second connection reads
// other owners' contents, one read at a time, each step bounded by a
// deadline so a stalled owner never hangs the caller.
#include "host/platform/linux/clipboard_x11.h"

#include <poll.h>
#include <spng.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "host/clip/clip_blocks.h"

namespace omb::host::linux_impl {
namespace {

using Ms = std::chrono::milliseconds;
// Limit for one wait, not for a whole read: an INCR transfer gets a fresh second for each chunk.
constexpr Ms kStepWait{1000};
// Both the largest answer sent in one piece and the size of an INCR step.
constexpr std::size_t kIncrChunk = 256 * 1024;
// 64 MiB, applied to a single property and to the sum of the INCR chunks.
constexpr std::size_t kMaxRead = 64u << 20;
// Counts accepted paths; lines that pathsFromUris skips do not use it up.
constexpr std::size_t kMaxFiles = 1000;
constexpr std::size_t kMaxOutgoing = 16;

// The 0 asks the server to create the atom if it does not exist yet. XCB_NONE comes back only when
// the request got no reply.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

// An input-only window is never drawn, yet it can own a selection, hold properties and receive the
// events chosen here.
xcb_window_t hiddenWindow(xcb_connection_t* c, std::uint32_t events) {
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    s->root_visual, XCB_CW_EVENT_MASK, &events);
  return w;
}

// Built once per connection. The property named by `prop` is where converted data is delivered on
// the reading window.
struct Atoms {
  xcb_atom_t clipboard, targets, incr, utf8, textPlain, string, text, png, bmp, uris, gnome, atom, prop;
  explicit Atoms(xcb_connection_t* c)
      : clipboard(intern(c, "CLIPBOARD")), targets(intern(c, "TARGETS")), incr(intern(c, "INCR")),
        utf8(intern(c, "UTF8_STRING")), textPlain(intern(c, "text/plain;charset=utf-8")),
        string(XCB_ATOM_STRING), text(intern(c, "TEXT")), png(intern(c, "image/png")),
        bmp(intern(c, "image/bmp")), uris(intern(c, "text/uri-list")),
        gnome(intern(c, "x-special/gnome-copied-files")), atom(XCB_ATOM_ATOM), prop(intern(c, "OMB_CLIP")) {}
};

// The slash counts as unreserved so that fileUri leaves path separators as they are.
bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

std::string fileUri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (isUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Latin-1 codes equal the first 256 code points, so two bytes suffice above 0x7F: 0xE9 gives
// 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Works on a copy because red and blue must be swapped for PNG's RGBA order. An empty result means
// that encoding failed.
Bytes encodePng(const ClipPicture& pic) {
  Bytes rgba = pic.bgra;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return {};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = std::uint32_t(pic.width);
  ihdr.height = std::uint32_t(pic.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return {};
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return {};
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  // The encoder hands over its buffer to the caller, so it is released here after copying; the
  // context's deleter does not cover it.
  std::free(buf);
  return out;
}

// What we put on the clipboard: the bytes of each target.
using Offer = std::map<xcb_atom_t, Bytes>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A large answer handed over in INCR steps.
struct Outgoing {
  // Requestor and property together identify a transfer when nextChunk looks for it.
  xcb_window_t requestor;
  xcb_atom_t property, target;
  std::shared_ptr<const Bytes> data;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty chunk is out
};

// Two kinds of threads meet here: callers run the read and write methods, while serveLoop answers
// requests on c_. mu_ guards what we offer, and readMu_ lets one reader at a time use rc_, because
// all reads share one window and one property. While we own the selection, reads are answered from
// offer_ without asking the server.
class X11Clipboard final : public Clipboard {
 public:
  // Takes over both connections; the destructor disconnects them.
  X11Clipboard(xcb_connection_t* serve, xcb_connection_t* read) : c_(serve), rc_(read), a_(serve), ra_(read) {
    win_ = hiddenWindow(c_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    rwin_ = hiddenWindow(rc_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_prefetch_extension_data(c_, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (ext && ext->present) {
      // XFixes expects the client to announce its version before any other request; the reply
      // itself is not needed.
      std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
      xfixesEvent_ = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
      xcb_xfixes_select_selection_input(c_, win_, a_.clipboard,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    xcb_flush(c_);
    xcb_flush(rc_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since the thread uses the window, the atoms, the event number and wake_ from
    // its first round.
    thread_ = std::thread([this] { serveLoop(); });
  }

  ~X11Clipboard() override {
    // The flag is set before the wakeup, so the woken loop sees it. Descriptor and connections may
    // go only after the join, as the thread uses them until then.
    stop_ = true;
    std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
    thread_.join();
    ::close(wake_);
    xcb_disconnect(c_);
    xcb_disconnect(rc_);
  }

  // Starts at 1 and grows with each successful own() and each reported change to another owner;
  // callers compare values to notice a change.
  std::uint32_t sequence() override { return seq_.load(); }

  std::string readText() override {
    // The shared pointer keeps this offer alive even if another thread replaces it during the
    // copy. An offer without text, such as a picture, reads as empty.
    if (auto own = ownOffer()) {
      auto it = own->find(a_.utf8);
      return it == own->end() ? std::string{} : std::string(it->second.begin(), it->second.end());
    }
    std::lock_guard lk(readMu_);
    auto list = offeredTargets();
    // UTF-8 is tried first because STRING can carry only Latin-1, which would lose other
    // characters.
    if (auto s = offers(list, ra_.utf8) ? convert(ra_.utf8) : std::nullopt) return *s;
    if (auto s = offers(list, ra_.string) ? convert(ra_.string) : std::nullopt) return latin1ToUtf8(*s);
    return {};
  }

  std::vector<std::string> readFiles() override {
    if (auto own = ownOffer()) {
      auto it = own->find(a_.uris);
      return it == own->end() ? std::vector<std::string>{} : pathsFromUris(std::string(it->second.begin(), it->second.end()));
    }
    std::lock_guard lk(readMu_);
    auto list = offeredTargets();
    // The first line of the GNOME format is an action word, not a URI, so pathsFromUris drops it.
    // The first target that converts decides the result, even if it yields no paths.
    for (xcb_atom_t t : {ra_.gnome, ra_.uris})
      if (auto s = offers(list, t) ? convert(t) : std::nullopt) return pathsFromUris(*s);
    return {};
  }

  Bytes readPicturePng() override {
    if (auto own = ownOffer()) {
      auto it = own->find(a_.png);
      return it == own->end() ? Bytes{} : it->second;
    }
    std::lock_guard lk(readMu_);
    // Without a target list PNG is still tried, but BMP is requested only when the owner listed
    // it.
    auto list = offeredTargets();
    if (auto s = offers(list, ra_.png) ? convert(ra_.png) : std::nullopt) return bytesOf(*s);
    // Programs that offer only a bitmap: taken as PNG all the same.
    if (auto s = list && offers(list, ra_.bmp) ? convert(ra_.bmp) : std::nullopt)
      if (auto pic = pictureFromBmp(asBytes(*s))) return encodePng(*pic);
    return {};
  }

  Result<void> writeText(const std::string& text) override {
    Offer o;
    o[a_.utf8] = bytesOf(text);
    o[a_.textPlain] = o[a_.utf8];
    o[a_.text] = o[a_.utf8];
    // STRING means Latin-1 to its readers, and the two encodings agree only below 0x80. Other text
    // is therefore not offered under that target.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) o[a_.string] = o[a_.utf8];
    return own(std::move(o), "写入文本");
  }

  Result<void> writePicture(const ClipPicture& pic) override {
    Offer o;
    o[a_.png] = encodePng(pic);
    // Checked before own(), so a failed encoding leaves the current clipboard contents untouched.
    if (o[a_.png].empty()) return Error{"图片编码失败"};
    o[a_.bmp] = bmpFile(pic);
    return own(std::move(o), "写入图片");
  }

  Result<void> writeFiles(const std::vector<std::string>& paths) override {
    if (paths.empty()) return Error{"没有要复制的文件"};
    Offer o;
    o[a_.uris] = bytesOf(uriList(paths));
    o[a_.gnome] = bytesOf(gnomeCopiedFiles(paths));
    std::string plain;
    // The newline goes in front of every path but the first, so the text has no trailing line
    // break.
    for (const auto& p : paths) plain += (plain.empty() ? "" : "\n") + p;
    o[a_.utf8] = bytesOf(plain);
    return own(std::move(o), "写入文件列表");
  }

 private:
  // Takes the selection with `o`; our own change counts as one.
  Result<void> own(Offer o, const char* what) {
    {
      // The offer is stored before the selection is requested, because the serving thread may get
      // a request as soon as the server names us owner.
      std::lock_guard lk(mu_);
      offer_ = std::make_shared<const Offer>(std::move(o));
      owned_ = true;
      ++takes_;
    }
    xcb_set_selection_owner(c_, win_, a_.clipboard, XCB_CURRENT_TIME);
    // Setting the owner has no reply of its own, so asking for the owner is how success is found
    // out.
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a_.clipboard), nullptr);
    bool ok = r && r->owner == win_;
    std::free(r);
    if (!ok) {
      std::lock_guard lk(mu_);
      owned_ = false;
      logFail(what, "剪贴板正被其他程序占用");
      return Error{"剪贴板正被其他程序占用"};
    }
    // handle() ignores owner notices that name our window, so our own change is counted here and
    // only here.
    seq_++;
    return {};
  }

  // Serving thread: the selection has gone to someone else unless the
  // server names us as its owner now, or we took it again meanwhile. True
  // when it was lost.
  bool lost() {
    // Remembered before the round trip, which runs without mu_. If own() runs meanwhile, the count
    // differs and the server's answer is too old to use.
    std::uint64_t taken;
    {
      std::lock_guard lk(mu_);
      taken = takes_;
    }
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a_.clipboard), nullptr);
    bool ours = r && r->owner == win_;
    std::free(r);
    std::lock_guard lk(mu_);
    // Clearing owned_ after a newer take would make us refuse requests for data we have just
    // offered.
    if (ours || takes_ != taken) return false;
    owned_ = false;
    return true;
  }

  std::shared_ptr<const Offer> ownOffer() {
    std::lock_guard lk(mu_);
    // A null result means we are not the owner, which sends readers to the server and makes
    // answer() refuse.
    return owned_ ? offer_ : nullptr;
  }

  void logFail(const char* what, const std::string& err) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(logMu_);
    // One limit shared by all messages: at most one line per two seconds. Suppressed messages do
    // not move loggedAt_, so a steady failure still shows up regularly.
    if (loggedAt_ && now - *loggedAt_ < std::chrono::seconds(2)) return;
    loggedAt_ = now;
    logf("剪贴板 {} 失败: {}", what, err);
  }

  // ---- serving

  void serveLoop() {
    int fd = xcb_get_file_descriptor(c_);
    while (!stop_) {
      // Drains the queue before sleeping, since poll sees only the socket and not events xcb has
      // already read.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        std::free(ev);
      }
      // The handlers only queue their requests; without this flush a requestor could wait until
      // the next one.
      xcb_flush(c_);
      if (xcb_connection_has_error(c_)) return;
      // The wait ends after a second at the latest. A reply awaited in own() can pull events into
      // xcb's queue, and poll would not wake for those.
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 1000);
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    std::uint8_t type = ev->response_type & 0x7f;
    // Both events may be older than our latest take of the selection (a
    // previous owner's exit reported after we took it again).
    if (xfixesEvent_ && type == xfixesEvent_) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // lost() stays true while another program is the owner, so a change from one foreign owner
      // to the next is counted too.
      if (e->owner != win_ && lost()) seq_++;
    } else if (type == XCB_SELECTION_CLEAR) {
      // The result is ignored because the XFixes notice for the same change does the counting;
      // using both would count it twice.
      lost();
    } else if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // A deletion means the requestor has taken the previous step. Our own writes show up as new
      // values and must not trigger another chunk.
      if (e->state == XCB_PROPERTY_DELETE) nextChunk(e->window, e->atom);
    }
  }

  void answer(const xcb_selection_request_event_t& req) {
    // Old clients may leave the property empty; by the selection convention the target's name then
    // serves as the property.
    xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
    auto offer = ownOffer();
    bool ok = false;
    if (offer && req.selection == a_.clipboard) {
      if (req.target == a_.targets) {
        // TARGETS lists itself along with the kinds in the offer, so a requestor learns what it
        // may ask for.
        std::vector<xcb_atom_t> list{a_.targets};
        for (auto& [t, _] : *offer) list.push_back(t);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, a_.atom, 32,
                            std::uint32_t(list.size()), list.data());
        ok = true;
      } else if (auto it = offer->find(req.target); it != offer->end()) {
        const Bytes& data = it->second;
        if (data.size() <= kIncrChunk) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, req.target, 8,
                              std::uint32_t(data.size()), data.data());
        } else {
          // The requestor reads and deletes each step; its deletes drive the next.
          std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Selected before the INCR marker is written, otherwise the deletion that starts the
          // transfer could be missed. Event masks are kept per client, so the requestor's own
          // selection stays as it is.
          xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
          // The marker carries the total size as a hint for the requestor; the data follows in
          // later steps.
          std::uint32_t size = std::uint32_t(data.size());
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, prop, a_.incr, 32, 1, &size);
          // A requestor that went away never deletes again: keep only the newest.
          if (outgoing_.size() >= kMaxOutgoing) outgoing_.erase(outgoing_.begin());
          // This pointer refers to one target's bytes but shares ownership of the whole offer, so
          // a transfer can finish after own() has replaced offer_.
          outgoing_.push_back(Outgoing{req.requestor, prop, req.target,
                                       std::shared_ptr<const Bytes>(offer, &it->second)});
        }
        ok = true;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    // XCB_NONE tells the requestor that it was refused. The notice is sent in either case, and
    // after the property is written, because the requestor reads it on arrival.
    n.property = ok ? prop : XCB_NONE;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void nextChunk(xcb_window_t w, xcb_atom_t prop) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      // Deletions of unrelated properties match no entry and are ignored.
      if (it->requestor != w || it->property != prop) continue;
      if (it->finished) {
        outgoing_.erase(it);
        return;
      }
      // For 600000 bytes the steps are 262144, 262144 and 75712. The next deletion gives n = 0,
      // and that empty property tells the requestor the data is complete.
      std::size_t n = std::min(kIncrChunk, it->data->size() - it->sent);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, it->target, 8, std::uint32_t(n),
                          it->data->data() + it->sent);
      it->sent += n;
      if (n == 0) {
        it->finished = true;
        outgoing_.erase(it);
      }
      return;
    }
  }

  // ---- reading another owner's data (under readMu_)

  // Waits for an event on the reading connection that `want` accepts.
  xcb_generic_event_t* waitFor(const std::function<bool(xcb_generic_event_t*)>& want) {
    // Fixed once per call, so a stream of unwanted events cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + kStepWait;
    int fd = xcb_get_file_descriptor(rc_);
    while (true) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(rc_)) {
        // Ownership passes to the caller, which must free the event; rejected ones are freed here.
        if (want(ev)) return ev;
        std::free(ev);
      }
      if (xcb_connection_has_error(rc_)) return nullptr;
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, int(left));
    }
  }

  // The targets the owner lists; none when it does not answer TARGETS. Some
  // owners answer any target with their one kind of data, so a kind is only
  // asked for when it is listed.
  std::optional<std::vector<xcb_atom_t>> offeredTargets() {
    auto s = convert(ra_.targets);
    if (!s) return std::nullopt;
    // Atoms are 4 bytes each, so a 12-byte answer gives three entries; a remainder of fewer than 4
    // bytes is dropped.
    std::vector<xcb_atom_t> list(s->size() / sizeof(xcb_atom_t));
    std::memcpy(list.data(), s->data(), list.size() * sizeof(xcb_atom_t));
    return list;
  }
  static bool offers(const std::optional<std::vector<xcb_atom_t>>& list, xcb_atom_t t) {
    // A missing list counts as a yes, so owners that do not answer TARGETS are still asked for
    // data.
    return !list || std::find(list->begin(), list->end(), t) != list->end();
  }

  // The owner's data in `target`; none when it has none or did not answer.
  std::optional<std::string> convert(xcb_atom_t target) {
    // Removes what an earlier, abandoned read may have left, so it cannot be taken for this
    // answer.
    xcb_delete_property(rc_, rwin_, ra_.prop);
    xcb_convert_selection(rc_, rwin_, ra_.clipboard, target, ra_.prop, XCB_CURRENT_TIME);
    xcb_flush(rc_);
    // Other events are discarded while waiting, including the new-value notice for a property
    // stored before this notification. The INCR loop below therefore does not mistake the marker
    // for its first chunk.
    auto* ev = waitFor([](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; });
    if (!ev) {
      logFail("读取", "剪贴板的持有者没有回应");
      return std::nullopt;
    }
    // The owner answers with no property when it cannot supply the target; that is a normal
    // outcome and is not logged.
    bool none = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property == XCB_NONE;
    std::free(ev);
    if (none) return std::nullopt;
    xcb_atom_t type = XCB_NONE;
    std::string data;
    // Reading also deletes the property. If it holds an INCR marker, that deletion asks the owner
    // for the first chunk.
    if (!takeProperty(type, data)) return std::nullopt;
    if (type != ra_.incr) return data;
    // What was read is the marker's size value and not clipboard data.
    data.clear();
    while (true) {
      auto* pe = waitFor([this](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        // Our own deletions raise notices on the same property, so only new values count as
        // chunks.
        return p->window == rwin_ && p->atom == ra_.prop && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!pe) {
        logFail("读取", "剪贴板的分段传输中断");
        return std::nullopt;
      }
      std::free(pe);
      std::string part;
      if (!takeProperty(type, part)) return std::nullopt;
      // An empty chunk is the owner's end mark, and only then is the collected data returned.
      if (part.empty()) return data;
      // Tested before appending, so the result cannot grow beyond the limit; exactly 64 MiB is
      // still accepted.
      if (data.size() + part.size() > kMaxRead) {
        logFail("读取", "剪贴板内容过大");
        return std::nullopt;
      }
      data += part;
    }
  }

  // Reads and deletes our property; false when it is missing or too large.
  bool takeProperty(xcb_atom_t& type, std::string& out) {
    // The length is given in 32-bit units, hence the division by 4. The 1 asks for deletion, which
    // the server performs only when nothing is left over.
    auto* r = xcb_get_property_reply(
        rc_, xcb_get_property(rc_, 1, rwin_, ra_.prop, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxRead / 4), nullptr);
    if (!r) return false;
    type = r->type;
    // Remaining bytes mean the property exceeds kMaxRead; a truncated value is not passed on.
    bool ok = r->bytes_after == 0;
    if (ok) {
      auto len = std::size_t(xcb_get_property_value_length(r));
      auto* p = static_cast<const char*>(xcb_get_property_value(r));
      out.assign(p, len);
    }
    std::free(r);
    xcb_flush(rc_);
    return ok;
  }

  // c_ is used by the serving thread and by own(); after construction rc_ is used only under
  // readMu_.
  xcb_connection_t* c_;
  xcb_connection_t* rc_;
  Atoms a_, ra_;
  xcb_window_t win_ = 0, rwin_ = 0;
  // 0 means the server has no XFixes, and handle() then skips that branch.
  std::uint8_t xfixesEvent_ = 0;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> seq_{1};
  std::thread thread_;

  std::mutex mu_;  // offer_, owned_, takes_
  // The content is const and replaced as a whole, so a pointer fetched under mu_ can be read after
  // unlocking.
  std::shared_ptr<const Offer> offer_;
  bool owned_ = false;
  std::uint64_t takes_ = 0;  // own() calls so far
  std::vector<Outgoing> outgoing_;  // serving thread only

  std::mutex readMu_;
  std::mutex logMu_;
  // Time of the last line written, guarded by logMu_; empty until the first one.
  std::optional<std::chrono::steady_clock::time_point> loggedAt_;
};

xcb_connection_t* connectDisplay(std::string* error) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (c && !xcb_connection_has_error(c)) return c;
  // A failed xcb_connect still returns an object that must be released.
  if (c) xcb_disconnect(c);
  if (error) *error = "无法连接显示";
  return nullptr;
}

}  // namespace

// Each URI ends in CRLF, the last one included, as text/uri-list prescribes.
std::string uriList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += fileUri(p) + "\r\n";
  return out;
}

// The newline precedes each URI, so the text ends without one.
std::string gnomeCopiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + fileUri(p);
  return out;
}

// Accepts both list formats: lines end in LF or CRLF, and lines that are not local file URIs, such
// as comments or an action word, are skipped.
std::vector<std::string> pathsFromUris(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < kMaxFiles) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("file://")) continue;
    std::string rest = line.substr(7);
    // "file://host/path": only the path counts.
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) continue;
    std::string host = rest.substr(0, slash);
    // A path on another machine means nothing here, so only an empty host or "localhost" passes.
    if (!host.empty() && host != "localhost") continue;
    std::string path;
    bool bad = false;
    for (std::size_t i = slash; i < rest.size(); ++i) {
      // An incomplete or non-hex escape is kept literally: "%20" becomes a space, but "%2" at the
      // end stays "%2".
      if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
        path += char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        i += 2;
      } else {
        path += rest[i];
      }
    }
    // An escaped zero byte would end the path early in system calls and name a different file, so
    // the entry is dropped.
    if (path.find('\0') != std::string::npos) bad = true;
    if (!bad && !path.empty()) out.push_back(path);
  }
  return out;
}

std::optional<ClipPicture> pictureFromBmp(ByteView b) {
  // A BMP file is a 14-byte file header, saying where the rows start, and
  // a DIB.
  if (b.size() < 14 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  // The row offset is a little-endian 32-bit value counted from the start of the file.
  std::size_t rows = std::size_t(b[10]) | std::size_t(b[11]) << 8 | std::size_t(b[12]) << 16 | std::size_t(b[13]) << 24;
  // Keeps the subtraction below from wrapping. An offset of 54 becomes 40, counted from the start
  // of the DIB.
  if (rows < 14) return std::nullopt;
  return clip::pictureFromDib(b.subspan(14), rows - 14);
}

Bytes bmpFile(const ClipPicture& pic) {
  Bytes dib = clip::dibBlock(pic);
  if (dib.empty()) return {};
  Bytes out{'B', 'M'};
  // Appends the lowest byte first, whatever the host's byte order: 54 is written as 36 00 00 00 in
  // hex.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  put32(std::uint32_t(14 + dib.size()));
  put32(0);
  // Rows start at byte 54, after the 14-byte file header and a 40-byte DIB header. This must stay
  // in step with the header that clip::dibBlock writes.
  put32(14 + 40);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::unique_ptr<Clipboard> makeX11Clipboard(std::string* error) {
  // Checked first so that a missing desktop gets its own message instead of a general connection
  // error.
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) {
    if (error) *error = "没有图形桌面（DISPLAY 未设置）";
    return nullptr;
  }
  xcb_connection_t* serve = connectDisplay(error);
  if (!serve) return nullptr;
  xcb_connection_t* read = connectDisplay(error);
  if (!read) {
    // Nothing owns the first connection yet, so it is closed here when the second one fails.
    xcb_disconnect(serve);
    return nullptr;
  }
  return std::make_unique<X11Clipboard>(serve, read);
}

}  // namespace omb::host::linux_impl
