#include "viewer/ui/clip_peer.h"

namespace omb::viewer {

void ClipPeer::connected() {
  last_.clear();
  offer(true);
}

void ClipPeer::localChanged() { offer(false); }

void ClipPeer::offer(bool evenUnfocused) {
  if (!enabled_ || (!evenUnfocused && !host_.focused())) return;
  std::string text = host_.localText();
  if (text.empty() || text == last_) return;
  if (text.size() > kMaxClipText) {
    host_.notice("剪贴板文本超过 1 MiB，未同步到远端");
    return;
  }
  if (host_.send(Json{{"t", "clip.set"}, {"text", text}, {"token", ++token_}})) last_ = std::move(text);
}

void ClipPeer::fromHost(const Json& m) {
  if (!enabled_) return;
  std::string t = msgType(m);
  if (t == "clip.set") {
    std::string text = strField(m, "text");
    if (text.empty() || text == last_) return;
    if (text.size() > kMaxClipText) {
      host_.notice("远端剪贴板文本超过 1 MiB，未同步到本机");
      return;
    }
    last_ = text;
    host_.setLocalText(text);
  } else if (t == "clip.done") {
    std::string err = strField(m, "err");
    if (!err.empty()) host_.notice("远端剪贴板：" + err);
  }
}

}  // namespace omb::viewer
