#pragma once
// The host's side of remote file browsing and transfer: folder listings,
// downloads (browsed, shared-folder and clipboard files) paced by one shared
// filePacer, and uploads written into the shared folder or a chosen folder.
//
// Threads: onMessage/onBinary run on the task that received the message (the
// dispatcher or a data-channel callback), so the chunks of one upload are
// written in arrival order. Listing and sending run as tasks of their own
// (FileHost::runTask, or threads owned and joined by this object).
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "host/core/seams.h"
#include "host/files/steady_time.h"
#include "host/files/file_host.h"
#include "host/files/file_pacer.h"
#include "host/files/recv_upload.h"
#include "host/files/volumes.h"

namespace omb::files {

// Largest data part of one outgoing chunk.
inline constexpr std::size_t kFileChunkData = 49152;
inline constexpr auto kChunkGiveUp = std::chrono::seconds(12);
// Uploads open at once; each holds a descriptor until its "file.end".
inline constexpr std::size_t kMaxOpenUploads = 32;
// Chunks that arrive before their "file.begin" (text and binary can take
// different paths through the relay) are held per unknown id for this long
// and up to this many bytes, for at most this many ids at once.
inline constexpr auto kEarlyChunkWindow = std::chrono::seconds(2);
inline constexpr std::size_t kEarlyChunkBytes = 8388608;
inline constexpr std::size_t kEarlyChunkIds = 8;
// Ids of refused or failed uploads remembered, so their chunks are dropped
// rather than held.
inline constexpr std::size_t kRefusedIdsKept = 64;
// Every "fs.items" stays below this size; a bigger listing goes in parts.
inline constexpr std::size_t kListingPartBytes = 1 << 20;

class FileService final : public host::FileSink {
 public:
  // `links`: the session's peer links, whose media channel carries file
  // chunks when ready; null when the host has none (everything goes over the
  // WebSocket). The roles must outlive this object.
  FileService(FileHost& host, host::PeerLinks* links, VolumeLister& volumes,
              Clock& clock = systemClock());
  // Stops running sends, joins the tasks it owns, and removes the partial
  // files of uploads still open.
  ~FileService() override;
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // host::FileSink: the agent's dispatcher routes by type.
  void onMessage(const std::string& type, const Json& m) override;
  void onChunk(ByteView chunk) override { onBinary(chunk); }
  // The session ended: uploads left open are closed and their partial files
  // removed; running sends stop at their next chunk.
  void sessionEnded() override;
  bool busy() override { return fileBusy.load() > 0; }
  std::int64_t busyAt() override { return fileBusyAt.load(); }

  // Handles "fs.list", "fs.get", "file.list", "file.get", "file.begin" and
  // "file.end"; false for any other type.
  bool onMessage(const Json& msg);
  // A binary message from the viewer; false when it is not a file chunk.
  bool onBinary(ByteView msg);

  // The shared folder, created when missing.
  std::string sharedDir();
  // The steps behind onMessage; each runs on the calling thread.
  void fsListPath(const Json& msg);
  void fsGetPath(const Json& msg);
  bool fsSendPathAs(const std::string& path, std::int64_t offset, bool browse);
  void fsList();
  void fileGet(const Json& msg);  // picks the file now, sends in a task
  bool fsSend(const std::string& name);
  std::string pickClipFile(std::int64_t index, const std::string& name);
  bool fsSendPathFrom(const std::string& path, std::int64_t offset);
  void fsBegin(const Json& msg);
  void fsChunk(const std::string& id, ByteView data);
  void fsEnd(const Json& msg);

  // Waits on the pacer and sends; false when the transfer must be abandoned
  // (12 s without success, or the session ended).
  bool sendFileChunkPaced(ByteView chunk, bool viaPeerLink);
  // Over the media channel when the link is ready now, else the WebSocket.
  void sendFileSignal(const Json& msg);

  // The clipboard's file list (full paths), kept for "file.get".
  void setClipFiles(std::vector<std::string> files);
  std::vector<std::string> clipFilesNow();

  std::size_t openUploads();
  // Bytes of early chunks held for uploads not yet begun.
  std::size_t heldEarlyBytes();
  // Waits for the tasks this object started; for tests and shutdown.
  void waitIdle();

  filePacer fp;
  // Number of outgoing transfers running (non-zero: busy); the H.264 loop
  // reads it together with fileBusyAt (Unix ms of the latest start).
  std::atomic<int> fileBusy{0};
  std::atomic<std::int64_t> fileBusyAt{0};

 private:
  enum class SendKind { browse, clip };
  bool sendFile(const std::string& path, std::int64_t offset, SendKind kind);
  bool pacedSend(ByteView chunk, bool viaPeerLink, std::uint64_t gen);
  void runTask(std::function<void()> fn);
  // The pacer's view of the active link; not ready without peer links.
  FileLinkState peerLink();
  bool peerReady();
  void dropUpload(const std::shared_ptr<RecvUpload>& up, const char* why);
  // Under recvMu: forgets early chunks held past their window; answers the
  // ids dropped and their sizes, for logging outside the lock.
  std::vector<std::pair<std::string, std::size_t>> expireEarlyLocked(SteadyTime now);
  void logExpired(const std::vector<std::pair<std::string, std::size_t>>& gone);
  void refuseUpload(const std::string& id, const std::string& error);
  // Sends a listing, split into parts below kListingPartBytes.
  void sendListing(const std::string& path, const std::string& parent, Json items);

  FileHost& host_;
  host::PeerLinks* links_;
  VolumeLister& volumes_;
  Clock& clock_;
  std::atomic<std::uint64_t> sendGen_{0};
  std::atomic<bool> stopping_{false};

  std::mutex recvMu;
  std::map<std::string, std::shared_ptr<RecvUpload>> recv_;
  std::map<std::string, EarlyChunks> early_;
  std::deque<std::string> refused_;
  bool earlyFullLogged_ = false;

  std::mutex listMu_;  // one listing's parts at a time

  std::mutex clipMu;
  std::vector<std::string> clipFiles;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace omb::files
