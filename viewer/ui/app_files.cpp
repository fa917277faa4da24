// The App's file actions: the remote panel's controls, the toolbar's two
// file buttons, row activation and dropped files.
#include "viewer/files/file_texts.h"
#include "viewer/files/file_transfers.h"
#include "viewer/files/panel_layout.h"
#include "viewer/ui/app.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/file_panel.h"

namespace omb::viewer {

files::FileTransfers& App::files() const { return files_->transfers(); }

files::PanelLayout App::panelLayout() const {
  // The layout takes the scaling as a function, so its measures follow this window's scale.
  // Painting, hit testing and wheel scrolling must all use this same layout, or clicks would land
  // on other rows than those drawn.
  return files::browserLayout(win_.clientWidth(), win_.clientHeight(), [this](int v) { return scale_.S(v); },
                              !files().clipFiles().empty());
}

int App::browserHit(int x, int y, int* item) const {
  if (mode != 1) return kNoControl;
  // A copy of the panel's state: the scroll clamped below changes only this copy, not the panel
  // itself.
  std::optional<files::fileBrowser> br = files().browser();
  if (!br) return kNoControl;
  files::PanelLayout l = panelLayout();
  // Rows are hit where they are drawn, so with the scroll the painter uses.
  br->Scroll = files::clampScroll(br->Scroll, int(std::min<std::size_t>(br->Items.size(), 1u << 30)), l.rowsShown);
  int id = files::browserHit(l, *br, x, y);
  // `item` stays untouched unless a row was hit, so callers set it to -1 beforehand and check the
  // returned id first.
  if (id == files::kCtlRow && item) *item = br->Sel;
  return id;
}

bool App::inBrowser(int x, int y) const {
  if (mode != 1 || !files().browserOpen()) return false;
  return files::browserRect(win_.clientWidth(), win_.clientHeight(), [this](int v) { return scale_.S(v); })
      .contains(x, y);
}

void App::onDblClick(int x, int y) {
  int item = -1;
  if (browserHit(x, y, &item) != files::kCtlRow) return;
  // Activation is given no index and works on the selection, so the row under the pointer must be
  // selected first.
  files().setSelection(item);
  files().browserActivate();
  repaint();
}

void App::onDropFiles(const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string first = firstDroppedName(names);
  // An unreadable name shows the same notice as a folder.
  files().onDropFile(first);
}

void App::browserAction(int id) {
  files::FileTransfers& f = files();
  // Copied before a file dialog opens, so an upload goes to the folder that was shown when the
  // button was pressed, even if the panel has moved on meanwhile.
  std::optional<files::fileBrowser> br = f.browser();
  switch (id) {
    case kSendFile: {
      // An empty path means nothing was chosen, and no upload starts. With the panel closed the
      // target folder is passed as an empty string.
      std::string path = win_.chooseFile(std::string(files::text::kPickSendTitle));
      if (!path.empty()) f.startUploadTo(path, br ? br->Path : std::string());
      break;
    }
    case kRemoteFiles:
      // The button toggles: closing works without a session, opening needs one.
      if (br) {
        f.closeBrowser();
      } else if (sess_) {
        f.openBrowser();
      }
      break;
    case files::kCtlUp:
      if (br) f.browserList(br->Parent);
      break;
    case files::kCtlRefresh:
      if (br) f.browserList(br->Path);
      break;
    case files::kCtlUploadHere: {
      if (!br) break;
      std::string path = win_.chooseFile(std::string(files::text::kPickUploadTitle));
      if (!path.empty()) f.startUploadTo(path, br->Path);
      break;
    }
    case files::kCtlClose:
      f.closeBrowser();
      break;
    case files::kCtlDownload:
      f.downloadSelected();
      break;
    case files::kCtlClipDownload:
      f.downloadClipFiles();
      break;
    default:
      break;
  }
}

void App::sessionGone() {
  // State of the ended session must not leak into the next one: a code request left set would
  // raise the question at the next click, and an old sound note would keep the toolbar button in
  // its warning look.
  authWanted_ = false;
  soundNote.clear();
  if (deps_.sound) deps_.sound->stop();
  files_->setSession(nullptr);
  files().sessionEnded();
}

}  // namespace omb::viewer
