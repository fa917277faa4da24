#pragma once
// The places where the host's other modules plug into the `Agent`. Every hook
// is optional: an empty one is a no-op (or the stated default), so the core
// runs and is tested before the modules are wired. Hooks are called from the
// dispatcher's tasks (the server read loop and peer-link callbacks) unless
// noted, and must not block for long.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/message.h"
#include "host/core/stop_signal.h"

namespace omb::host {

class Agent;

// What a ready peer link did with a media message.
enum class LinkSend { noLink, sent, refused };

struct AgentHooks {
  // Input injection (host/input): the whole "mouse"/"key" message.
  std::function<void(const Json&)> injectMouse;
  std::function<void(const Json&)> injectKey;
  // Key-ups for the modifier keys, then clears the modifier state.
  std::function<void()> releaseModifiers;
  // Releases every mouse button the system reports as held.
  std::function<void()> releaseMouseButtons;
  // Cursor in capture coordinates; default (-1, -1).
  std::function<std::pair<int, int>()> cursorPos;

  // Peer link (host/p2p). "p2p.offer" is called on a task of its own.
  std::function<void(const Json&)> p2pOffer;
  std::function<void(const Json&)> p2pIce;
  // A fresh lane "0" at "session.grant"; every other link closed.
  std::function<void()> newSessionLink;
  std::function<void()> closeLinks;
  // "session.end": the input, file and sound parts let go of the session.
  std::function<void()> sessionEnded;
  std::function<void(std::int64_t rttMs)> linkRTT;
  // Sends on the active link's control channel (its media channel when it
  // has none); false without a link or when the send failed.
  std::function<bool(const std::string&)> linkSendText;
  // A file-control text on the media channel of a ready link, so it stays in
  // order with the chunks after it; false otherwise.
  std::function<bool(const std::string&)> linkSendFileText;
  // Offers a media message to a ready link with the in-flight budget.
  std::function<LinkSend(ByteView msg, bool key, std::uint64_t budget)> linkSendMedia;
  // Bytes queued on the active link's media channel (0 without a ready link).
  std::function<std::uint64_t()> linkBuffered;
  // A file chunk from the viewer, from the WebSocket or a data channel.
  std::function<void(ByteView)> fileChunk;

  // Files and clipboard (host/files): "fs.*", "file.*", "clip.*". Called on
  // a task of its own for "fs.list"/"fs.get"/"file.list"/"file.get".
  std::function<void(const std::string& type, const Json&)> files;
  std::function<void(const std::string& type, const Json&)> clipboard;
  // System sound on/off; bandwidth probe (its own task).
  std::function<void(bool on)> audio;
  std::function<void(const Json&)> bwProbe;

  // Video (host/video). Each stream generation runs these three on tasks of
  // their own until `stop` is closed; empty ones wait for the stop signal.
  std::function<void(Agent&, const Signal& stop)> streamLoop;
  std::function<void(Agent&, const Signal& stop)> statLoop;
  std::function<void(Agent&, const Signal& stop)> abrLoop;
  std::function<void()> abrReset;
  std::function<void()> restoreForFocus;
  // Every focus-priority message ("prio"), with its value.
  std::function<void(bool on)> prio;
  std::function<void(std::int64_t lagMs)> noteLag;
  // The viewer's lag when fresh (2.5 s), else 0.
  std::function<std::int64_t()> recentLag;
  // A media write on the WebSocket took this long (the bitrate controller).
  std::function<void(std::chrono::microseconds)> noteSend;
  // The current bitrate target, kbit/s; 0 when unknown.
  std::function<std::int64_t()> bitrateKbps;
  std::function<void()> resetPacing;
  // "refresh": the H.264 path starts over with a key frame.
  std::function<void()> requestKey;
  // Capture size; default (0, 0) = no capturer.
  std::function<std::pair<int, int>()> captureSize;
  std::function<bool()> ffmpegPresent;
  std::function<bool()> h264Disabled;
  std::function<void()> startFFmpegInstall;  // its own task
  std::function<void()> clipboardWatch;      // long-lived, supervised

  // Self-update (its own task) and the tray.
  std::function<void(const std::string& version)> startUpdate;
  std::function<void()> removeTrayIcon;
  // Shows the status panel (a later start in this session asked for it).
  std::function<void()> showPanel;
};

}  // namespace omb::host
