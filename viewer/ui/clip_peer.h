#pragma once
// The viewer as a clipboard peer of the host: this computer's text or
// picture goes to the host when it changes while the window has focus (and
// once on connect); the host's "clip.set" text and copied picture land on
// this computer's clipboard, and its "clip.files" becomes the file panel's
// clipboard group.
// The last text and picture exchanged are never sent or applied again, so
// neither side echoes the other. Window thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "viewer/files/file_transfers.h"

namespace omb::viewer {

// Larger texts and pictures (as PNG) are not synced; a notice says so.
inline constexpr std::size_t kMaxClipText = 1u << 20;
inline constexpr std::size_t kMaxClipImage = 16u << 20;

// What the peer needs around it.
class ClipPeerHost {
 public:
  virtual ~ClipPeerHost() = default;
  virtual std::string localText() = 0;
  // The clipboard's picture as PNG; none when it holds no picture.
  virtual std::optional<Bytes> localImage() = 0;
  virtual void setLocalText(const std::string& text) = 0;
  virtual void setLocalImage(const Bytes& png) = 0;
  virtual bool focused() = 0;
  // A control message to the host; false when no session is live.
  virtual bool send(const Json& m) = 0;
  // Uploads `png` into the host's shared folder; the transfer id, or empty
  // with the reason in `why` (empty too when there is no session).
  virtual std::string uploadImage(Bytes png, std::string& why) = 0;
  // The host's clipboard files; empty: it holds none now.
  virtual void hostFiles(std::vector<files::browseItem> items) = 0;
  // Fetches the host's copied picture, its clipboard file `name`; it comes
  // back through pictureFromHost.
  virtual void fetchPicture(const std::string& name) = 0;
  virtual void notice(const std::string& text) = 0;
};

class ClipPeer {
 public:
  explicit ClipPeer(ClipPeerHost& host) : host_(host) {}
  // The setting: off stops both directions at once.
  void setEnabled(bool on);
  bool enabled() const { return enabled_; }
  // The remote view came up: offer what is on this computer's clipboard.
  void connected();
  // This computer's clipboard changed.
  void localChanged();
  // "clip.set", "clip.files", "clip.done" (other "clip.*" are ignored).
  void fromHost(const Json& m);
  // "file.saved" of an upload: the picture's upload lands, so the host can
  // put it on its clipboard.
  void uploadSaved(const std::string& id, const std::string& name, const std::string& err);
  // The host's copied picture arrived (PNG): it goes on this computer's
  // clipboard, and the change that causes is not sent back.
  void pictureFromHost(const Bytes& png);

 private:
  void offer(bool evenUnfocused);
  void offerImage();

  ClipPeerHost& host_;
  bool enabled_ = true;
  std::string last_;             // the text last sent or applied
  std::uint64_t lastImage_ = 0;  // digest of the picture last sent; 0: none
  std::string pendingId_;        // the picture's upload under way
  std::uint64_t pendingImage_ = 0;
  std::int64_t token_ = 0;
};

}  // namespace omb::viewer
