// The panel's "剪贴板文件" group: what the host last announced as files on
// its clipboard, fetched by their index in that announcement.
#include "common/log.h"
#include "viewer/files/file_texts.h"
#include "viewer/files/file_transfers.h"

namespace omb::viewer::files {

void FileTransfers::setClipFiles(std::vector<browseItem> items) {
  {
    std::lock_guard lock(brMu);
    clip_ = std::move(items);
  }
  repaint();
}

std::vector<browseItem> FileTransfers::clipFiles() {
  std::lock_guard lock(brMu);
  return clip_;
}

int FileTransfers::downloadClipFiles() {
  if (!sender_.hasSession || !sender_.hasSession() || !sender_.sendMediaText) return 0;
  std::vector<browseItem> items = clipFiles();
  int asked = 0, folders = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Dir) {
      ++folders;
      continue;
    }
    // The index picks the file; the name lets the host find it again if its
    // list moved on since.
    auto m = encodeJSON(Json{{"t", "file.get"}, {"idx", i}, {"name", items[i].Name}});
    if (!m || !sender_.sendMediaText(*m)) break;
    ++asked;
  }
  if (folders > 0) {
    notice(text::clipFoldersSkipped(folders));
  } else if (asked > 0) {
    notice(text::clipDownloading(asked));
  }
  logf("下载剪贴板文件: {} 个（跳过 {} 个文件夹）", asked, folders);
  repaint();
  return asked;
}

void FileTransfers::fetchClipPicture(const std::string& name) {
  if (!sender_.hasSession || !sender_.hasSession() || !sender_.sendMediaText) return;
  auto m = encodeJSON(Json{{"t", "file.get"}, {"idx", 0}, {"name", name}});
  if (!m) return;
  {
    std::lock_guard lock(dlMu);
    pictureWanted_ = name;
  }
  if (!sender_.sendMediaText(*m)) {
    std::lock_guard lock(dlMu);
    pictureWanted_.clear();
  }
}

}  // namespace omb::viewer::files
