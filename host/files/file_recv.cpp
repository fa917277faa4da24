// Incoming uploads: "file.begin" creates the file, chunks append to it,
// "file.end" closes it and tells the viewer how it went.
#include <sys/stat.h>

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

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `data`; the system error text on failure.
std::string writeAll(std::FILE* f, const std::string& path, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = std::fwrite(data.data() + done, 1, data.size() - done, f);
    if (n == 0) return "write " + path + ": " + errText(errno ? errno : EIO);
    done += n;
  }
  return {};
}

}  // namespace

void FileService::fsBegin(const Json& msg) {
  std::string id = strField(msg, "id");
  if (id.empty()) {
    // Chunks whose header cannot be read carry an empty id; never match them.
    logf("上传缺少 id，已忽略: {}", quotedText(strField(msg, "name")));
    return;
  }
  std::string name = strField(msg, "name");
  auto sz = msg.find("size");
  bool sizeKnown = sz != msg.end() && sz->is_number();
  std::int64_t size = numInt(msg, "size");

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
    path = uniquePath(target, safe, clock_.unixNanos());
    errno = 0;
    f.reset(std::fopen(path.c_str(), "w+xbe"));
    err = errno;
    if (!f && err != EEXIST) break;
  }
  if (!f) {
    std::string e = "open " + path + ": " + errText(err ? err : EIO);
    logf("创建文件失败: {}", e);
    sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", ""}, {"error", utf8Text(e)}});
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
    std::lock_guard lock(recvMu);
    auto& slot = recv_[id];
    replaced = std::move(slot);
    slot = up;
  }
  if (replaced) dropUpload(replaced, "同一 id 重新开始");
  logf("接收文件: {} ({} bytes)", path, size);
}

void FileService::fsChunk(const std::string& id, ByteView data) {
  if (id.empty()) return;
  std::shared_ptr<RecvUpload> up;
  {
    std::lock_guard lock(recvMu);
    auto it = recv_.find(id);
    if (it == recv_.end()) return;
    up = it->second;
  }
  std::lock_guard lock(up->mu);
  if (!up->f) return;  // failed earlier, or closed by the session end
  up->got += std::int64_t(data.size());
  std::string e = writeAll(up->f.get(), up->path, data);
  if (e.empty()) return;
  up->err = e;
  up->f.reset();
  std::error_code ec;
  std::filesystem::remove(up->path, ec);
  logf("写入文件失败，已删除部分文件: {}", e);
}

void FileService::fsEnd(const Json& msg) {
  std::string id = strField(msg, "id");
  std::shared_ptr<RecvUpload> up;
  {
    std::lock_guard lock(recvMu);
    auto it = recv_.find(id);
    if (it == recv_.end()) return;
    up = std::move(it->second);
    recv_.erase(it);
  }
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
    logf("文件接收失败: {}: {}", path, err);
    sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", ""}, {"error", utf8Text(err)}});
    return;
  }
  logf("文件接收完成: {}", path);
  sendFileSignal(Json{{"t", "file.saved"}, {"id", id}, {"name", utf8Text(baseOf(path))}});
}

}  // namespace omb::files
