#pragma once
// The viewer's side of file transfer, without widgets: downloads into the
// local download folder (chunks that come before their "file.begin" are held
// within limits), the single upload, the remote panel's state, and what the
// progress card shows. The window draws from browser() and progress(), and
// gets notices, message boxes and repaint requests through FileUiHooks.
//
// Threads: onFileMsg/onFileChunk run on the session thread that delivered the
// message; startUploadTo and the panel calls on the window thread; the upload
// runs on a thread this object owns and joins. dlMu and the pending lock are
// never held together.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/message.h"

namespace omb::viewer::files {

inline constexpr std::size_t kMaxPendingIds = 8;
inline constexpr std::size_t kMaxPendingBytes = 8388608;
inline constexpr std::size_t kUploadPiece = 49152;
// The largest picture fetched into memory for the clipboard.
inline constexpr std::size_t kMaxClipPicture = 16u << 20;

// How file traffic leaves the viewer (the session's media path).
struct FileSender {
  std::function<bool()> hasSession;
  std::function<bool(const std::string& json)> sendMediaText;
  std::function<bool(const std::string& json)> sendMediaBinaryText;
  // Waits while the media channel is full; false when the link is gone.
  std::function<bool(ByteView msg)> sendMediaBinary;
};

// What the window provides. Called from any thread; the window queues them.
struct FileUiHooks {
  std::function<void(const std::string& text)> notice;
  std::function<void()> repaint;
  std::function<void(const std::string& title, const std::string& text)> warningBox;
  Clock* clock = nullptr;  // null: the system clock
  // A picture the host copied, fetched for this computer's clipboard (PNG).
  std::function<void(Bytes png)> clipPicture;
};

struct browseItem {
  std::string Name;
  std::int64_t Size = 0;
  bool Dir = false;
  std::int64_t MTime = 0;
};

struct fileBrowser {
  std::string Path;  // empty: the host's root list
  std::string Parent;
  std::vector<browseItem> Items;
  int Sel = -1;
  int Scroll = 0;
  bool Loading = false;
};

struct ProgressCard {
  std::string text;
  double percent = 0;  // 0..100
};

struct downloadTask;
struct uploadTask;

class FileTransfers {
 public:
  FileTransfers(FileSender sender, FileUiHooks ui, std::string downloadFolder);
  ~FileTransfers();  // stops and joins the upload
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // Session side.
  void onFileMsg(const Json& msg);
  void beginDownload(const Json& msg);
  void onFileChunk(ByteView msg);
  // The session ended: open downloads are closed (kept as received), the
  // panel closes.
  void sessionEnded();

  // Window side.
  void downloadFile(const std::string& remotePath, const std::string& name, std::int64_t size,
                    std::int64_t offset = 0);
  void openBrowser(const std::string& path = "");  // empty state, lists `path`
  void closeBrowser();
  bool browserOpen();
  void browserList(const std::string& path);
  std::optional<fileBrowser> browser();  // a copy for drawing
  // True when the selection changed.
  bool setSelection(int sel);
  // Moves the first shown row by `delta`, kept within 0 .. items - rows.
  void scrollBrowser(int delta, int rowsShown);
  // Opens the selected folder or downloads the selected file; false when
  // nothing is selected.
  bool browserActivate();
  // Downloads the selected file (the "下载" button).
  bool downloadSelected();
  void startUploadTo(const std::string& localPath, const std::string& remoteFolder);
  // An upload from memory under `name` (a copied picture); its transfer id,
  // or empty with the reason in `why` (nothing when there is no session).
  std::string startUploadData(const std::string& name, Bytes data, const std::string& remoteFolder,
                              std::string& why);
  // A dropped file (the first of a drop).
  void onDropFile(const std::string& localPath);

  // The files on the host's clipboard ("clip.files"), shown as the panel's
  // "剪贴板文件" group and fetched by index; an empty list clears it.
  void setClipFiles(std::vector<browseItem> items);
  std::vector<browseItem> clipFiles();
  // Asks for every file of the group (folders cannot be fetched and are
  // skipped with a notice); the number asked for.
  int downloadClipFiles();
  // Fetches the host's copied picture (its only clipboard file, `name`) into
  // memory for clipPicture instead of the download folder.
  void fetchClipPicture(const std::string& name);

  std::size_t dlCount();
  // Nothing when no transfer shows; an upload wins over downloads.
  std::optional<ProgressCard> progress();
  // Drops a finished upload once its 1.2 s / 1.5 s are over; true when the
  // card changed (repaint). The window's timer calls it.
  bool tick();
  bool uploadRunning();

 private:
  // Takes the single upload slot for `task`; false (with the box shown) when
  // another upload runs.
  bool claimUpload(const std::shared_ptr<uploadTask>& task, const std::string& remoteFolder);
  void runUpload(std::shared_ptr<uploadTask> task, std::string remoteFolder);
  void upErr(const std::shared_ptr<uploadTask>& task, const std::string& text);
  void endDownload(const Json& msg);
  void beginPictureDownload(const std::string& id, const std::string& name, std::int64_t size);
  void endPictureDownload(downloadTask& task, const std::string& error);
  // Files the download under its id and writes the chunks that came first.
  void startTask(const std::shared_ptr<downloadTask>& task);
  void onListing(const Json& msg);  // "fs.items", whole or one part
  void notice(const std::string& t);
  void repaint();
  Clock& clock();
  std::int64_t nowMs();

  FileSender sender_;
  FileUiHooks ui_;
  std::string downloadFolder_;

  std::mutex dlMu;
  std::map<std::string, std::shared_ptr<downloadTask>> dl;

  struct pendingChunks {
    std::vector<Bytes> data;
    std::size_t size = 0;
  };
  std::mutex pendMu;
  std::map<std::string, pendingChunks> pending;

  std::mutex upMu;
  std::shared_ptr<uploadTask> up;
  std::thread upThread_;
  std::atomic<bool> stopping_{false};

  std::mutex brMu;
  std::optional<fileBrowser> br;
  std::size_t brNextPart_ = 0;  // the "part" a listing in progress expects next
  std::vector<browseItem> clip_;  // under brMu
  std::string pictureWanted_;     // under dlMu: the picture fetch under way
};

}  // namespace omb::viewer::files
