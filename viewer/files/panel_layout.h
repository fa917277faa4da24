#pragma once
// Where the remote file panel and the progress card go, in window pixels,
// and what a point in the panel hits. `s` scales a 96-DPI length to the
// screen (S() of the window); W and H are the window's client size.
#include <array>
#include <functional>

#include "viewer/files/file_transfers.h"

namespace omb::viewer::files {

struct PxRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Control ids of the panel.
enum PanelControl : int {
  kCtlNone = 0,
  kCtlUp = 12,
  kCtlRefresh = 13,
  kCtlUploadHere = 14,
  kCtlClose = 15,
  kCtlDownload = 16,
  kCtlRow = 17,
  kCtlClipDownload = 18,
};

using ScaleFn = std::function<int(int)>;

struct PanelLayout {
  PxRect panel, title, close, pathField, list;
  // The "剪贴板文件" strip above the list; empty without clipboard files.
  PxRect clipStrip, clipText, clipButton;
  std::array<PxRect, 4> buttons;  // 上级, 刷新, 上传到此, 下载
  std::array<int, 4> buttonIds{kCtlUp, kCtlRefresh, kCtlUploadHere, kCtlDownload};
  int firstRowTop = 0;
  int rowHeight = 0;
  int rowsShown = 0;  // may be below 1: draw nothing inside the list

  PxRect row(int j) const {
    return {list.left, firstRowTop + rowHeight * j, list.right, firstRowTop + rowHeight * (j + 1)};
  }
  // Name and size columns of a row.
  PxRect nameCell(int j, const ScaleFn& s) const;
  PxRect sizeCell(int j, const ScaleFn& s) const;
};

// `clipGroup`: the host has files on its clipboard, so the strip shows.
PanelLayout browserLayout(int W, int H, const ScaleFn& s, bool clipGroup = false);
// The panel rectangle alone.
PxRect browserRect(int W, int H, const ScaleFn& s);

// `Scroll` limited to the items that fit (items - rows, then at least 0).
int clampScroll(int scroll, int items, int rows);

// The control under (x, y); kCtlRow also selects that row in `br`.
int browserHit(const PanelLayout& l, fileBrowser& br, int x, int y);

// The progress card in the video rectangle V and its filled track.
struct CardLayout {
  PxRect card, text, track, fill;  // fill.width() <= 0: not drawn
};
CardLayout progressLayout(const PxRect& video, double percent, const ScaleFn& s);

}  // namespace omb::viewer::files
