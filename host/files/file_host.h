#pragma once
// What the file module asks of the agent. The peer link's file channel comes
// separately, as the host's `PeerLinks`. Every method may be called from any
// task (dispatcher, peer-link callbacks, the module's send tasks).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"

namespace omb::files {

class FileHost {
 public:
  virtual ~FileHost() = default;
  // One file-control message; over the media channel when `viaPeerLink` and
  // the link is ready, else over the server WebSocket (unless direct-only
  // refuses the fallback). True when written to a carrier.
  virtual bool sendFileJSON(const Json& msg, bool viaPeerLink) = 0;
  // One binary message on the server WebSocket; true when written.
  virtual bool sendBinaryOK(ByteView msg) = 0;
  // Direct-only mode: file traffic never falls back to the WebSocket.
  virtual bool directOnly() = 0;
  // Viewer's latest lag and round-trip time in ms, 0 when stale.
  virtual std::pair<std::int64_t, std::int64_t> linkSignals() = 0;
  // The configured shared folder, which is also where uploads land.
  virtual std::string sharedDirSetting() = 0;
  // The files on the desktop's clipboard now (full paths); empty when none
  // or when the host shares no clipboard.
  virtual std::vector<std::string> readClipboardFiles() { return {}; }
  // Runs one request on a task of the host's own and answers true. False
  // (the default) leaves `fn` alone: the module runs it on a thread it owns
  // and joins.
  virtual bool runTask(std::function<void()>& fn) {
    (void)fn;
    return false;
  }
};

// The active peer link as the pacer sees it, read from `host::PeerLinks`.
struct FileLinkState {
  bool ready = false;          // the link's ready flag
  std::uint64_t buffered = 0;  // bytes queued on its media channel
  std::uint64_t qBudget = 0;   // its media in-flight budget, 0 = none set
};

}  // namespace omb::files
