#pragma once
// The host's clipboard as the viewer shares it: the watcher's look at the
// desktop clipboard ("clip.set" on new text, "clip.files" on a file list or,
// with "image" true, on a picture kept as a PNG file the viewer fetches) and
// the viewer's requests to read it or to put text, a picture or files from
// the shared folder on it.
//
// Threads: `watchTick` runs on the agent's watcher task, `onMessage` on the
// dispatcher's; one lock keeps a tick from reading the clipboard halfway
// through a write made for the viewer, so that write is never echoed back.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/message.h"
#include "host/core/platform.h"
#include "host/core/seams.h"

namespace omb::clip {

// Clipboard text longer than this is not pushed to the viewer.
inline constexpr std::size_t kMaxTextOut = 262144;
// What the viewer may put on the clipboard.
inline constexpr std::size_t kMaxTextIn = 1u << 20;
inline constexpr std::uintmax_t kMaxPictureFile = 16u << 20;
// The watcher ignores the clipboard this long after a write for the viewer.
inline constexpr std::int64_t kSuppressMs = 400;

// What the clipboard module asks of the agent. Any task may call it.
class ClipHost {
 public:
  virtual ~ClipHost() = default;
  virtual void sendJSON(const Json& m) = 0;
  // The shared folder, created when missing; empty when none is set.
  virtual std::string sharedDir() = 0;
  // The clipboard's files as "file.get" picks them by index.
  virtual void setClipFiles(std::vector<std::string> paths) = 0;
  // Where a picture copied on this desktop is kept for the viewer to fetch
  // (a file of the host's own, replaced by the next picture).
  virtual std::string pictureFile() = 0;
};

// One item per path, in order: "name", "size" (0 for folders and paths that
// cannot be examined), "dir".
Json clipItems(const std::vector<std::string>& paths);

// The file `name` stands for in `dir`: its last element only, and never a
// place outside `dir` through a symbolic link. Empty when it escapes or
// `dir` is empty.
std::string sharedFile(const std::string& dir, const std::string& name);

class ClipService final : public host::ClipSink {
 public:
  // The roles must outlive this object.
  ClipService(ClipHost& host, host::Clipboard& board, Clock& clock);
  ClipService(const ClipService&) = delete;
  ClipService& operator=(const ClipService&) = delete;

  void onMessage(const std::string& type, const Json& m) override;
  void watchTick() override;

 private:
  void clipGet();
  void clipSet(const Json& m);
  void clipImage(const Json& m);
  void clipSetFiles(const Json& m);
  void done(const Json& m, const std::string& err);
  void toast(const std::string& msg);
  // After a write for the viewer: the new contents count as seen.
  void wrote(std::vector<std::string> files);
  bool suppressed();
  // A picture on the clipboard: kept in its file and announced; false when
  // there is none (or the same one again, or one too large to keep).
  bool announcePicture(std::uint32_t seq);

  ClipHost& host_;
  host::Clipboard& board_;
  Clock& clock_;
  std::mutex mu_;  // one clipboard operation at a time, and the fields below
  std::string lastClip_;
  std::uint64_t lastPicture_ = 0;  // digest of the picture last announced
  std::uint32_t lastClipSeq_ = 0;
  bool seqKnown_ = false;
  std::int64_t suppressUntil_ = 0;  // Clock::monoMs
};

}  // namespace omb::clip
