/*
 * Receives files from the host and routes its file and folder messages. A download starts with
 * file.begin, grows with binary chunks matched by id and finishes with file.end; chunks that come
 * before their begin wait in pending. dlMu guards dl and pictureWanted_, pendMu guards pending,
 * brMu guards the panel and clip_, and each task's own mutex guards its file. File writes happen
 * outside the map locks, so a slow disk does not hold up lookups.
 */
#include "viewer/files/file_transfers.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/media.h"
#include "viewer/files/file_names.h"
#include "viewer/files/file_texts.h"
#include "viewer/files/transfer_tasks.h"

namespace omb::viewer::files {

namespace {

std::string errText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes as much as it can; the count written and the error, if any.
std::pair<std::size_t, std::string> writeSome(std::FILE* f, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = std::fwrite(data.data() + done, 1, data.size() - done, f);
    // errno may still be 0 after a failed write; EIO then keeps the text from describing success.
    if (n == 0) return {done, errText(errno ? errno : EIO)};
    done += n;
  }
  return {done, {}};
}

// Writes one chunk into a download; failures are logged and remembered.
void writeChunk(downloadTask& t, ByteView data) {
  std::lock_guard lock(t.mu);
  // The file is gone once the download has ended, so a late chunk that still holds the task is
  // dropped.
  if (!t.f) return;
  auto [n, err] = writeSome(t.f.get(), data);
  t.got += std::int64_t(n);
  if (!err.empty()) {
    logf("写文件失败: write {}: {}", t.path, err);
    // The first error is kept, as later ones are often only its consequences.
    if (t.writeErr.empty()) t.writeErr = err;
  }
}

}  // namespace

FileTransfers::FileTransfers(FileSender sender, FileUiHooks ui, std::string downloadFolder)
    : sender_(std::move(sender)), ui_(std::move(ui)), downloadFolder_(std::move(downloadFolder)) {}

FileTransfers::~FileTransfers() {
  // Set before the join, since a flag set afterwards could not reach the thread being waited for.
  stopping_ = true;
  if (upThread_.joinable()) upThread_.join();
  std::lock_guard lock(dlMu);
  dl.clear();
}

void FileTransfers::notice(const std::string& t) {
  if (ui_.notice) ui_.notice(t);
}
void FileTransfers::repaint() {
  if (ui_.repaint) ui_.repaint();
}
Clock& FileTransfers::clock() { return ui_.clock ? *ui_.clock : systemClock(); }
std::int64_t FileTransfers::nowMs() { return clock().nowMs(); }

void FileTransfers::onFileMsg(const Json& msg) {
  std::string t = msgType(msg);
  if (t == "file.begin") {
    beginDownload(msg);
  } else if (t == "file.end") {
    endDownload(msg);
  } else if (t == "file.err") {
    notice(text::remote(strField(msg, "msg")));
    repaint();
  } else if (t == "file.saved") {
    std::string name = strField(msg, "name");
    if (!name.empty()) notice(text::remoteSaved(name));
    repaint();
  } else if (t == "fs.items") {
    onListing(msg);
  } else if (t == "fs.err") {
    notice(text::remote(strField(msg, "msg")));
    {
      std::lock_guard lock(brMu);
      if (br) br->Loading = false;
    }
    repaint();
  }
  // "clip.*" and "file.list" are accepted and ignored.
}

void FileTransfers::beginDownload(const Json& msg) {
  std::string id = strField(msg, "id");
  std::string rawName = strField(msg, "name");
  // Folders in the host's name are cut off, so the file lands directly in downloadFolder_:
  // "a/b.txt" becomes "b.txt".
  std::string name = remoteBaseName(rawName.empty() ? "file.bin" : rawName);
  std::int64_t size = numInt(msg, "size");
  std::int64_t from = numDouble(msg, "from") > 0 ? numInt(msg, "from") : 0;

  // The picture fetched for the clipboard goes to an unnamed temporary file,
  // not the download folder.
  bool picture = false;
  if (auto c = msg.find("clip"); c != msg.end() && c->is_boolean() && c->get<bool>() && from == 0) {
    std::lock_guard lock(dlMu);
    // Compared with the raw name, because fetchClipPicture stored the name as it was sent in the
    // request. A match clears the wish, so it serves one download only.
    picture = !pictureWanted_.empty() && pictureWanted_ == rawName;
    if (picture) pictureWanted_.clear();
  }
  if (picture) {
    beginPictureDownload(id, name, size);
    return;
  }
  // Created exclusively: a name that became taken since the check is never
  // opened, so a link placed there cannot redirect the download.
  std::string path;
  FilePtr f;
  int err = 0;
  // Another program may take the name between uniquePath and fopen. The x mode then fails with
  // EEXIST and a new name is tried, up to four times in all; other errors end the loop at once.
  for (int attempt = 0; attempt < 4 && !f; ++attempt) {
    path = uniquePath(downloadFolder_, name);
    errno = 0;
    f.reset(std::fopen(path.c_str(), "w+xbe"));
    err = errno;
    if (!f && err != EEXIST) break;
  }
  if (!f) {
    logf("创建下载文件失败: open {}: {}", path, errText(err ? err : EIO));
    return;
  }
  // Without a stdio buffer, a full disk shows up at the chunk that hits it, and got counts only
  // bytes the system accepted.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  auto task = std::make_shared<downloadTask>();
  task->id = id;
  task->name = name;
  task->size = size;
  task->path = path;
  if (from > 0 && ::fseeko(f.get(), off_t(from), SEEK_SET) == 0) task->got = from;
  task->f = std::move(f);
  // Comes after every field is set, because from here on onFileChunk can find the task in dl.
  startTask(task);
  logf("开始接收文件: {} ({} bytes)", path, size);
  notice(text::receiving(name));
  repaint();
}

void FileTransfers::beginPictureDownload(const std::string& id, const std::string& name, std::int64_t size) {
  // A tmpfile is removed by the system when closed, so an abandoned picture leaves nothing behind.
  FilePtr f(std::tmpfile());
  if (!f || size > std::int64_t(kMaxClipPicture)) {
    logf("剪贴板图片无法接收: {}（{} bytes）", name, size);
    return;  // its chunks and end find no download and are dropped
  }
  auto task = std::make_shared<downloadTask>();
  task->id = id;
  task->name = name;
  task->size = size;
  task->picture = true;
  task->f = std::move(f);
  startTask(task);
}

void FileTransfers::startTask(const std::shared_ptr<downloadTask>& task) {
  const std::string& id = task->id;
  {
    std::lock_guard lock(dlMu);
    dl[id] = task;
  }
  std::vector<Bytes> held;
  {
    std::lock_guard lock(pendMu);
    if (auto it = pending.find(id); it != pending.end()) {
      // Moved out under the lock and written after it, in order of arrival.
      held = std::move(it->second.data);
      pending.erase(it);
    }
  }
  for (auto& b : held) writeChunk(*task, b);
}

void FileTransfers::onFileChunk(ByteView msg) {
  // The 16-bit value starts at byte 1, so three bytes must exist before it is read.
  if (msg.size() < 3 || getU16(msg.data() + 1) == 0) return;
  auto chunk = parseFileChunk(msg);
  if (!chunk || chunk->id.empty()) return;
  std::shared_ptr<downloadTask> task;
  {
    std::lock_guard lock(dlMu);
    // The copied shared_ptr keeps the task alive even if endDownload removes it from dl during the
    // write.
    if (auto it = dl.find(chunk->id); it != dl.end()) task = it->second;
  }
  if (task) {
    writeChunk(*task, chunk->data);
    return;
  }
  std::lock_guard lock(pendMu);
  auto it = pending.find(chunk->id);
  if (it == pending.end()) {
    if (pending.size() >= kMaxPendingIds) return;
    it = pending.emplace(chunk->id, pendingChunks{}).first;
  }
  // Tested before adding, so the chunk that crosses the limit is still kept whole and only those
  // after it are dropped.
  if (it->second.size >= kMaxPendingBytes) return;
  it->second.data.emplace_back(chunk->data.begin(), chunk->data.end());
  it->second.size += chunk->data.size();
}

void FileTransfers::endDownload(const Json& msg) {
  std::string id = strField(msg, "id");
  std::string error = strField(msg, "error");
  std::shared_ptr<downloadTask> task;
  {
    std::lock_guard lock(dlMu);
    if (auto it = dl.find(id); it != dl.end()) {
      task = std::move(it->second);
      dl.erase(it);
    }
  }
  if (task && task->picture) {
    endPictureDownload(*task, error);
  } else if (task) {
    // Waits for a chunk still being written, so the file is not closed under it.
    std::lock_guard lock(task->mu);
    // Closed by hand because close can report a write error that the smart pointer's deleter has
    // no way to pass on.
    bool closeFailed = task->f && std::fclose(task->f.release()) != 0;
    if (closeFailed && task->writeErr.empty()) task->writeErr = errText(errno ? errno : EIO);
    // A file that could not be written whole is not reported as saved.
    if (error.empty() && !task->writeErr.empty()) error = task->writeErr;
    if (!error.empty()) {
      notice(text::downloadBroken(error));
      logf("下载中断 {}（已收 {}/{}）", task->name, task->got.load(), task->size);
    } else {
      notice(text::saved(task->name, humanSize(task->got)));
      logf("下载完成: {}", task->path);
    }
  }
  repaint();
}

void FileTransfers::endPictureDownload(downloadTask& task, const std::string& error) {
  Bytes png;
  {
    std::lock_guard lock(task.mu);
    std::int64_t n = task.got;
    // The picture counts only when complete: no error on either side, not empty, within the limit
    // and as long as announced. An announced size of 0 means unknown, so any length within the
    // limit passes.
    if (error.empty() && task.writeErr.empty() && n > 0 && n <= std::int64_t(kMaxClipPicture) &&
        (task.size <= 0 || n == task.size)) {
      png.resize(std::size_t(n));
      // The writes left the position at the end, so reading must go back to the start.
      std::rewind(task.f.get());
      if (std::fread(png.data(), 1, png.size(), task.f.get()) != png.size()) png.clear();
    }
    task.f.reset();
  }
  if (png.empty()) {
    logf("剪贴板图片接收失败: {}", error.empty() ? task.writeErr : error);
    return;
  }
  logf("已取回远端剪贴板图片（{} bytes）", png.size());
  if (ui_.clipPicture) ui_.clipPicture(std::move(png));
}

void FileTransfers::sessionEnded() {
  std::map<std::string, std::shared_ptr<downloadTask>> open;
  {
    std::lock_guard lock(dlMu);
    // The swap empties dl in one step, so new chunks no longer find these tasks while their files
    // are closed one by one.
    open.swap(dl);
    pictureWanted_.clear();
  }
  for (auto& [id, t] : open) {
    std::lock_guard lock(t->mu);
    t->f.reset();
    logf("下载中断 {}（已收 {}/{}）", t->name, t->got.load(), t->size);
  }
  {
    std::lock_guard lock(pendMu);
    pending.clear();
  }
  {
    std::lock_guard lock(brMu);
    clip_.clear();
  }
  closeBrowser();
}

// Only sends the request; the local file is created when the host answers with file.begin.
void FileTransfers::downloadFile(const std::string& remotePath, const std::string& name,
                                 std::int64_t, std::int64_t offset) {
  if (!sender_.hasSession || !sender_.hasSession()) return;
  notice(text::startDownload(name));
  Json m{{"t", "fs.get"}, {"path", remotePath}, {"off", offset}};
  if (auto s = encodeJSON(m); s && sender_.sendMediaText) sender_.sendMediaText(*s);
  repaint();
}

std::size_t FileTransfers::dlCount() {
  std::lock_guard lock(dlMu);
  return dl.size();
}

std::optional<ProgressCard> FileTransfers::progress() {
  {
    std::lock_guard lock(upMu);
    // An upload takes precedence over all downloads on the card.
    if (up) {
      double pct = up->size > 0 ? double(up->sent) / double(up->size) * 100 : 0;
      return ProgressCard{text::sendingProgress(up->name, pct), pct};
    }
  }
  std::lock_guard lock(dlMu);
  if (dl.empty()) return std::nullopt;
  // The download furthest from done shows; the card lasts until all end.
  const downloadTask* pick = nullptr;
  double pickPct = 0;
  for (auto& [id, t] : dl) {
    // Downloads at 300 of 1000 and 900 of 1000 bytes give 30 and 90, and the card shows 30. An
    // unknown size counts as 0 percent, which avoids dividing by zero.
    double pct = t->size >= 1 ? double(t->got) / double(t->size) * 100 : 0;
    if (!pick || pct < pickPct) {
      pick = t.get();
      pickPct = pct;
    }
  }
  return ProgressCard{text::receivingProgress(pick->name, pickPct), pickPct};
}

}  // namespace omb::viewer::files
