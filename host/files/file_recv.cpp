// Incoming uploads: "file.begin" creates the file, chunks append to it,
// "file.end" closes it and tells the viewer how it went.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "host/files/file_service.h"
#include "host/files/names.h"
#include "host/files/recv_upload.h"
#include "host/files/utf8_text.h"

namespace omb::files {

namespace {

std::string errText(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr const char* kTooManyUploads = "同时上传的文件过多（最多 32 个），请等前面的文件传完再试";
constexpr const char* kEarlyOverflow = "文件数据早于开始消息到达且超过 8 MiB，已丢弃";

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `data`; the system error text on failure.
std::string writeAll(std::FILE* f, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = std::fwrite(data.data() + done, 1, data.size() - done, f);
    if (n == 0) return errText(errno ? errno : EIO);
    done += n;
  }
  return {};
}

// Appends one chunk; the caller holds `up.mu`. A failed write removes the
// partial file and keeps the error for "file.end".
void appendLocked(RecvUpload& up, ByteView data) {
  if (!up.f) return;  // failed earlier, or closed by the session end
  up.got += std::int64_t(data.size());
  std::string e = writeAll(up.f.get(), data);
  if (e.empty()) return;
  up.err = "write " + up.path + ": " + e;
  up.f.reset();
  std::error_code ec;
  std::filesystem::remove(up.path, ec);
  logf("写入文件失败，已删除部分文件: write {}: {}", quoteText(up.path), e);
}

}  // namespace

void FileService::fsBegin(const Json& msg) {
  std::string id = strField(msg, "id");
  if (id.empty()) {
    // Chunks whose header cannot be read carry an empty id; never match them.
    logf("上传缺少 id，已忽略: {}", quoteText(strField(msg, "name")));
    return;
  }
  std::string name = strField(msg, "name");
  auto sz = msg.find("size");
  bool sizeKnown = sz != msg.end() && sz->is_number();
  std::int64_t size = numInt(msg, "size");

  // Each open upload holds a descriptor until its "file.end": cap them, so
  // uploads never ended cannot starve listings and downloads.
  auto full = [&] { return recv_.size() >= kMaxOpenUploads && recv_.find(id) == recv_.end(); };
  bool refuse = false;
  std::vector<std::pair<std::string, std::size_t>> gone;
  {
    std::lock_guard lock(recvMu);
    gone = expireEarlyLocked(steadyNow(clock_));
    refuse = full();
  }
  logExpired(gone);
  if (refuse) {
    logf("拒绝上传 {}: 同时上传已达 {} 个", quoteText(name), kMaxOpenUploads);
    refuseUpload(id, kTooManyUploads);
    return;
  }

  std::string target = sharedDir();
  std::string dir(trimSpace(strField(msg, "dir")));
  if (!dir.empty()) {
    std::string cleaned = cleanPath(dir);
    if (isFolder(cleaned)) target = cleaned;
  }
  std::string safe = safeName(name);

  // "x" refuses an existing path (a link included), so a name that became
  // taken after the check is never overwritten: look for the next free one.
  std::string path;
  FilePtr f;
  int err = 0;
  for (int attempt = 0; attempt < 4 && !f; ++attempt) {
    path = uniquePath(target, safe, clock_.nowNs());
    errno = 0;
    f.reset(std::fopen(path.c_str(), "w+xbe"));
    err = errno;
    if (!f && err != EEXIST) break;
  }
  if (!f) {
    std::string why = errText(err ? err : EIO);
    logf("创建文件失败: open {}: {}", quoteText(path), why);
    refuseUpload(id, utf8Text("open " + path + ": " + why));
    return;
  }
  // Unbuffered: a full disk shows on the write of the chunk that hit it.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);

  auto up = std::make_shared<RecvUpload>();
  up->f = std::move(f);
  up->path = path;
  up->size = size;
  up->sizeKnown = sizeKnown;
  std::shared_ptr<RecvUpload> replaced;
  {
    // Held chunks are written before any later one: those find the upload
    // and then wait for this lock.
    std::lock_guard upLock(up->mu);
    EarlyChunks held;
    {
      std::lock_guard lock(recvMu);
      refuse = full();
      if (!refuse) {
        auto& slot = recv_[id];
        replaced = std::move(slot);
        slot = up;
        if (auto it = early_.find(id); it != early_.end()) {
          held = std::move(it->second);
          early_.erase(it);
        }
        std::erase(refused_, id);
      }
    }
    if (!refuse && held.overflow) {
      // Part of the data is gone; fail the upload now rather than store a
      // file with a hole.
      up->err = kEarlyOverflow;
      up->f.reset();
    } else if (refuse) {
      up->f.reset();
    }
    if (!up->f) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    for (auto& b : held.data) appendLocked(*up, b);
  }
  if (refuse) {
    logf("拒绝上传 {}: 同时上传已达 {} 个", quoteText(name), kMaxOpenUploads);
    refuseUpload(id, kTooManyUploads);
    return;
  }
  if (replaced) dropUpload(replaced, "同一 id 重新开始");
  logf("接收文件: {} ({} bytes)", quoteText(path), size);
}

void FileService::refuseUpload(const std::string& id, const std::string& error) {
  {
    std::lock_guard lock(recvMu);
    early_.erase(id);
    std::erase(refused_, id);
    refused_.push_back(id);
    if (refused_.size() > kRefusedIdsKept) refused_.pop_front();
  }
  sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", ""}, {"error", error}});
}

std::vector<std::pair<std::string, std::size_t>> FileService::expireEarlyLocked(SteadyTime now) {
  std::vector<std::pair<std::string, std::size_t>> gone;
  for (auto it = early_.begin(); it != early_.end();) {
    if (now - it->second.first >= kEarlyChunkWindow) {
      if (!it->second.overflow) gone.emplace_back(it->first, it->second.size);  // else logged
      it = early_.erase(it);  // frees the held data
    } else {
      ++it;
    }
  }
  if (!gone.empty()) earlyFullLogged_ = false;
  return gone;
}

void FileService::logExpired(const std::vector<std::pair<std::string, std::size_t>>& gone) {
  for (auto& [id, n] : gone)
    logf("上传数据块等不到开始消息，已丢弃: id={}（{} bytes）", quoteText(id), n);
}

std::size_t FileService::heldEarlyBytes() {
  std::lock_guard lock(recvMu);
  std::size_t n = 0;
  for (auto& [id, e] : early_) n += e.size;
  return n;
}

void FileService::fsChunk(const std::string& id, ByteView data) {
  if (id.empty()) return;
  std::shared_ptr<RecvUpload> up;
  std::vector<std::pair<std::string, std::size_t>> gone;
  const char* note = nullptr;  // logged once per id (or once while the table is full)
  {
    std::lock_guard lock(recvMu);
    SteadyTime now = steadyNow(clock_);
    gone = expireEarlyLocked(now);
    if (auto it = recv_.find(id); it != recv_.end()) {
      up = it->second;
    } else if (std::find(refused_.begin(), refused_.end(), id) == refused_.end()) {
      // Not begun yet: hold it for a while.
      auto e = early_.find(id);
      if (e == early_.end() && early_.size() < kEarlyChunkIds) {
        e = early_.try_emplace(id).first;
        e->second.first = now;
      }
      if (e == early_.end()) {
        if (!earlyFullLogged_) note = "暂存已满";
        earlyFullLogged_ = true;
      } else if (e->second.overflow || e->second.size + data.size() > kEarlyChunkBytes) {
        if (!e->second.overflow) note = "超过 8 MiB";
        e->second.overflow = true;
        // The upload cannot be whole any more; what is held is of no use.
        e->second.data.clear();
        e->second.data.shrink_to_fit();
        e->second.size = 0;
      } else {
        e->second.data.emplace_back(data.begin(), data.end());
        e->second.size += data.size();
      }
    }
  }
  logExpired(gone);
  if (note) logf("上传数据块早于开始消息，{}，已丢弃: id={}", note, quoteText(id));
  if (!up) return;
  std::lock_guard lock(up->mu);
  appendLocked(*up, data);
}

void FileService::fsEnd(const Json& msg) {
  std::string id = strField(msg, "id");
  std::shared_ptr<RecvUpload> up;
  std::vector<std::pair<std::string, std::size_t>> gone;
  {
    std::lock_guard lock(recvMu);
    gone = expireEarlyLocked(steadyNow(clock_));
    auto it = recv_.find(id);
    if (it != recv_.end()) {
      up = std::move(it->second);
      recv_.erase(it);
    } else {
      early_.erase(id);  // never begun: its held chunks are of no use
    }
  }
  logExpired(gone);
  if (!up) return;
  std::string err, path;
  {
    std::lock_guard lock(up->mu);
    path = up->path;
    err = up->err;
    if (up->f) {
      if (std::fclose(up->f.release()) != 0 && err.empty())
        err = "close " + path + ": " + errText(errno ? errno : EIO);
      if (err.empty() && up->sizeKnown && up->got != up->size)
        err = fmt::format("文件不完整：收到 {} bytes，应为 {} bytes", up->got, up->size);
      if (!err.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    }
  }
  if (!err.empty()) {
    logf("文件接收失败: {}: {}", quoteText(path), quoteText(err));
    sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", ""}, {"error", utf8Text(err)}});
    return;
  }
  logf("文件接收完成: {}", quoteText(path));
  sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", utf8Text(baseOf(path))}});
}

}  // namespace omb::files
