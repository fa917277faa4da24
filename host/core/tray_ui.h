#pragma once
// The tray icon and status panel: what the agent shows of itself
// (`UiSnapshot`, through the `PanelHost` role), what the desktop's tray and
// panel report (`TrayEvents`) and what they can be asked to do (`TrayUi`, the
// platform seam; one back end per desktop, a fake in tests).
#include <string>
#include <vector>

namespace omb::host {

// A copy taken for one paint or tooltip update; nothing in it is live.
struct UiSnapshot {
  bool online = false;        // registered with the signaling server
  bool active = false;        // a viewer session is running
  std::string code;           // "device_id"
  std::string bindCode;       // "bind_code"
  std::string viewerIP;       // set by "session.start", cleared by "session.end"
  std::string sid;            // session identity
  std::string serverURL;
  std::string sharedDir;
  bool fixedCode = false;
  int scrW = 0, scrH = 0;     // capture size, 0 before the first capture
  // Filled by the tray from what start-up learnt.
  bool elevated = false;
  int embeddedPort = 0;       // 0: the server is not the embedded one
  bool firewallOpen = false;  // inbound connections reach the embedded ports
  std::vector<std::string> logTail;  // oldest first, at most 4
  int pid = 0;
};

// The fixed-code toggle's outcome.
struct FixedCodeChange {
  bool fixed = false;
  std::string code;
  bool saved = false;
};

// What the tray may ask of the agent.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  // Copied under the agent's lock; cheap, called every second.
  virtual UiSnapshot uiSnapshot() const = 0;
  // Flips "fixed_code" and saves the configuration.
  virtual FixedCodeChange toggleFixedCode() = 0;
  // Orderly end of the host: the connection loop returns.
  virtual void quitHost() = 0;
};

// One line of the tray's context menu; id 0 is a separator.
struct TrayMenuItem {
  int id = 0;
  std::string text;
  bool checkable = false;
  bool checked = false;
};

// Reported by the back end on its UI thread.
class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  virtual UiSnapshot snapshot() = 0;
  virtual std::vector<TrayMenuItem> menu() = 0;
  virtual void menuChosen(int id) = 0;
  // Region 1..5 of the panel under a released left button.
  virtual void panelButton(int region) = 0;
  // The window manager closed the panel (it is hidden, not destroyed).
  virtual void panelClosed() = 0;
  // Left click or double click on the icon.
  virtual void iconActivated() = 0;
  // Every 1000 ms.
  virtual void tick() = 0;
};

// The desktop side. `start` and `stop` from the owner's thread; the methods
// marked "any thread" only post to the UI thread and never wait for it; the
// rest are called from `TrayEvents` on the UI thread.
class TrayUi {
 public:
  virtual ~TrayUi() = default;
  // Starts the UI thread and shows the panel when `showPanel`; false with
  // `error` set when there is no desktop to show anything on.
  virtual bool start(TrayEvents& events, bool showPanel, std::string* error) = 0;
  // Ends the UI thread; safe to call twice.
  virtual void stop() = 0;
  // True when a tray holds the icon.
  virtual bool iconShown() = 0;
  virtual int dpi() = 0;
  // any thread
  virtual void showPanel() = 0;
  virtual void hidePanel() = 0;
  virtual void repaint() = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual void balloon(const std::string& title, const std::string& text) = 0;
  virtual void removeIcon() = 0;
  // UI thread
  virtual void warn(const std::string& title, const std::string& text) = 0;
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  virtual bool copyText(const std::string& text, std::string* error) = 0;
  // Opens a folder in the file manager, or a file in its viewer.
  virtual void openPath(const std::string& path) = 0;
};

}  // namespace omb::host
