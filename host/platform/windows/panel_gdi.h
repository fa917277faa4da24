#pragma once
// The status panel drawn with GDI from one `UiSnapshot`, at the screen's DPI.
#include <windows.h>

#include <map>
#include <tuple>

#include "host/core/tray_ui.h"
#include "host/tray/panel_layout.h"
#include "host/tray/panel_texts.h"

namespace omb::host::win32 {

// Owns the fonts it made (cached by size, bold and mono); lives on the
// thread that paints.
class PanelPainter {
 public:
  explicit PanelPainter(int dpi) : dpi_(tray::effectiveDpi(dpi)) {}
  ~PanelPainter();
  PanelPainter(const PanelPainter&) = delete;
  PanelPainter& operator=(const PanelPainter&) = delete;

  int dpi() const { return dpi_; }
  // The whole panel into `dc` (its top-left corner at 0,0); `hover` is the
  // region under the mouse (0 for none), `icon` the tray icon.
  void paint(HDC dc, const UiSnapshot& s, int hover, HICON icon);

 private:
  enum class Align { left, centre, right };
  HFONT font(int size, bool bold, bool mono);
  RECT rect(const tray::Rect& r) const;
  void fill(HDC dc, const tray::Rect& r, tray::Rgb c);
  void card(HDC dc, const tray::Rect& r, int radius, tray::Rgb fill, const tray::Rgb* border);
  void text(HDC dc, const tray::Rect& r, const std::string& s, int size, bool bold, bool mono, tray::Rgb c,
            Align a = Align::left);

  int dpi_;
  std::map<std::tuple<int, bool, bool>, HFONT> fonts_;
};

// The generated tray icon (32 × 32 with alpha); null when it cannot be made.
// The caller destroys it (DestroyIcon).
HICON makeTrayIcon();

}  // namespace omb::host::win32
