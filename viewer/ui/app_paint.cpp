// The frame: connect screen, settings panel, remote view.
#include <fmt/format.h>

#include "viewer/ui/app.h"
#include "viewer/ui/controls.h"
#include "viewer/ui/layout.h"
#include "viewer/ui/painter.h"
#include "viewer/ui/quality.h"

namespace omb::viewer {

void App::paint(Painter& p) const {
  int W = win_.clientWidth(), H = win_.clientHeight();
  // A window without area, as when minimised, has nothing to lay out.
  if (W <= 0 || H <= 0) return;
  p.fill({0, 0, W, H}, palette::background);
  if (mode != 0) {
    paintRemote(p, W, H);
  } else {
    paintConnect(p, W, H);
  }
  // Later drawing covers earlier drawing, so the settings panel comes last and lies over either
  // screen.
  if (sett) paintSettings(p, W, H);
}

void App::paintConnect(Painter& p, int W, int H) const {
  const Scale& s = scale_;
  ConnectLayout c = connectLayout(s, W, H);
  p.text("翎澈远程", c.title, 22, true, false, palette::text, kLeft);
  p.text("连接码由被控端显示，10 位字母数字", c.subtitle, 11, false, false, palette::dim, kLeft);
  p.card(c.card, 14, palette::panel, palette::border);
  p.text("连接码", c.label, 10, false, false, palette::muted, kLeft);
  p.card(c.box, 10, palette::field, focus == 1 ? palette::accent : palette::border);
  if (input.empty()) {
    p.text("输入连接码", c.placeholder, 18, false, true, palette::dim, kLeft);
  } else {
    p.text(groupCode(input), c.code, 24, true, true, palette::text, kLeft);
  }
  // The settings panel draws its own caret, so this one hides while it is open. The width is
  // measured on the grouped code at size 24, just as it is drawn, because the spaces between
  // groups shift the caret too. The right limit keeps it inside the box.
  if (focus == 1 && !sett && caretOn) {
    // The caret sits after the code, or at the start of the empty box.
    int x = input.empty() ? c.code.left - s.S(5)
                          : std::min(c.code.right - s.S(2), c.code.left + p.measureText(groupCode(input), 24, true) + s.S(2));
    p.fill({x, c.box.top + s.S(16), x + s.S(2), c.box.bottom - s.S(16)}, palette::accent);
  }
  p.round(c.button, 10, hover == kConnect ? palette::accentHover : palette::accent);
  p.text("连  接", c.button, 14, true, false, palette::white, kCenter);
  // Both messages share one line, and an error takes precedence over the connection progress.
  if (!errMsg.empty()) {
    p.text(errMsg, c.status, 11, false, false, palette::danger, kLeft);
  } else if (!connMsg.empty()) {
    p.text(connMsg, c.status, 11, false, false, palette::accentHover, kLeft);
  }
  // The LAN note comes first, then the server as `displayServer` words it, then the plain setting.
  // The function is tested before the call because calling an empty `std::function` throws.
  std::string shown = !lanNote.empty() ? lanNote : deps_.displayServer ? deps_.displayServer(cfg.Server) : cfg.Server;
  p.text("服务器 " + shown, c.server, 10, false, false, palette::dim, kLeft);
  p.text("设置", c.settings, 10, false, false, hover == kSettings ? palette::accentHover : palette::muted, kRight);
  p.text("连接后可直接操作对方桌面；Esc 不退出全屏，F11 切换全屏", c.hint, 10, false, false, palette::dim, kLeft);
}

void App::paintSettings(Painter& p, int W, int H) const {
  const Scale& s = scale_;
  p.fill({0, 0, W, H}, palette::settingsBackdrop);
  SettingsLayout l = settingsLayout(s, W, H);
  p.card(l.card, 12, palette::panel, palette::border);
  p.text("连接方式", l.heading, 13, true, false, palette::text, kLeft);
  p.text("留空或填 auto：同网络自动发现，无需服务器；跨网络填服务器地址", l.help, 10, false, false, palette::dim,
         kLeft);
  p.card(l.field, 9, palette::field, palette::accent);
  p.text(server, l.text, 13, false, true, palette::text, kLeft);
  if (caretOn) {
    // Measured at the size the text is drawn in, and held short of the right edge so that a long
    // address cannot push the caret out of the field.
    int x = std::min(l.field.right - s.S(12), l.field.left + s.S(14) + p.measureText(server, 13, true));
    p.fill({x, l.field.top + s.S(10), x + s.S(2), l.field.bottom - s.S(10)}, palette::accent);
  }
  // The fill shows the switch's state, while hovering changes only the border, so a box that is
  // off never looks ticked.
  p.card(l.clipBox, 4, clipSync ? palette::accent : palette::field,
         clipSync || hover == kClipSync ? palette::accent : palette::border);
  if (clipSync) p.text("✓", l.clipBox, 10, true, false, palette::white, kCenter);
  p.text("同步剪贴板（文本、图片和文件列表）", l.clipLabel, 11, false, false, palette::text, kLeft);
  p.round(l.save, 8, palette::accent);
  p.text("保存", l.save, 11, true, false, palette::white, kCenter);
  p.card(l.cancel, 8, palette::button, palette::border);
  p.text("取消", l.cancel, 11, false, false, palette::muted, kCenter);
}

void App::paintRemote(Painter& p, int W, int H) const {
  const Scale& s = scale_;
  Rect video = videoRect();
  // Black goes down first and remains as the bars where the picture does not fill the area.
  p.fill(video, palette::black);
  Rect fitted;
  bool hasPicture = false;
  // The callback writes to locals that are read right after this call, so `withPicture` has to run
  // it before returning. The pixels are used only inside the callback, and an empty picture leaves
  // `hasPicture` false.
  picture_.withPicture([&](const std::uint8_t* px, int w, int h) {
    if (!px || w < 1 || h < 1) return;
    hasPicture = true;
    fitted = fitRect(video, w, h);
    p.picture(px, w, h, fitted);
  });
  if (!hasPicture) {
    // The cursor position is in host screen pixels and is scaled to the fitted picture: x = 960 on
    // a screen 1920 wide lands 480 pixels into a picture drawn 960 wide. The size checks keep the
    // division away from zero.
    p.text("正在接收画面…", video, 14, false, false, palette::dim, kCenter);
  } else if (hasCursor && sess_ && sess_->screenW() > 0 && sess_->screenH() > 0) {
    p.cursor(fitted.left + static_cast<int>(fitted.width() * remoteCx / sess_->screenW()),
             fitted.top + static_cast<int>(fitted.height() * remoteCy / sess_->screenH()));
  }
  // In full screen the toolbar and the status line are left out; the file panel, progress and
  // notices below are still drawn.
  if (mode == 1 && !fullscreen) {
    ToolbarLayout t = toolbarLayout(s, W);
    p.fill(t.bar, palette::panel);
    p.fill(t.line, palette::border);
    p.round(t.disconnect, 7, hover == kDisconnect ? palette::accentHover : palette::accent);
    p.text("断开", t.disconnect, 11, true, false, palette::white, kCenter);
    // The shared look of the plain toolbar buttons; the id serves only to highlight the one under
    // the pointer.
    auto secondary = [&](const Rect& r, int id, std::string_view label) {
      p.card(r, 7, hover == id ? palette::buttonHover : palette::button, palette::border);
      p.text(label, r, 11, false, false, palette::text, kCenter);
    };
    secondary(t.fullscreen, kFullscreen, "全屏");
    secondary(t.sendFile, kSendFile, "发送文件");
    secondary(t.remoteFiles, kRemoteFiles, "远端文件");
    secondary(t.quality, kQuality, qualityLevel(qLevel).name);
    // The button has three looks: accent when sound is on, a warning label when it is on but
    // `soundNote` gives a reason for silence, and plain when it is off.
    if (cfg.Sound && soundNote.empty()) {
      p.round(t.sound, 7, hover == kSound ? palette::accentHover : palette::accent);
      p.text("声音", t.sound, 11, true, false, palette::white, kCenter);
    } else {
      // Off, or on while the host (or this computer) has no sound to give.
      p.card(t.sound, 7, hover == kSound ? palette::buttonHover : palette::button, palette::border);
      p.text(cfg.Sound ? "无声" : "声音", t.sound, 11, false, false, cfg.Sound ? palette::warning : palette::text,
             kCenter);
    }
    // Drawn only if the layout left room for it. The connection code stands in until the host's
    // name is known.
    if (!t.host.empty()) p.text(hostName.empty() ? connCode : hostName, t.host, 11, false, false, palette::muted, kLeft);

    StatusLayout b = statusLayout(s, W, H);
    p.fill(b.bar, palette::panel);
    p.fill(b.line, palette::border);
    // Relay wins if both flags are set; with neither set the path counts as still connecting.
    std::string_view path = relay ? "中转" : direct ? "直连" : "连接中";
    // Both rates are atomics shared with other threads, so each is loaded once here. They are
    // rounded to whole numbers: 29.6 and 1250.4 show as 30fps and 1250 kbps.
    p.text(fmt::format("{} · {:.0f}fps · {:.0f} kbps · {}", stats, fps.load(), kbps.load(), path), b.left, 10, false, false,
           palette::muted, kLeft);
    p.text("F11 全屏 · 拖入文件可发送", b.right, 10, false, false, palette::dim, kRight);
  }
  if (mode == 1) {
    paintBrowser(p, W, H);
    paintProgress(p);
  }
  // Drawn after the file panel and the progress display so that neither covers it. An empty text
  // means there is no notice to show now.
  std::string note = notices_.visible(now());
  if (!note.empty()) {
    Rect n = noticeRect(s, video);
    p.card(n, 8, palette::noticeFill, palette::noticeBorder);
    p.text(note, {n.left + s.S(10), n.top, n.right - s.S(10), n.bottom}, 10, false, false, palette::warning, kLeft);
  }
  // The message covers the video area, with everything drawn there before it. Only the settings
  // panel can still lie on top, since `paint` adds it afterwards.
  if (!lostMsg.empty() && (!sess_ || mode == 1)) {
    p.fill(video, palette::lostBackdrop);
    LostLayout l = lostLayout(s, video);
    p.card(l.card, 12, palette::panel, palette::border);
    p.text("连接已断开", l.title, 15, true, false, palette::text, kCenter);
    p.text(lostMsg.empty() ? "对方关闭了程序或网络中断" : lostMsg, l.reason, 10, false, false, palette::muted,
           kCenter);
    // Reconnecting is offered only once the session is gone; until then the card shows just the
    // reason.
    if (!sess_) {
      p.round(l.button, 8, hover == kReconnect ? palette::accentHover : palette::accent);
      p.text("重新连接", l.button, 11, true, false, palette::white, kCenter);
    }
  }
}

}  // namespace omb::viewer
