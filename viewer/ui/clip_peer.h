#pragma once
// The viewer as a clipboard peer of the host: this computer's text goes to
// the host when it changes while the window has focus (and once on
// connect), the host's "clip.set" lands on this computer's clipboard. The
// last text exchanged either way is never sent or applied again, so neither
// side echoes the other. Window thread only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/message.h"

namespace omb::viewer {

// Texts larger than this are not synced (a notice says so).
inline constexpr std::size_t kMaxClipText = 1u << 20;

// What the peer needs around it.
class ClipPeerHost {
 public:
  virtual ~ClipPeerHost() = default;
  virtual std::string localText() = 0;
  virtual void setLocalText(const std::string& text) = 0;
  virtual bool focused() = 0;
  // A control message to the host; false when no session is live.
  virtual bool send(const Json& m) = 0;
  virtual void notice(const std::string& text) = 0;
};

class ClipPeer {
 public:
  explicit ClipPeer(ClipPeerHost& host) : host_(host) {}
  // The setting: off stops both directions at once.
  void setEnabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // The remote view came up: offer what is on this computer's clipboard.
  void connected();
  // This computer's clipboard changed.
  void localChanged();
  // "clip.set", "clip.done" (and other "clip.*", ignored) from the host.
  void fromHost(const Json& m);

 private:
  void offer(bool evenUnfocused);

  ClipPeerHost& host_;
  bool enabled_ = true;
  std::string last_;  // the text last sent or applied
  std::int64_t token_ = 0;
};

}  // namespace omb::viewer
