/*
 * Routes the viewer's file messages to the steps that answer them and owns the state those steps
 * share. The fs.list and fs.get requests go through runTask, while uploads and the shared-folder
 * requests are handled on the calling thread. Open uploads sit in recv_ under recvMu, and each has
 * its own lock for its file. Raising sendGen_ tells running sends to stop, which both sessionEnded
 * and the destructor do before they drop the uploads left open.
 */
#include "host/files/file_service.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/log.h"
#include "common/media.h"
#include "common/text.h"
#include "host/files/recv_upload.h"
#include "host/files/utf8_text.h"

namespace omb::files {

FileService::FileService(FileHost& host, host::PeerLinks* links, VolumeLister& volumes,
                         Clock& clock)
    : host_(host), links_(links), volumes_(volumes), clock_(clock) {}

FileService::~FileService() {
  // Set before waitIdle takes tasksMu_, so a racing runTask either has its thread in the list to
  // be joined or sees the flag and starts none.
  stopping_ = true;
  ++sendGen_;
  waitIdle();
  std::map<std::string, std::shared_ptr<RecvUpload>> open;
  {
    std::lock_guard lock(recvMu);
    open.swap(recv_);
  }
  for (auto& [id, up] : open) dropUpload(up, "程序退出");
}

void FileService::onMessage(const std::string& type, const Json& m) {
  (void)type;  // the message carries its own
  onMessage(m);
}

bool FileService::onMessage(const Json& msg) {
  std::string t = msgType(msg);
  if (t == "fs.list") {
    // The message is captured by value because the task can outlive the caller's reference.
    runTask([this, msg] { fsListPath(msg); });
  } else if (t == "fs.get") {
    runTask([this, msg] { fsGetPath(msg); });
  } else if (t == "file.list") {
    fsList();
  } else if (t == "file.get") {
    fileGet(msg);
  } else if (t == "file.begin") {
    fsBegin(msg);
  } else if (t == "file.end") {
    fsEnd(msg);
  } else {
    return false;
  }
  return true;
}

bool FileService::onBinary(ByteView msg) {
  auto chunk = parseFileChunk(msg);
  if (!chunk) return false;
  fsChunk(chunk->id, chunk->data);
  return true;
}

void FileService::sessionEnded() {
  ++sendGen_;
  std::map<std::string, std::shared_ptr<RecvUpload>> open;
  std::map<std::string, EarlyChunks> held;
  {
    // The maps are only swapped out under recvMu. Closing and deleting files, which may wait on an
    // upload's own lock, happens after it is released.
    std::lock_guard lock(recvMu);
    open.swap(recv_);
    held.swap(early_);
    refused_.clear();
    earlyFullLogged_ = false;
  }
  for (auto& [id, up] : open) dropUpload(up, "会话结束");
}

void FileService::dropUpload(const std::shared_ptr<RecvUpload>& up, const char* why) {
  std::lock_guard lock(up->mu);
  // A null f means the upload is already closed, so its file is left alone and a second call does
  // nothing.
  bool wasOpen = up->f != nullptr;
  up->f.reset();
  if (wasOpen) {
    std::error_code ec;
    std::filesystem::remove(up->path, ec);
    logf("上传未完成，已删除部分文件（{}）: {}", why, quoteText(up->path));
  }
}

std::string FileService::sharedDir() {
  std::string dir = host_.sharedDirSetting();
  if (dir.empty()) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void FileService::sendFileSignal(const Json& msg) { host_.sendFileJSON(msg, peerReady()); }

bool FileService::peerReady() { return links_ && links_->state().ready; }

FileLinkState FileService::peerLink() {
  if (!links_) return {};
  host::LinkState st = links_->state();
  if (!st.ready) return {};
  return FileLinkState{true, st.buffered, links_->mediaBudget()};
}

void FileService::setClipFiles(std::vector<std::string> files) {
  std::lock_guard lock(clipMu);
  clipFiles = std::move(files);
}

std::vector<std::string> FileService::clipFilesNow() {
  std::lock_guard lock(clipMu);
  return clipFiles;
}

std::size_t FileService::openUploads() {
  std::lock_guard lock(recvMu);
  return recv_.size();
}

void FileService::runTask(std::function<void()> fn) {
  if (host_.runTask(fn)) return;
  std::lock_guard lock(tasksMu_);
  if (stopping_) return;
  // Reap finished tasks so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      // Join comes before erase, since destroying a joinable std::thread ends the program. The
      // flag is set as the thread's last step, so the wait is short.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            logf("文件任务异常: {}", e.what());
                          }
                          *done = true;
                        }),
                        done});
}

void FileService::waitIdle() {
  std::vector<Task> all;
  {
    std::lock_guard lock(tasksMu_);
    all.swap(tasks_);
  }
  // Joined outside tasksMu_, so a long task does not block runTask callers.
  for (auto& t : all) t.thread.join();
}

}  // namespace omb::files
