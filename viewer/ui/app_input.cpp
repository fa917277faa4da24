// Keyboard and mouse: sent to the host in the remote view, editing the code
// box and the server field elsewhere.
#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "viewer/config/options.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/app.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/file_panel.h"
#include "viewer/ui/key_table.h"
#include "viewer/ui/layout.h"

namespace omb::viewer {

namespace {
// Shortest gap in milliseconds between two moves sent to the host. With moves at 100, 105 and 108,
// the one at 105 is dropped and the one at 108 goes out.
constexpr std::int64_t kMoveEveryMs = 8;
}

void App::onKey(int vk, bool down, Mods mods) {
  // With the settings panel open over the remote view, keys edit the server field below instead of
  // going to the host.
  if (mode == 1 && !sett) {
    // Both press and release stop here, so the host never sees half of an F11 stroke.
    if (vk == kVkF11) {
      if (down) toggleFullscreen();
      return;
    }
    std::string_view name = keyCodeName(vk);
    if (name.empty()) {
      logf("未识别的按键 vk=0x{:02X}", vk);
      return;
    }
    if (!sess_) return;
    // Only a press asks. After a cancelled question the release of the same key would otherwise
    // open it again at once.
    if (authWanted_ && down) askCode("");
    sendRaw({{"t", "key"},
             {"code", name},
             {"down", down},
             {"ctrl", mods.ctrl},
             {"shift", mods.shift},
             {"alt", mods.alt},
             {"meta", mods.meta},
             {"it", now()}});
    return;
  }
  if (!down) return;
  switch (vk) {
    case kVkBack: {
      std::string& s = sett ? server : input;
      if (!s.empty()) s.pop_back();
      repaint();
      break;
    }
    case kVkReturn:
      if (sett) {
        onAction(kSave, 0, 0);
      } else {
        doConnect();
      }
      break;
    case kVkEscape:
      if (sett) onAction(kCancel, 0, 0);
      break;
    case kVkV:
      // Pasting replaces the whole field rather than inserting. The server keeps the trimmed text
      // as it is, while a code goes through `sanitizeCode`.
      if (mods.ctrl) {
        std::string clip(trimSpace(win_.clipboardText()));
        if (sett) {
          server = clip;
        } else {
          input = sanitizeCode(clip);
        }
        repaint();
      }
      break;
    default:
      break;
  }
}

void App::onUnknownKey(std::uint32_t nativeCode) {
  if (mode == 1 && !sett) logf("未识别的按键 vk=0x{:02X}", nativeCode);
}

void App::onChar(char32_t c) {
  if (mode == 1 && !sett) return;
  // Only printable ASCII passes, which also makes the cast to `char` below lossless. Backspace and
  // Return are handled in `onKey`.
  if (c < 32 || c > 126) return;
  char ch = static_cast<char>(c);
  bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (sett) {
    if (alnum || std::string_view(":/.-_").find(ch) != std::string_view::npos) server.push_back(ch);
    repaint();
    return;
  }
  // Typing stops at 10 characters; further ones are dropped silently. The caret is switched on so
  // that it shows right after a keystroke.
  if (alnum && input.size() < 10) input.push_back(ch);
  caretOn = true;
  repaint();
}

void App::onFocusLost() {
  // Once focus is gone, the release of a key still held no longer arrives here, so the host is
  // told to reset its keys instead of leaving one stuck.
  if (live()) sendRaw({{"t", "keys.reset"}});
  repaint();
}

Rect App::pictureRect() const {
  int w = 0, h = 0;
  picture_.size(w, h);
  // The part of the video area the picture really covers; the bars beside it do not count as
  // picture for the mouse.
  return fitRect(videoRect(), w, h);
}

bool App::pointInVideo(int x, int y) const { return pictureRect().contains(x, y); }

void App::sendMouseAt(std::string_view act, int button, int x, int y, int dy) {
  Rect r = pictureRect();
  if (r.empty()) return;
  // Maps a window point to a fraction of the picture and then to a host pixel. With the picture
  // starting at 100 and 800 wide, x = 500 gives 0.5, and on a screen 1920 wide that is 1919 * 0.5,
  // cut to pixel 959.
  double fx = std::clamp(static_cast<double>(x - r.left) / r.width(), 0.0, 1.0);
  double fy = std::clamp(static_cast<double>(y - r.top) / r.height(), 0.0, 1.0);
  int rw = 0, rh = 0;
  if (sess_ && sess_->screenW() > 1 && sess_->screenH() > 1) {
    rw = sess_->screenW();
    rh = sess_->screenH();
  } else {
    picture_.size(rw, rh);
  }
  // An unknown size of 0 would give a negative pixel, hence the lower limit. The position is kept
  // so that `sendMouseLast` can repeat it when the pointer is no longer over the picture.
  lastPx = std::max(0, static_cast<int>((rw - 1) * fx));
  lastPy = std::max(0, static_cast<int>((rh - 1) * fy));
  lastFx = fx;
  lastFy = fy;
  sendMouseLast(act, button, dy);
}

void App::sendMouseLast(std::string_view act, int button, int dy) {
  Json m = {{"t", "mouse"}, {"act", act}, {"px", lastPx}, {"py", lastPy},
            {"x", lastFx},  {"y", lastFy}, {"it", now()}};
  if (act != "move") m["btn"] = button;
  if (act == "wheel") m["dy"] = dy;
  sendRaw(m);
}

void App::onMouseMove(int x, int y) {
  int h = hitTest(x, y);
  if (h != hover) {
    hover = h;
    repaint();
  }
  // The selection follows the pointer over the panel's list.
  int item = -1;
  if (h == files::kCtlRow && browserHit(x, y, &item) == files::kCtlRow && files().setSelection(item)) repaint();
  if (inBrowser(x, y)) return;
  if (!live() || !pointInVideo(x, y)) return;
  std::int64_t t = now();
  // Zero means no move has been sent yet. A dropped move is not queued; presses, wheel steps and
  // releases over the picture carry their own position, so they do not depend on it.
  if (lastMoveAt != 0 && t - lastMoveAt < kMoveEveryMs) return;
  lastMoveAt = t;
  sendMouseAt("move", 0, x, y);
}

void App::onMouseDown(int x, int y, int button) {
  if (inBrowser(x, y)) {
    // Double clicks reach the window as plain presses; the panel spots its
    // own on a row.
    if (button != 0) return;
    int item = -1;
    bool row = browserHit(x, y, &item) == files::kCtlRow;
    // A press beside the rows is passed as -1, so it too reaches the panel's double click
    // detection.
    if (files_->pressRow(row ? item : -1, now())) onDblClick(x, y);
    return;
  }
  if (!live() || !pointInVideo(x, y)) return;
  if (authWanted_) askCode("");
  sendMouseAt("down", button, x, y);
  // With the capture, moves and the release still arrive when the pointer leaves the window during
  // a drag.
  win_.setMouseCapture(true);
  capturing = true;
}

void App::onMouseUp(int x, int y, int button) {
  // Remembered before the flag is cleared, because the panel case below still needs to know
  // whether the drag began on the picture.
  bool wasCapturing = capturing;
  if (capturing) {
    win_.setMouseCapture(false);
    capturing = false;
  }
  if (live()) {
    if (inBrowser(x, y)) {
      // Only a drag that began on the picture ends on the host.
      if (wasCapturing) sendMouseLast("up", button);
    } else if (pointInVideo(x, y)) {
      sendMouseAt("up", button, x, y);
    } else {
      // A drag that left the picture still ends on the host.
      sendMouseLast("up", button);
    }
  }
  // Controls act on release, not on press, and on whatever lies under the pointer at that moment.
  int id = hitTest(x, y);
  if (id != kNoControl) onAction(id, x, y);
}

void App::onWheel(int x, int y, int delta) {
  if (mode != 1 || delta == 0) return;
  if (inBrowser(x, y)) {
    // Turning the wheel down moves the list on by three rows, whatever the size of `delta`.
    files().scrollBrowser(delta < 0 ? 3 : -3, panelLayout().rowsShown);
    repaint();
    return;
  }
  if (!live() || !pointInVideo(x, y)) return;
  // The host gets only the direction: a delta of 120 or 240 both send 1, and a negative one sends
  // -1.
  sendMouseAt("wheel", 0, x, y, delta > 0 ? 1 : -1);
}

}  // namespace omb::viewer
