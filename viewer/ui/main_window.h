#pragma once
// The Qt window that hosts the App: turns window-system events into App
// calls and paints the App's frame. Created and used on the GUI thread only.
#include <memory>
#include <string>

#include "viewer/ui/ports.h"

class QWidget;

namespace omb::viewer {

class App;

class MainWindow {
 public:
  MainWindow();
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  WindowPort& port();
  // Events reach the App from now on; it must outlive the window.
  void attach(App* app);
  // Titled, 1100 × 720 centred on the primary screen, the 120 ms timer on.
  void show();
  QWidget* widget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace omb::viewer
