// Drawing of the remote file panel and the transfer progress card.
#include <algorithm>
#include <string>
#include <vector>

#include "viewer/files/file_names.h"
#include "viewer/files/file_texts.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/app.h"
#include "viewer/ui/painter.h"

namespace omb::viewer {

namespace {

Rect rc(const files::PxRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

// Paints the panel from copies of the browser state and clipboard list, back to front: frame,
// path, buttons, optional clipboard strip, then rows. Without an open browser nothing is drawn.
void App::paintBrowser(Painter& p, int W, int H) const {
  std::optional<files::fileBrowser> br = files().browser();
  if (!br) return;
  files::ScaleFn S = [this](int v) { return scale_.S(v); };
  std::vector<files::browseItem> clip = files().clipFiles();
  // The layout is told whether there are clipboard files; the same test guards the strip's drawing
  // below, and the two must agree.
  files::PanelLayout l = files::browserLayout(W, H, S, !clip.empty());  // W, H: the painted size
  Rect panel = rc(l.panel);
  p.fill(panel, palette::panel);
  p.fill({panel.left, panel.top, panel.left + 1, panel.bottom}, palette::border);
  p.text(files::text::kPanelTitle, rc(l.title), 12, true, false, palette::text, kLeft);
  p.text(files::text::kClose, rc(l.close), 14, true, false, palette::muted, kCenter);

  Rect path = rc(l.pathField);
  p.card(path, 6, palette::field, palette::border);
  p.text(br->Path.empty() ? files::text::kRootName : std::string_view(br->Path),
         {path.left + S(8), path.top, path.right - S(8), path.bottom}, 9, false, false, palette::muted, kLeft);

  // Paired by index with the layout's buttons and buttonIds. The loop is bounded by the layout, so
  // a button added there needs a label here at the same position.
  const std::string_view labels[] = {files::text::kButtonUp, files::text::kButtonRefresh,
                                     files::text::kButtonUpload, files::text::kButtonDownload};
  for (std::size_t i = 0; i < l.buttons.size(); ++i) {
    Rect b = rc(l.buttons[i]);
    p.card(b, 6, hover == l.buttonIds[i] ? palette::buttonHover : palette::button, palette::border);
    p.text(labels[i], b, 10, false, false, palette::text, kCenter);
  }

  if (!clip.empty()) {
    p.card(rc(l.clipStrip), 6, palette::field, palette::accent);
    // At most three names are listed, but the full count is passed on: files a, b, c, d, e give
    // "a、b、c …" with a count of 5.
    std::string names;
    for (std::size_t i = 0; i < clip.size() && i < 3; ++i)
      names += (i ? "、" : "") + (clip[i].Dir ? std::string(files::text::kFolderMark) : std::string()) + clip[i].Name;
    if (clip.size() > 3) names += " …";
    p.text(files::text::clipGroupLine(names, clip.size()), rc(l.clipText), 9, false, false, palette::text, kLeft);
    Rect b = rc(l.clipButton);
    p.round(b, 5, hover == files::kCtlClipDownload ? palette::accentHover : palette::accent);
    p.text(files::text::kButtonClipDownload, b, 9, true, false, palette::white, kCenter);
  }

  Rect list = rc(l.list);
  p.card(list, 8, palette::background, palette::border);
  // With no room for a single row the list card stays blank, without even the loading or empty
  // text.
  if (l.rowsShown < 1) return;
  // Tested before the items, so a folder still loading is not reported as empty and no rows are
  // drawn for it meanwhile.
  if (br->Loading) {
    p.text(files::text::kLoading, list, 11, false, false, palette::dim, kCenter);
    return;
  }
  if (br->Items.empty()) {
    p.text(files::text::kEmptyFolder, list, 11, false, false, palette::dim, kCenter);
    return;
  }
  // The cap keeps the conversion to int in range and leaves headroom for first + j.
  int items = int(std::min<std::size_t>(br->Items.size(), 1u << 30));
  int first = files::clampScroll(br->Scroll, items, l.rowsShown);
  // Stops at the end of the view or of the items, whichever comes first: 10 items, first 7 and 5
  // visible rows draw items 7, 8 and 9.
  for (int j = 0; j < l.rowsShown && first + j < items; ++j) {
    int idx = first + j;
    const files::browseItem& it = br->Items[std::size_t(idx)];
    Rect row = rc(l.row(j));
    // Inset by one pixel on each side so the highlight does not cover the list card's border.
    if (idx == br->Sel) p.fill({list.left + 1, row.top, list.right - 1, row.bottom}, palette::buttonHover);
    std::string name = it.Dir ? std::string(files::text::kFolderMark) + it.Name : it.Name;
    p.text(name, rc(l.nameCell(j, S)), 10, false, false, it.Dir ? palette::text : palette::muted, kLeft);
    if (!it.Dir) p.text(files::humanSize(it.Size), rc(l.sizeCell(j, S)), 9, false, false, palette::dim, kRight);
  }
}

// Draws the transfer card inside the video area, so it follows the toolbar, status bar and
// fullscreen state; with no progress to show it draws nothing.
void App::paintProgress(Painter& p) const {
  std::optional<files::ProgressCard> card = files().progress();
  if (!card) return;
  files::CardLayout c = files::progressLayout(
      files::PxRect{videoRect().left, videoRect().top, videoRect().right, videoRect().bottom}, card->percent,
      [this](int v) { return scale_.S(v); });
  p.card(rc(c.card), 8, palette::panel, palette::border);
  p.text(card->text, rc(c.text), 10, false, false, palette::text, kLeft);
  p.round(rc(c.track), 4, palette::button);
  // The filled part can have no width at a low percentage, and is then left out so only the track
  // shows.
  if (c.fill.width() > 0) p.round(rc(c.fill), 4, palette::accent);
}

}  // namespace omb::viewer
