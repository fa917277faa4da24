// Outgoing files: browsed files ("fs.get"), shared-folder and clipboard files
// ("file.get"), each streamed in 49,152-byte chunks through the pacer.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/log.h"
#include "common/media.h"
#include "common/text.h"
#include "host/files/duration_text.h"
#include "host/files/file_service.h"
#include "host/files/names.h"
#include "host/files/recv_upload.h"
#include "host/files/utf8_text.h"

namespace omb::files {

namespace {

// Message type and error wording for one kind of send, so that sendFile can serve both kinds with
// the same steps.
struct SendTexts {
  const char* type;
  const char* notFound;
  const char* isDir;
  const char* cannotOpen;  // browsed files append the system error
  const char* noSize;
  const char* directOnly;
  const char* channel;
};

constexpr SendTexts kBrowseTexts{
    "fs.err",
    "文件不存在或无法访问",
    "这是一个文件夹，不能直接下载",
    "无法读取：",
    "无法读取文件信息",
    "直连未建立，请稍后重试",
    "通道已断开",
};

constexpr SendTexts kClipTexts{
    "file.err",
    "该文件已不存在或无法访问，请重新复制",
    "复制的是文件夹，暂不支持下载，请复制文件",
    "无法读取该文件（可能被其他程序占用或没有权限）",
    "无法读取该文件信息，请重试",
    "直连未建立，文件发不出去，请稍后重试",
    "通道已断开，文件发不出去，请重新连接后重试",
};

std::string errText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Holds fileBusy up for the life of one send.
struct BusyGuard {
  std::atomic<int>& busy;
  BusyGuard(std::atomic<int>& b, std::atomic<std::int64_t>& at, std::int64_t now) : busy(b) {
    // The time is stored before the count rises, so a reader that sees a count above zero finds
    // the time already set.
    at = now;
    ++busy;
  }
  ~BusyGuard() { --busy; }
  // A copy would lower the count a second time when destroyed.
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

std::int64_t offsetField(const Json& msg) {
  // An offset that is not above zero becomes 0. The upper end is checked in sendFile, once the
  // size is known.
  return numDouble(msg, "off") > 0 ? numInt(msg, "off") : 0;
}

}  // namespace

void FileService::fsGetPath(const Json& msg) {
  std::string path = strField(msg, "path");
  if (path.empty()) {
    sendFileSignal(Json{{"t", "fs.err"}, {"msg", "缺少文件路径"}});
    return;
  }
  // Streams in the calling task and returns only when the send is over, unlike fileGet, which
  // hands its send to runTask.
  fsSendPathAs(cleanPath(path), offsetField(msg), true);
}

bool FileService::fsSendPathAs(const std::string& path, std::int64_t offset, bool browse) {
  return sendFile(path, offset, browse ? SendKind::browse : SendKind::clip);
}

bool FileService::fsSendPathFrom(const std::string& path, std::int64_t offset) {
  return sendFile(path, offset, SendKind::clip);
}

// Shared-folder files also go out as SendKind::clip, so their errors arrive as "file.err" and
// their "file.begin" carries "clip": true.
bool FileService::fsSend(const std::string& name) {
  return fsSendPathFrom(joinPath(sharedDir(), safeName(name)), 0);
}

// The index counts only while the name at that place still matches, since the list may have
// changed after the viewer saw it. With "b.txt" moved from 1 to 0, a request for index 1 and
// "b.txt" falls through to the search by name. Without a name the index alone decides. Returns a
// copy, so the path outlives the lock.
std::string FileService::pickClipFile(std::int64_t index, const std::string& name) {
  std::lock_guard lock(clipMu);
  if (index >= 0 && std::uint64_t(index) < clipFiles.size() &&
      (name.empty() || baseOf(clipFiles[std::size_t(index)]) == name))
    return clipFiles[std::size_t(index)];
  if (!name.empty())
    for (auto& p : clipFiles)
      if (baseOf(p) == name) return p;
  return {};
}

void FileService::fileGet(const Json& msg) {
  std::string name = strField(msg, "name");
  auto idx = msg.find("idx");
  // Without a numeric "idx" the request means a file in the shared folder, sent from its start.
  if (idx == msg.end() || !idx->is_number()) {
    runTask([this, name] { fsSend(name); });
    return;
  }
  std::int64_t index = numInt(msg, "idx");
  std::string path = pickClipFile(index, name);
  if (path.empty()) {
    // The watcher may not have seen the newest copy yet.
    if (auto now = host_.readClipboardFiles(); !now.empty()) {
      setClipFiles(std::move(now));
      path = pickClipFile(index, name);
    }
  }
  if (path.empty()) {
    logf("剪贴板文件已失效: idx={} name={}（当前 {} 个）", index, quoteText(name), clipFilesNow().size());
    sendFileSignal(Json{{"t", "file.err"}, {"msg", "剪贴板里的这个文件已经失效，请重新复制后再试"}});
    return;
  }
  std::int64_t off = offsetField(msg);
  // Path and offset are captured by value because the task may outlive this call and its message.
  runTask([this, path, off] { fsSendPathFrom(path, off); });
}

// True only when the file was read to its end and a carrier took each chunk. A failure up to and
// including "file.begin" is reported as an error message; a later one shows as "error" in
// "file.end".
bool FileService::sendFile(const std::string& path, std::int64_t offset, SendKind kind) {
  const SendTexts& tx = kind == SendKind::browse ? kBrowseTexts : kClipTexts;
  bool clip = kind == SendKind::clip;
  auto fail = [&](const std::string& text) {
    sendFileSignal(Json{{"t", tx.type}, {"msg", text}});
    return false;
  };
  // Taken before any other work, so a session that ends during the checks below also stops this
  // send at its first chunk.
  std::uint64_t gen = sendGen_;
  std::string name = baseOf(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (clip) logf("发送剪贴板文件失败（不存在）: {}: {}", quoteText(path), errText(errno));
    return fail(tx.notFound);
  }
  if (S_ISDIR(st.st_mode)) {
    if (clip) logf("发送剪贴板文件失败（是文件夹）: {}", quoteText(path));
    return fail(tx.isDir);
  }
  // Opening a pipe or device would block the task or never end.
  if (!S_ISREG(st.st_mode)) {
    std::string e = "open " + path + ": not a regular file";
    if (clip) logf("发送剪贴板文件失败（打不开）: {}: {}", quoteText(path), quoteText(e));
    return fail(clip ? std::string(tx.cannotOpen) : tx.cannotOpen + utf8Text(e));
  }
  FilePtr f(std::fopen(path.c_str(), "rbe"));
  if (!f) {
    std::string e = "open " + path + ": " + errText(errno);
    if (clip) logf("发送剪贴板文件失败（打不开）: {}: {}", quoteText(path), quoteText(e));
    return fail(clip ? std::string(tx.cannotOpen) : tx.cannotOpen + utf8Text(e));
  }
  struct stat fst {};
  // Asks the open handle, not the path, so the size belongs to the file being read even if the
  // path was replaced after the first check.
  if (::fstat(fileno(f.get()), &fst) != 0) return fail(tx.noSize);
  std::int64_t size = std::int64_t(fst.st_size);

  std::string id = randomDigits(8);
  // An offset at or past the end starts over: 100 for a 100-byte file sends all of it from 0. The
  // viewer learns the offset really used from "from".
  if (offset < 0 || offset >= size) offset = 0;
  if (offset > 0 && ::fseeko(f.get(), off_t(offset), SEEK_SET) != 0) {
    if (clip) logf("续传定位失败（{}），改为整份重发: {}", offset, errText(errno));
    offset = 0;
    std::rewind(f.get());
  }

  // Chosen once for the whole transfer: the chunks stay with this carrier even if the peer link
  // comes up or drops midway.
  bool via = peerReady();
  if (!via && host_.directOnly()) {
    if (clip) logf("仅直连模式：直连未建立，取消发送文件 {}", quoteText(name));
    return fail(tx.directOnly);
  }

  // Starts after the checks, so a refused send never counts as busy; the later returns lower the
  // count through the destructor.
  BusyGuard busy(fileBusy, fileBusyAt, clock_.nowMs());
  auto start = steadyNow(clock_);
  Json begin{{"t", "file.begin"}, {"id", id},      {"name", utf8Text(name)},
             {"size", size},      {"from", offset}};
  if (clip) {
    begin["dir"] = "down";
    begin["clip"] = true;
  } else {
    begin["dir"] = utf8Text(dirOf(path));
    begin["path"] = utf8Text(path);
  }
  if (!host_.sendFileJSON(begin, via)) return fail(tx.channel);

  // Position in the file, not bytes sent: a resumed send starts counting at its offset.
  std::int64_t pos = offset;
  bool ok = true;
  std::vector<std::uint8_t> buf(kFileChunkData);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      Bytes chunk = buildFileChunk(id, ByteView(buf.data(), n));
      if (!pacedSend(chunk, via, gen)) {
        ok = false;
        break;
      }
      pos += std::int64_t(n);
    }
    // A short read means the end or a read error, and ferror tells which. A file of exactly 98,304
    // bytes takes two full reads and a third that returns 0.
    if (n < buf.size()) {
      ok = !std::ferror(f.get());
      break;
    }
  }
  Json end{{"t", "file.end"}, {"id", id}};
  // Read errors are reported with this same word.
  if (!ok) end["error"] = "transport";
  host_.sendFileJSON(end, via);

  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow(clock_) - start);
  std::int64_t kb = fp.rateNow() / 1024;
  if (!clip) {
    if (ok) logf("文件下发完成: {}（{} bytes，从 {} 起，用时 {}）", quoteText(name), size, offset, durationText(took));
  } else if (ok) {
    logf("文件回传完成: {}（{} bytes，从 {} 起，用时 {}，限速 {}KB/s）", quoteText(name), size, offset,
         durationText(took), kb);
  } else {
    logf("文件回传中断: {}（已发 {}/{}，用时 {}，限速 {}KB/s）", quoteText(name), pos, size, durationText(took), kb);
  }
  return ok;
}

bool FileService::sendFileChunkPaced(ByteView chunk, bool viaPeerLink) {
  // Uses the generation at the time of the call, so only a session end during this one chunk stops
  // it.
  return pacedSend(chunk, viaPeerLink, sendGen_);
}

bool FileService::pacedSend(ByteView chunk, bool viaPeerLink, std::uint64_t gen) {
  // The deadline is for one chunk, so a slow transfer may run far longer as long as each chunk
  // gets through in time.
  auto deadline = steadyNow(clock_) + kChunkGiveUp;
  for (;;) {
    // Checked on each turn, so a waiting send notices the session end after at most one sleep.
    if (sendGen_ != gen) return false;  // the session ended
    FileLinkState link;
    if (viaPeerLink) link = peerLink();
    std::uint64_t buffered = 0, limit = 0;
    // On the WebSocket path buffered stays 0, so only lag and round-trip time can slow the pacer
    // there.
    if (viaPeerLink && link.ready) {
      buffered = link.buffered;
      // The pacer sees trouble above twice this limit, so with no budget set that is 786,432
      // buffered bytes.
      limit = link.qBudget == 0 ? 393216 : std::max<std::uint64_t>(link.qBudget, kFileChunkData);
    }
    auto [lag, rtt] = host_.linkSignals();
    auto wait = fp.take(steadyNow(clock_), chunk.size(), buffered, limit, lag, rtt);
    if (wait.count() > 0) {
      // Checked only when the pacer says wait: a chunk with its tokens ready gets one try even
      // past the deadline.
      if (steadyNow(clock_) >= deadline) break;
      clock_.sleepNs(wait.count());
      continue;
    }
    bool sent = false;
    if (viaPeerLink) {
      sent = link.ready && links_->sendFileBinary(chunk);
    } else {
      sent = host_.sendBinaryOK(chunk);
    }
    if (sent) return true;
    if (steadyNow(clock_) >= deadline) break;
    // Pauses 10 ms so a closed carrier is not polled in a tight loop. The next try pays for the
    // chunk again, since take() has already used up its tokens.
    clock_.sleepNs(10'000'000);
  }
  logf("文件传输卡住超过 {}（直连={}，限速 {}KB/s），放弃本次",
       durationText(std::chrono::duration_cast<std::chrono::milliseconds>(kChunkGiveUp)), viaPeerLink,
       fp.rateNow() / 1024);
  return false;
}

}  // namespace omb::files
