/*
 * Decides what crosses between the two clipboards and stops echoes. Local changes go through
 * offer, which sends text at once; a picture takes two steps, uploaded by offerImage and announced
 * only when uploadSaved sees the matching id. Messages from the host enter through fromHost,
 * fetched pictures through pictureFromHost. Both directions share last_ and lastImage_, recorded
 * before the local clipboard is written so that the change this causes can be recognised.
 */
#include "viewer/ui/clip_peer.h"

#include <string_view>

#include "common/fingerprint.h"
#include "common/log.h"
#include "viewer/files/file_texts.h"

namespace omb::viewer {

namespace {

std::vector<files::browseItem> clipItems(const Json& m) {
  std::vector<files::browseItem> out;
  auto it = m.find("items");
  if (it == m.end() || !it->is_array()) return out;
  for (auto& e : *it) {
    if (!e.is_object()) continue;
    files::browseItem item;
    item.Name = strField(e, "name");
    if (item.Name.empty()) continue;
    item.Size = numInt(e, "size");
    auto d = e.find("dir");
    // The type is checked first because get<bool> throws on any other JSON type; a missing or odd
    // "dir" means a plain file.
    item.Dir = d != e.end() && d->is_boolean() && d->get<bool>();
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void ClipPeer::setEnabled(bool on) {
  if (enabled_ && !on) host_.hostFiles({});
  enabled_ = on;
}

void ClipPeer::connected() {
  // A new session starts with no memory of earlier exchanges, so the current clipboard goes out
  // again; a late save of an older upload no longer matches.
  last_.clear();
  lastImage_ = 0;
  pendingId_.clear();
  offer(true);
}

void ClipPeer::localChanged() { offer(false); }

void ClipPeer::offer(bool evenUnfocused) {
  if (!enabled_ || (!evenUnfocused && !host_.focused())) return;
  std::string text = host_.localText();
  if (text.empty()) {
    offerImage();
    return;
  }
  if (text == last_) return;
  if (text.size() > kMaxClipText) {
    host_.notice("剪贴板文本超过 1 MiB，未同步到远端");
    return;
  }
  // Recorded only after a successful send, so a text that failed to go out is still offered at the
  // next change.
  if (host_.send(Json{{"t", "clip.set"}, {"text", text}, {"token", ++token_}})) {
    last_ = std::move(text);
    lastImage_ = 0;  // the host's clipboard no longer holds the picture
    host_.hostFiles({});  // nor its files
  }
}

void ClipPeer::offerImage() {
  std::optional<Bytes> png = host_.localImage();
  if (!png || png->empty()) return;
  std::uint64_t d = fingerprint(*png);
  // Skips a picture already exchanged or still uploading. A different one replaces the pending id,
  // and uploadSaved then ignores the older upload.
  if (d == lastImage_ || (!pendingId_.empty() && d == pendingImage_)) return;
  if (png->size() > kMaxClipImage) {
    host_.notice("剪贴板图片超过 16 MiB，未同步到远端");
    return;
  }
  std::string why;
  std::string id = host_.uploadImage(std::move(*png), why);
  if (id.empty()) {
    if (!why.empty()) host_.notice("剪贴板图片未同步：" + why);
    return;
  }
  pendingId_ = std::move(id);
  pendingImage_ = d;
}

void ClipPeer::uploadSaved(const std::string& id, const std::string& name, const std::string& err) {
  if (id.empty() || id != pendingId_) return;
  pendingId_.clear();
  // The setting may have gone off during the upload; the id is already cleared, so nothing is
  // announced later.
  if (!enabled_) return;
  if (name.empty()) {
    host_.notice("剪贴板图片未同步：" + (err.empty() ? std::string("远端未保存") : err));
    return;
  }
  if (host_.send(Json{{"t", "clip.image"}, {"name", name}, {"token", ++token_}})) {
    lastImage_ = pendingImage_;
    last_.clear();  // the host's clipboard no longer holds the text
    host_.hostFiles({});
    logf("剪贴板图片已发送到远端: {}", name);
  }
}

void ClipPeer::pictureFromHost(const Bytes& png) {
  if (!enabled_ || png.empty() || png.size() > kMaxClipImage) return;
  lastImage_ = fingerprint(png);
  last_.clear();
  host_.setLocalImage(png);
  host_.notice("已同步远端剪贴板图片");
}

void ClipPeer::fromHost(const Json& m) {
  if (!enabled_) return;
  std::string t = msgType(m);
  if (t == "clip.set") {
    std::string text = strField(m, "text");
    host_.hostFiles({});  // text there means its files are gone
    if (text.empty() || text == last_) return;
    if (text.size() > kMaxClipText) {
      host_.notice("远端剪贴板文本超过 1 MiB，未同步到本机");
      return;
    }
    last_ = text;
    lastImage_ = 0;
    host_.setLocalText(text);
  } else if (t == "clip.files") {
    std::vector<files::browseItem> items = clipItems(m);
    // The host holds files now: the same text or picture copied here again
    // is news to it.
    last_.clear();
    lastImage_ = 0;
    auto image = m.find("image");
    // Only a lone, flagged, non-empty file of at most 16 MiB is fetched as a picture: 5 MiB
    // passes, 20 MiB is merely offered. The sign test precedes the unsigned cast, which would turn
    // -1 into a huge size.
    bool picture = image != m.end() && image->is_boolean() && image->get<bool>() && items.size() == 1 &&
                   !items[0].Dir && items[0].Size > 0 && std::uint64_t(items[0].Size) <= kMaxClipImage;
    if (picture) {
      host_.fetchPicture(items[0].Name);
    } else if (!items.empty()) {
      host_.notice(files::text::clipOffered(items.size()));
    }
    // Comes last because the move empties the list read above; an empty list is passed on too and
    // clears the group.
    host_.hostFiles(std::move(items));
  } else if (t == "clip.done") {
    std::string err = strField(m, "err");
    if (!err.empty()) host_.notice("远端剪贴板：" + err);
  }
}

}  // namespace omb::viewer
