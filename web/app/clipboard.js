// Clipboard text both ways. Pasting into the remote reads the local
// clipboard on the button's click (the Clipboard API wants a user gesture
// and a secure page); without it a paste box takes Ctrl+V instead. Text the
// host copies is offered to copy here the same way.
export class ClipboardBridge {
  // `ui`: {box, text, send, copy, hostButton, notice(text)}; `session()` the
  // live session or null.
  constructor(ui, session) {
    this.ui = ui;
    this.session = session;
    this.hostText = "";
    this.token = 0;
    ui.send.addEventListener("click", () => {
      this.sendText(ui.text.value);
      this.hide();
    });
    ui.copy.addEventListener("click", () => {
      ui.text.select();
      document.execCommand("copy");
      this.ui.notice("已复制远端文字");
      this.hide();
    });
  }

  get apiUsable() {
    return window.isSecureContext && !!navigator.clipboard;
  }

  async pasteToRemote() {
    if (this.apiUsable && navigator.clipboard.readText) {
      try {
        this.sendText(await navigator.clipboard.readText());
        return;
      } catch {
        // Refused by the user or the browser: the paste box still works.
      }
    }
    this.show("paste", "");
  }

  sendText(text) {
    const s = this.session();
    if (!s) return;
    this.token++;
    s.sendRaw({ t: "clip.set", text: String(text), token: this.token });
  }

  async copyFromRemote() {
    if (!this.hostText) {
      const s = this.session();
      if (s) s.sendRaw({ t: "clip.get" });
      this.ui.notice("远端剪贴板没有文字");
      return;
    }
    if (this.apiUsable && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(this.hostText);
        this.ui.notice("已复制远端文字");
        return;
      } catch {}
    }
    this.show("copy", this.hostText);
  }

  // Messages from the host; true when handled here.
  onMessage(m) {
    if (m.t === "clip.set") {
      this.hostText = typeof m.text === "string" ? m.text : "";
      this.ui.hostButton.disabled = !this.hostText;
      return true;
    }
    if (m.t === "clip.done") {
      this.ui.notice(m.err ? "远端剪贴板：" + m.err : "已粘贴到远端");
      return true;
    }
    return false;
  }

  show(mode, text) {
    const { box, text: area, send, copy } = this.ui;
    box.hidden = false;
    box.dataset.mode = mode;
    send.hidden = mode !== "paste";
    copy.hidden = mode !== "copy";
    area.value = text;
    area.placeholder = mode === "paste" ? "在这里粘贴（Ctrl+V），再点“发送到远端”" : "";
    area.focus();
    if (mode === "copy") area.select();
  }

  hide() {
    this.ui.box.hidden = true;
  }

  reset() {
    this.hostText = "";
    this.ui.hostButton.disabled = true;
    this.hide();
  }
}
