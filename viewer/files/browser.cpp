// The remote panel's state: what is listed, what is selected, what loads.
#include <algorithm>

#include "common/log.h"
#include "viewer/files/file_names.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"

namespace omb::viewer::files {

// Starts from a fresh state, dropping any earlier listing and selection. The lock ends before
// browserList, which takes brMu itself.
void FileTransfers::openBrowser(const std::string& path) {
  {
    std::lock_guard lock(brMu);
    br = fileBrowser{};
    brNextPart_ = 0;
  }
  browserList(path);
}

void FileTransfers::closeBrowser() {
  {
    std::lock_guard lock(brMu);
    br.reset();
  }
  repaint();
}

bool FileTransfers::browserOpen() {
  std::lock_guard lock(brMu);
  return br.has_value();
}

// Only asks for the folder; onListing fills it in later. Until the first part arrives, Path and
// Items still hold the previous listing.
void FileTransfers::browserList(const std::string& path) {
  if (!sender_.hasSession || !sender_.hasSession()) return;
  {
    std::lock_guard lock(brMu);
    if (!br) return;
    br->Loading = true;
    br->Sel = 0;
    br->Scroll = 0;
    brNextPart_ = 0;  // parts of an earlier listing no longer count
  }
  if (auto s = encodeJSON(Json{{"t", "fs.list"}, {"path", path}}); s && sender_.sendMediaText)
    sender_.sendMediaText(*s);
  repaint();
}

// A big folder comes in parts: the first in the usual form with "more": true,
// then parts with the same "path", "part" 1, 2, … and "more" on all but the
// last. A part that does not follow the listing shown is ignored.
void FileTransfers::onListing(const Json& msg) {
  std::int64_t part = numInt(msg, "part");
  bool more = boolField(msg, "more");
  std::unique_lock lock(brMu);
  if (!br) return;
  std::string path = strField(msg, "path");
  if (part > 0) {
    // With three parts, part 0 sets brNextPart_ to 1, part 1 sets it to 2 and part 2, the last,
    // resets it to 0. Since part is above 0 here, nothing matches after that reset until a new
    // first part starts over.
    if (std::size_t(part) != brNextPart_ || path != br->Path) return;
  } else {
    br->Path = path;
    br->Parent = strField(msg, "parent");
    br->Items.clear();
    br->Sel = -1;
  }
  if (auto it = msg.find("items"); it != msg.end() && it->is_array()) {
    for (auto& e : *it) {
      if (!e.is_object()) continue;
      br->Items.push_back(browseItem{strField(e, "name"), numInt(e, "size"), boolField(e, "dir"),
                                     numInt(e, "mtime")});
    }
  }
  brNextPart_ = more ? std::size_t(part) + 1 : 0;
  br->Loading = more;
  // Copied while locked, because br may be reset as soon as the lock is gone.
  std::string parent = br->Parent;
  std::size_t count = br->Items.size();
  lock.unlock();
  if (!more)
    logf("目录 {}：{} 项（父级 {}）", path, count,
         Json(parent).dump(-1, ' ', false, Json::error_handler_t::replace));
  repaint();
}

std::optional<fileBrowser> FileTransfers::browser() {
  std::lock_guard lock(brMu);
  return br;
}

// True only when the selection really changed; the same row again, or one out of range, gives
// false.
bool FileTransfers::setSelection(int sel) {
  std::lock_guard lock(brMu);
  if (!br || sel < 0 || std::size_t(sel) >= br->Items.size() || br->Sel == sel) return false;
  br->Sel = sel;
  return true;
}

void FileTransfers::scrollBrowser(int delta, int rowsShown) {
  std::lock_guard lock(brMu);
  if (!br) return;
  int items = int(std::min<std::size_t>(br->Items.size(), 1u << 30));
  // The stored offset is clamped first because the list or the visible rows may have changed
  // since. If 50 is now limited to 10, a delta of -1 gives 9, while a single clamp at the end
  // would give 10.
  br->Scroll = clampScroll(clampScroll(br->Scroll, items, rowsShown) + delta, items, rowsShown);
}

// Opens a selected folder or downloads a selected file. Item and path are copied under the lock
// and used after it, since browserList locks brMu again.
bool FileTransfers::browserActivate() {
  std::string path;
  browseItem item;
  {
    std::lock_guard lock(brMu);
    if (!br || br->Sel < 0 || std::size_t(br->Sel) >= br->Items.size()) return false;
    item = br->Items[std::size_t(br->Sel)];
    path = joinRemote(br->Path, item.Name);
  }
  if (item.Dir)
    browserList(path);
  else
    downloadFile(path, item.Name, item.Size);
  return true;
}

bool FileTransfers::downloadSelected() {
  std::string path;
  browseItem item;
  {
    std::lock_guard lock(brMu);
    if (!br || br->Sel < 0 || std::size_t(br->Sel) >= br->Items.size()) return false;
    item = br->Items[std::size_t(br->Sel)];
    // Unlike browserActivate, a folder is refused here rather than opened.
    if (item.Dir) return false;
    path = joinRemote(br->Path, item.Name);
  }
  downloadFile(path, item.Name, item.Size);
  return true;
}

}  // namespace omb::viewer::files
