#pragma once
// The tray's behaviour, apart from any desktop: the menu, what each menu
// item and panel button does, the once-a-second tooltip refresh. It talks
// to the agent through `PanelHost` and to the desktop through `TrayUi`.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/tray_ui.h"

namespace omb::host::tray {

enum MenuId {
  kMenuOpenPanel = 101,
  kMenuCopyCode = 102,
  kMenuOpenLog = 103,
  kMenuQuit = 104,
  kMenuOpenShared = 105,
  kMenuOpenData = 106,
  kMenuFixedCode = 107,
};

// What start-up learnt that the agent does not keep.
struct TrayFacts {
  bool elevated = false;
  int embeddedPort = 0;
  bool firewallOpen = false;
  std::string dataDir;
  std::string logPath;
};

class TrayController final : public TrayEvents {
 public:
  TrayController(PanelHost& host, TrayUi& ui, TrayFacts facts);
  ~TrayController() override;
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Starts the desktop side; false (logged) when there is none, and the
  // host runs on without UI.
  bool start(bool showPanel);
  // A later start asked to be shown; any thread.
  void wake();

  UiSnapshot snapshot() override;
  std::vector<TrayMenuItem> menu() override;
  void menuChosen(int id) override;
  void panelButton(int region) override;
  void panelClosed() override;
  void iconActivated() override;
  void tick() override;

 private:
  void copyCode();
  void toggleFixedCode();
  void openFolder(const std::string& dir);
  void openLog();
  void confirmQuit();
  void hiddenOnce(const char* title);

  PanelHost& host_;
  TrayUi& ui_;
  TrayFacts facts_;
  bool started_ = false;
  std::atomic<bool> hideNoted_{false};
  std::mutex tipMu_;
  std::string tooltip_;
};

}  // namespace omb::host::tray
