#pragma once
// One offscreen QApplication for the whole test binary, kept until exit
// (fonts cached by the painter stay valid across suites).
#include <QApplication>

namespace omb::viewer::test {

inline void ensureQtApp() {
  if (QApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "viewer_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

}  // namespace omb::viewer::test
