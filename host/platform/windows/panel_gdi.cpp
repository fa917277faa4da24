#include "host/platform/windows/panel_gdi.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/core/version.h"
#include "common/platform/windows/wide_text.h"
#include "host/tray/tray_icon.h"

namespace omb::host::win32 {
namespace t = omb::host::tray;

namespace {

COLORREF cr(t::Rgb c) { return RGB(c.r, c.g, c.b); }

// A GDI object deleted with this holder.
class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ h) : h_(h) {}
  ~GdiObject() {
    if (h_) DeleteObject(h_);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  HGDIOBJ get() const { return h_; }

 private:
  HGDIOBJ h_;
};

// An object selected into a DC until this holder ends.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ h) : dc_(dc), old_(SelectObject(dc, h)) {}
  ~Selected() { SelectObject(dc_, old_); }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

}  // namespace

PanelPainter::~PanelPainter() {
  for (auto& [key, f] : fonts_) DeleteObject(f);
}

HFONT PanelPainter::font(int size, bool bold, bool mono) {
  auto key = std::make_tuple(size, bold, mono);
  if (auto it = fonts_.find(key); it != fonts_.end()) return it->second;
  HFONT f = CreateFontW(-t::fontPx(size, dpi_), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, mono ? L"Consolas" : L"Microsoft YaHei");
  if (f) fonts_.emplace(key, f);
  return f;
}

RECT PanelPainter::rect(const t::Rect& r) const {
  t::Rect s = t::scaled(r, dpi_);
  return RECT{s.l, s.t, s.r, s.b};
}

void PanelPainter::fill(HDC dc, const t::Rect& r, t::Rgb c) {
  RECT q = rect(r);
  GdiObject brush(CreateSolidBrush(cr(c)));
  FillRect(dc, &q, static_cast<HBRUSH>(brush.get()));
}

void PanelPainter::card(HDC dc, const t::Rect& r, int radius, t::Rgb fillColour, const t::Rgb* border) {
  RECT q = rect(r);
  int d = 2 * t::scaled(radius, dpi_);
  GdiObject brush(CreateSolidBrush(cr(fillColour)));
  GdiObject pen(border ? CreatePen(PS_SOLID, 1, cr(*border)) : nullptr);
  Selected b(dc, brush.get());
  Selected p(dc, border ? pen.get() : GetStockObject(NULL_PEN));
  // Without a pen GDI leaves the right and bottom edge out.
  int extra = border ? 0 : 1;
  RoundRect(dc, q.left, q.top, q.right + extra, q.bottom + extra, d, d);
}

void PanelPainter::text(HDC dc, const t::Rect& r, const std::string& s, int size, bool bold, bool mono, t::Rgb c,
                        Align a) {
  RECT q = rect(r);
  std::wstring w = omb::win::toWide(s);
  Selected f(dc, font(size, bold, mono));
  SetTextColor(dc, cr(c));
  UINT align = a == Align::centre ? DT_CENTER : a == Align::right ? DT_RIGHT : DT_LEFT;
  DrawTextW(dc, w.c_str(), int(w.size()), &q, align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
}

void PanelPainter::paint(HDC dc, const UiSnapshot& s, int hover, HICON icon) {
  namespace L = t::layout;
  namespace C = t::colour;
  SetBkMode(dc, TRANSPARENT);
  fill(dc, {0, 0, t::kPanelW, t::kPanelH}, C::background);
  if (icon) {
    RECT i = rect(L::icon);
    DrawIconEx(dc, i.left, i.top, icon, i.right - i.left, i.bottom - i.top, 0, nullptr, DI_NORMAL);
  }
  text(dc, L::title, std::string(t::kAppTitle), 15, true, false, C::primary);
  text(dc, L::version, "被控端 v" + std::string(kVersion), 11, false, false, C::muted, Align::right);
  if (hover == t::kHide) card(dc, L::hideButton, L::titleButtonRadius, C::buttonHover, nullptr);
  if (hover == t::kClose) card(dc, L::closeButton, L::titleButtonRadius, C::closeHover, nullptr);
  text(dc, L::hideButton, "—", 12, true, false, C::secondary, Align::centre);
  text(dc, L::closeButton, "×", 15, true, false, C::secondary, Align::centre);

  card(dc, L::statusCard, L::statusCardRadius, C::statusCard, &C::cardBorder);
  {
    int cx = t::scaled(L::statusDotX, dpi_), cy = t::scaled(L::statusDotY, dpi_), rad = t::scaled(L::statusDotR, dpi_);
    GdiObject brush(CreateSolidBrush(cr(t::statusColour(s))));
    Selected b(dc, brush.get());
    Selected p(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, cx - rad, cy - rad, cx + rad + 1, cy + rad + 1);
  }
  text(dc, L::statusText, t::statusText(s), 14, true, false, C::primary);
  text(dc, L::screenSize, t::screenText(s.scrW, s.scrH), 10, false, false, C::muted, Align::right);
  text(dc, L::codeLabel, "连接码", 10, false, false, C::secondary);
  text(dc, L::code, t::codeText(s.code), 25, true, true, C::primary);
  text(dc, L::copyHint, "点右侧按钮复制", 9, false, false, C::muted, Align::right);
  auto [line, lineColour] = t::viewerLine(s);
  text(dc, L::viewerLine, line, 11, false, false, lineColour);
  text(dc, L::closeHint, "关闭本窗口不会断开，退出程序才断开", 9, false, false, C::muted);

  auto rows = t::infoRows(s);
  for (int i = 0; i < int(rows.size()); i++) {
    text(dc, t::infoLabelRect(i), rows[std::size_t(i)].first, 10, false, false, C::muted);
    text(dc, t::infoValueRect(i), rows[std::size_t(i)].second, 11, false, false, C::secondary);
  }

  card(dc, L::logCard, L::logCardRadius, C::logCard, &C::cardBorder);
  text(dc, L::logTitle, "最近日志", 10, false, false, C::muted);
  auto lines = t::logCardLines(s.logTail);
  for (int i = 0; i < int(lines.size()); i++)
    text(dc, t::logLineRect(i), lines[std::size_t(i)], 9, false, true, C::secondary);

  card(dc, L::copyButton, L::buttonRadius, hover == t::kCopy ? C::accentHover : C::accent, nullptr);
  text(dc, L::copyButton, "复制连接码", 11, true, false, C::white, Align::centre);
  card(dc, L::folderButton, L::buttonRadius, hover == t::kFolder ? C::buttonHover : C::button, &C::buttonBorder);
  text(dc, L::folderButton, "接收目录", 11, false, false, C::primary, Align::centre);
  card(dc, L::quitButton, L::buttonRadius, hover == t::kQuit ? C::buttonHover : C::button, &C::buttonBorder);
  text(dc, L::quitButton, "退出程序", 11, false, false, C::danger, Align::centre);
}

HICON makeTrayIcon() {
  constexpr int n = t::kIconSize;
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = n;
  h.bV5Height = -n;  // top row first, as the pixels come
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  GdiObject colour(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (!colour.get() || !bits) return nullptr;
  auto px = t::trayIconArgb();  // 0xAARRGGBB: blue, green, red, alpha in memory
  std::memcpy(bits, px.data(), px.size() * 4);
  // The alpha channel shapes the icon; the mask stays all zero.
  std::vector<std::uint8_t> zeros(n / 8 * n, 0);
  GdiObject mask(CreateBitmap(n, n, 1, 1, zeros.data()));
  ICONINFO info{TRUE, 0, 0, static_cast<HBITMAP>(mask.get()), static_cast<HBITMAP>(colour.get())};
  return CreateIconIndirect(&info);  // copies both bitmaps
}

}  // namespace omb::host::win32
