#pragma once
// Where every element of the window goes, as plain rectangles: painting and
// hit testing both read these, so a control is clicked where it is drawn.
#include <array>

#include "viewer/ui/geometry.h"

namespace omb::viewer {

struct ConnectLayout {
  Rect card, title, subtitle, label, box, code, placeholder, button, status, server, settings, hint;
};
ConnectLayout connectLayout(const Scale& s, int W, int H);

struct SettingsLayout {
  Rect card, heading, help, field, text, save, cancel;
  Rect clipRow, clipBox, clipLabel;  // the clipboard switch: the whole row clicks
};
SettingsLayout settingsLayout(const Scale& s, int W, int H);

struct ToolbarLayout {
  Rect bar, line;
  Rect disconnect, fullscreen, sendFile, remoteFiles, quality, sound;
  Rect host;             // empty when the window is too narrow for it
};
ToolbarLayout toolbarLayout(const Scale& s, int W);

struct StatusLayout {
  Rect bar, line, left, right;
};
StatusLayout statusLayout(const Scale& s, int W, int H);

struct LostLayout {
  Rect card, title, reason, button;
};
LostLayout lostLayout(const Scale& s, const Rect& video);

// The notice card in the top-left corner of the picture area.
Rect noticeRect(const Scale& s, const Rect& video);

// The picture area: the whole window on the connect screen and in full
// screen, else between toolbar and status bar.
Rect videoRect(const Scale& s, int W, int H, bool remoteView, bool fullscreen);

// The remote cursor arrow with its tip at (x, y).
std::array<std::array<int, 2>, 7> cursorPolygon(const Scale& s, int x, int y);

}  // namespace omb::viewer
