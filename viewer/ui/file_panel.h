#pragma once
// The window's side of file transfer: the transfers themselves, bound to
// whichever session is current, and the panel's double-click tracking.
// The App owns one and paints the panel and the progress card from it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/files/file_transfers.h"
#include "viewer/ui/ports.h"

namespace omb::viewer {

// Two presses on the same row within this many ms open it.
inline constexpr std::int64_t kRowDoubleClickMs = 500;
// Dropped names longer than this (UTF-16 units) are not read.
inline constexpr std::size_t kDropNameRoom = 1023;

class FilePanel {
 public:
  FilePanel(files::FileUiHooks ui, std::string downloadFolder);
  FilePanel(const FilePanel&) = delete;
  FilePanel& operator=(const FilePanel&) = delete;

  files::FileTransfers& transfers() { return transfers_; }
  // Any thread. The session file traffic goes through; null: none.
  void setSession(std::shared_ptr<SessionLink> s);

  // Window thread. True when this press on `row` completes a double click.
  bool pressRow(int row, std::int64_t nowMs);

 private:
  std::shared_ptr<SessionLink> link();
  files::FileSender sender();

  std::mutex mu_;
  std::shared_ptr<SessionLink> link_;
  int lastRow_ = -1;
  std::int64_t lastPressAt_ = 0;
  // Last: its upload thread uses the link above until it is joined.
  files::FileTransfers transfers_;
};

// The first dropped name when it can be taken whole, else empty.
std::string firstDroppedName(const std::vector<std::string>& names);

}  // namespace omb::viewer
