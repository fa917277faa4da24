#pragma once
// The roles the host's modules play for the `Agent`. The agent holds one of
// each (any may be absent: a missing module is a no-op) and calls them from
// its dispatcher tasks: the server read loop and the peer-link callbacks,
// concurrently. Implementations are thread-safe and return quickly unless a
// method says it runs on a task of its own.
//
// Ownership: the modules are created by the program's wiring and handed to
// `Agent::attach` together with their owner, which the agent destroys after
// joining every task it started.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/message.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "common/turn_server.h"

namespace omb::video {
class StreamHost;
}

namespace omb::host {

// Outgoing control messages; the agent picks the carrier by type.
class ControlSender {
 public:
  virtual ~ControlSender() = default;
  virtual void sendJSON(const Json& m) = 0;
};

// host/input: the controller's mouse and keyboard.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void mouse(const Json& m) = 0;  // a "mouse" message
  virtual void key(const Json& m) = 0;    // a "key" message
  // Key-ups for held modifiers, then a clean modifier state.
  virtual void releaseModifiers() = 0;
  // Releases every mouse button the system reports as held.
  virtual void releaseMouseButtons() = 0;
  // Cursor in capture coordinates; (-1, -1) when unknown.
  virtual std::pair<int, int> cursor() = 0;
  // "session.end": let go of the session's input state.
  virtual void sessionEnded() = 0;
  // The statistics tick: a button the system shows held with no viewer
  // press behind it is released. `w`, `h`: the capture size now.
  virtual void healStuckMouseButton(int w, int h) = 0;
};

// What a ready peer link did with a media message.
enum class LinkSend { noLink, sent, refused };

// The active link as the bitrate controller sees it.
struct LinkState {
  bool exists = false, ready = false, congested = false;
  std::uint64_t buffered = 0;  // bytes queued on its media channel
};

// The active link's sound channel ("zpa") as the sound pump sees it.
class SoundChannel {
 public:
  virtual ~SoundChannel() = default;
  virtual bool isOpen() = 0;
  virtual std::uint64_t buffered() = 0;
  virtual Result<void> send(ByteView msg) = 0;
};

// host/p2p: the session's peer links and their channels.
class PeerLinks {
 public:
  virtual ~PeerLinks() = default;
  // "p2p.offer" (called on a task of its own) and "p2p.ice".
  virtual void onSignal(const Json& m) = 0;
  // "session.grant": a fresh lane "0", every other link closed. `turn`: the
  // session's TURN server from the grant, for every link of the session.
  virtual void sessionGranted(std::optional<TurnServer> turn) = 0;
  virtual void closeAll() = 0;
  virtual void noteRTT(std::int64_t ms) = 0;
  // Sends on the active link's control channel (its media channel when it has
  // none); false without a link or when the send failed.
  virtual bool sendText(const std::string& text) = 0;
  // A file-control text on the media channel of a ready link, in order with
  // the chunks after it; false otherwise.
  virtual bool sendFileText(const std::string& text) = 0;
  // Offers a media message to a ready link within the in-flight budget.
  virtual LinkSend sendMedia(ByteView msg, bool key, std::uint64_t budget) = 0;
  // Bytes queued on the active link's media channel (0 without a ready link).
  virtual std::uint64_t buffered() = 0;
  virtual LinkState state() = 0;
  // A bandwidth-probe filler on a ready link; false without one or refused.
  virtual bool sendProbe(ByteView msg) = 0;
  // The media channel of a ready link, for file chunks: a binary message
  // (false when none is open or the send failed), and the budget the file
  // pacer reads (queued bytes and the media in-flight budget).
  virtual bool sendFileBinary(ByteView msg) = 0;
  virtual std::uint64_t mediaBudget() = 0;
  // The active link's sound channel; null without a link or without one.
  virtual std::shared_ptr<SoundChannel> soundChannel() { return nullptr; }
};

// host/files: browsing and transfers.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // "fs.list", "fs.get", "file.list", "file.get" (each on a task of its own),
  // "file.begin", "file.end".
  virtual void onMessage(const std::string& type, const Json& m) = 0;
  // A kind-2 file chunk from the viewer.
  virtual void onChunk(ByteView chunk) = 0;
  virtual void sessionEnded() = 0;
  // Transfers running now, and when the last one ran (Unix ms), so the
  // picture can make room for them.
  virtual bool busy() = 0;
  virtual std::int64_t busyAt() = 0;
};

// host/clip: the clipboard shared with the viewer.
class ClipSink {
 public:
  virtual ~ClipSink() = default;
  // "clip.get", "clip.set", "clip.image", "clip.setfiles", in arrival order
  // (a later "clip.set" must win); each returns within the back end's bound.
  virtual void onMessage(const std::string& type, const Json& m) = 0;
  // One look at the clipboard by the watcher, during a session only.
  virtual void watchTick() = 0;
};

// host/video and host/h264: the picture.
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // The three loops of a stream generation, each on a task of its own until
  // the generation's stop signal fires (`host` answers for that generation).
  virtual void streamLoop(video::StreamHost& host) = 0;
  virtual void statLoop(video::StreamHost& host) = 0;
  virtual void abrLoop(video::StreamHost& host) = 0;
  // "bw.probe", on a task of its own.
  virtual void bandwidthProbe() = 0;
  // A new generation, or the viewer's controls changed.
  virtual void resetBitrate() = 0;
  // "prio": the viewer's window gained (true) or lost focus.
  virtual void focus(bool on) = 0;
  virtual void restoreForFocus() = 0;
  // Viewer feedback ("fb") and the WebSocket's write times.
  virtual void noteLag(std::int64_t ms) = 0;
  virtual std::int64_t recentLag() = 0;  // 0 unless fresh (2.5 s)
  virtual void noteRtt(std::int64_t ms) = 0;
  virtual void noteSend(std::chrono::microseconds took) = 0;
  // The bitrate target, kbit/s; 0 when unknown.
  virtual std::int64_t bitrateKbps() = 0;
  // The H.264 units' mean and last key size (the link's send budget); 0: none.
  virtual std::int64_t meanUnitBytes() = 0;
  virtual std::int64_t lastKeyKiB() = 0;
  virtual void resetPacing() = 0;
  // "refresh": the H.264 path starts over with a key frame.
  virtual void requestKey() = 0;
  // Captured width and height; (0, 0) without a capturer.
  virtual std::pair<int, int> captureSize() = 0;
  // H.264 availability: an encoder program is present; broken recently.
  virtual bool encoderPresent() = 0;
  virtual bool h264Disabled() = 0;
  // Fetches and installs the encoder program, on a task of its own.
  virtual void installEncoder() = 0;
};

}  // namespace omb::host
