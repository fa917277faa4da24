// The single upload: checks on the window thread, the data on its own thread.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/log.h"
#include "common/media.h"
#include "viewer/files/file_names.h"
#include "viewer/files/file_texts.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/transfer_tasks.h"

namespace omb::viewer::files {

namespace {

constexpr std::int64_t kShowDoneMs = 1200;
constexpr std::int64_t kShowErrorMs = 1500;
constexpr std::int64_t kRepaintEveryMs = 200;

// The text after the last '/': "/tmp/a.txt" gives "a.txt", and a name without a slash comes back
// whole.
std::string localBase(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void FileTransfers::startUploadTo(const std::string& localPath, const std::string& remoteFolder) {
  if (!sender_.hasSession || !sender_.hasSession()) return;
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    if (ui_.warningBox)
      ui_.warningBox(std::string(text::kSendFailedTitle), std::string(text::kOnlySingleFile));
    return;
  }
  auto task = std::make_shared<uploadTask>();
  task->name = localBase(localPath);
  task->path = localPath;
  task->size = std::int64_t(st.st_size);
  if (claimUpload(task, remoteFolder)) return;
  // claimUpload refuses silently; telling the user is left to its callers.
  if (ui_.warningBox) ui_.warningBox(std::string(text::kBusyTitle), std::string(text::kBusyText));
}

std::string FileTransfers::startUploadData(const std::string& name, Bytes data, const std::string& remoteFolder,
                                           std::string& why) {
  why.clear();
  if (!sender_.hasSession || !sender_.hasSession()) return {};
  auto task = std::make_shared<uploadTask>();
  task->name = name;
  // Read before the move below empties `data`.
  task->size = std::int64_t(data.size());
  task->data = std::move(data);
  if (claimUpload(task, remoteFolder)) return task->id;
  why = std::string(text::kBusyText);
  return {};
}

// The check for a running upload, the new `up` and the thread start share one hold of upMu, so two
// callers cannot both take the slot. A finished upload whose card still shows does not block it.
bool FileTransfers::claimUpload(const std::shared_ptr<uploadTask>& task, const std::string& remoteFolder) {
  std::lock_guard lock(upMu);
  if (up && !up->done) return false;
  task->id = fmt::format("u{}", clock().nowNs() % 1000000000);
  up = task;
  // tick() may have dropped `up` already, but the old thread still needs joining: assigning over a
  // joinable std::thread ends the program. Waiting under upMu works because a worker sets `done`
  // in its last locked block and then only asks for a repaint.
  if (upThread_.joinable()) upThread_.join();  // the previous one is done
  upThread_ = std::thread([this, task, remoteFolder] { runUpload(task, remoteFolder); });
  // upMu is still held, so the repaint hook must not call straight back into code that takes it.
  repaint();
  return true;
}

void FileTransfers::onDropFile(const std::string& localPath) {
  struct stat st {};
  if (localPath.empty() || ::stat(localPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    notice(std::string(text::kDropOnlyFile));
    repaint();
    return;
  }
  std::string folder;
  {
    // brMu is released before startUploadTo leads to upMu, so the two are not nested here. With
    // the panel closed the folder stays empty.
    std::lock_guard lock(brMu);
    if (br) folder = br->Path;
  }
  startUploadTo(localPath, folder);
}

// Sends file.begin, the pieces and file.end, in that order. Each way out goes through upErr or the
// closing block, which set `done`; a return without it would keep the slot taken and the card up.
void FileTransfers::runUpload(std::shared_ptr<uploadTask> task, std::string remoteFolder) {
  FilePtr f;
  if (!task->path.empty()) {
    f.reset(std::fopen(task->path.c_str(), "rbe"));
    if (!f) {
      upErr(task, text::cannotReadLocal("open " + task->path + ": " +
                                        std::error_code(errno, std::generic_category()).message()));
      return;
    }
  }
  Json begin{{"t", "file.begin"}, {"id", task->id}, {"name", task->name}, {"size", task->size},
             {"dir", remoteFolder}};
  auto beginText = encodeJSON(begin);
  if (!beginText || !sender_.sendMediaBinaryText || !sender_.sendMediaBinaryText(*beginText)) {
    upErr(task, std::string(text::kChannelNotReady));
    return;
  }
  // Data in memory needs no buffer: its pieces are views into task->data, which the shared task
  // keeps alive.
  std::vector<std::uint8_t> buf(f ? kUploadPiece : 0);
  std::size_t memAt = 0;
  // The next piece of the data: from the file, or a view into memory.
  auto nextPiece = [&]() -> ByteView {
    if (f) return ByteView(buf.data(), std::fread(buf.data(), 1, buf.size(), f.get()));
    std::size_t n = std::min(kUploadPiece, task->data.size() - memAt);
    ByteView piece(task->data.data() + memAt, n);
    memAt += n;
    return piece;
  };
  std::int64_t lastPaint = nowMs();
  for (;;) {
    if (stopping_) {
      upErr(task, std::string(text::kConnectionLost));
      return;
    }
    ByteView piece = nextPiece();
    std::size_t n = piece.size();
    if (n > 0) {
      Bytes chunk = buildFileChunk(task->id, piece);
      if (!sender_.sendMediaBinary || !sender_.sendMediaBinary(chunk)) {
        upErr(task, std::string(text::kConnectionLost));
        return;
      }
      task->sent += std::int64_t(n);
      if (std::int64_t now = nowMs(); now - lastPaint >= kRepaintEveryMs) {
        lastPaint = now;
        repaint();
      }
    }
    // 100000 bytes go as 49152, 49152 and 1696, and the short piece ends the loop. An exact
    // multiple such as 98304 takes a third round, whose empty piece sends nothing.
    if (n < kUploadPiece) break;  // end of the data or a read error
  }
  f.reset();
  if (auto end = encodeJSON(Json{{"t", "file.end"}, {"id", task->id}}); end && sender_.sendMediaText)
    sender_.sendMediaText(*end);
  // Told before marked done, so a finished upload has always said so and the
  // next one's notices come after it.
  logf("文件已发送: {}（{} bytes）", task->name, task->size);
  notice(text::sent(task->name));
  {
    std::lock_guard lock(upMu);
    // Set before `done` and under the lock tick() takes, so tick() cannot see a finished task
    // without its clearing time.
    task->clearAtMs = nowMs() + kShowDoneMs;
    task->done = true;
  }
  repaint();
}

// Ends the task, so runUpload returns right after calling it: once `done` is set, the slot can go
// to another upload.
void FileTransfers::upErr(const std::shared_ptr<uploadTask>& task, const std::string& err) {
  logf("发送失败: {}: {}", task->name, err);
  notice(text::sendFailed(err));
  {
    std::lock_guard lock(upMu);
    task->err = err;
    task->clearAtMs = nowMs() + kShowErrorMs;
    task->done = true;
  }
  repaint();
}

bool FileTransfers::tick() {
  std::lock_guard lock(upMu);
  // An upload done at 10000 ms goes at the first tick from 11200 on, a failed one from 11500. Its
  // thread object stays behind to be joined later.
  if (up && up->done && nowMs() >= up->clearAtMs) {
    up.reset();
    return true;
  }
  return false;
}

bool FileTransfers::uploadRunning() {
  std::lock_guard lock(upMu);
  return up && !up->done;
}

}  // namespace omb::viewer::files
