#pragma once
// What the file module needs from the rest of the host. The agent fills this
// in once; tests fill it with an in-memory link. Every function may be called
// from any task (dispatcher, peer-link callbacks, the module's send tasks).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/message.h"
#include "host/files/file_clock.h"

namespace omb::files {

// The active peer link as the pacer sees it.
struct FileLinkState {
  bool ready = false;          // the link's ready flag
  std::uint64_t buffered = 0;  // bytes queued on its media channel
  std::uint64_t qBudget = 0;   // its media in-flight budget, 0 = none set
};

struct FileContext {
  // One file-control message; over the media channel when `viaPeerLink` and
  // the link is ready, else over the server WebSocket (unless direct-only
  // refuses the fallback). True when written to a carrier.
  std::function<bool(const Json& msg, bool viaPeerLink)> sendFileJSON;
  // One binary message on the active link's media channel; false when the
  // link is not ready or the channel not open.
  std::function<bool(ByteView msg)> sendPeerBinary;
  // One binary message on the server WebSocket; true when written.
  std::function<bool(ByteView msg)> sendBinaryOK;
  std::function<FileLinkState()> peerLink;
  std::function<bool()> directOnly;
  // Viewer's latest lag and round-trip time in ms, 0 when stale.
  std::function<std::pair<std::int64_t, std::int64_t>()> linkSignals;
  // The configured shared folder, which is also where uploads land.
  std::function<std::string()> sharedDirSetting;
  // Roots shown for an empty "fs.list" path (see volumes.h).
  std::function<std::vector<std::string>()> listRoots;
  // Files on the host's clipboard, read afresh; empty until a clipboard is
  // wired in.
  std::function<std::vector<std::string>()> readClipboardFiles;
  // Runs one request in a task of its own. Unset: the module runs it on a
  // thread it owns and joins.
  std::function<void(std::function<void()>)> spawn;
  FileClock clock = FileClock::system();
};

}  // namespace omb::files
