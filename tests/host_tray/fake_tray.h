/*
 * Stands in for the desktop and the agent so that tray code can run without a screen. Tests set
 * the switches first, then read back what was asked of the desktop from the counters and lists.
 * The agent's snapshot sits behind a mutex, so it can be changed while another thread reads it.
 */
#pragma once
// A desktop that records what the tray asks of it, and an agent stand-in.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/core/tray_ui.h"

namespace omb::host::test {

struct FakeTrayUi final : TrayUi {
  bool startOK = true;
  bool started = false, stopped = false, shownAtStart = false;
  bool clipboardWorks = true;
  bool answerYes = false;
  int shows = 0, hides = 0, repaints = 0, iconRemovals = 0;
  std::vector<std::string> tooltips, opened, copied;
  std::vector<std::pair<std::string, std::string>> balloons, warnings, questions;

  // The events object is ignored, so clicks never come from here. On failure `started` stays false
  // and the error is written unchecked, so callers must pass a valid pointer.
  bool start(TrayEvents&, bool showPanel, std::string* error) override {
    if (!startOK) {
      *error = "no display";
      return false;
    }
    started = true;
    shownAtStart = showPanel;
    return true;
  }
  void stop() override { stopped = true; }
  bool iconShown() override { return true; }
  int dpi() override { return 96; }
  void showPanel() override { shows++; }
  void hidePanel() override { hides++; }
  void repaint() override { repaints++; }
  void setTooltip(const std::string& t) override { tooltips.push_back(t); }
  void balloon(const std::string& a, const std::string& b) override { balloons.emplace_back(a, b); }
  void removeIcon() override { iconRemovals++; }
  void warn(const std::string& a, const std::string& b) override { warnings.emplace_back(a, b); }
  bool confirm(const std::string& a, const std::string& b) override {
    questions.emplace_back(a, b);
    return answerYes;
  }
  // A refused copy leaves `copied` unchanged; here too `error` must not be null.
  bool copyText(const std::string& text, std::string* error) override {
    if (!clipboardWorks) {
      *error = "no owner";
      return false;
    }
    copied.push_back(text);
    return true;
  }
  void openPath(const std::string& p) override { opened.push_back(p); }
};

struct FakePanelHost final : PanelHost {
  // Mutable because the const uiSnapshot() has to lock it.
  mutable std::mutex mu;
  UiSnapshot snap;
  int quits = 0;
  UiSnapshot uiSnapshot() const override {
    std::lock_guard lk(mu);
    return snap;
  }
  FixedCodeChange toggleFixedCode() override {
    std::lock_guard lk(mu);
    snap.fixedCode = !snap.fixedCode;
    return {snap.fixedCode, snap.code, true};
  }
  void quitHost() override { quits++; }
  // Runs fn with the mutex held, so fn must not call uiSnapshot() or toggleFixedCode(): the mutex
  // is not recursive.
  void set(auto fn) {
    std::lock_guard lk(mu);
    fn(snap);
  }
};

}  // namespace omb::host::test
