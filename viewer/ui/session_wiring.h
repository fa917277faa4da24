#pragma once
// Joins the window to the session and decoder modules: the real session
// behind SessionLink, its events posted to the window thread through
// SessionSink, and the self-tests of the first live view.
#include <functional>
#include <memory>
#include <string>

#include "viewer/session/offer_peer.h"
#include "viewer/ui/app.h"

namespace omb::viewer {

struct Config;
class FrameDecoder;
struct SessionSettings;

// Adjusts the settings of each new session (tests swap the peer link and
// the LAN lookup).
using SessionTweak = std::function<void(SessionSettings&)>;

// Window thread. Creates and connects a session for `code`; null when it
// cannot be created.
std::shared_ptr<SessionLink> startSession(const std::string& code, SessionSink sink, Config& cfg,
                                          FrameDecoder& decoder, const PeerFactory& peers, App* app,
                                          const SessionTweak& tweak = {});

// Command-line self-tests, each run once per process.
struct SelfTests {
  std::string upload, download, ls, mouse;
  // Waits after entering the remote view, in ms.
  int mouseDelay = 1500;
  int lsDelay = 800;
  int uploadDelay = 1200;
  int downloadDelay = 3000;  // after the upload step
};

// Window thread, on entering the remote view: starts the pending self-tests
// and clears their parameters.
void runSelfTests(SelfTests& t, App* app);

}  // namespace omb::viewer
