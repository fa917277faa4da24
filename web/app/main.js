// The page: connect screen, remote view and the wiring between the session,
// the picture, input and files. Everything the tests read is on
// window.__omb; nothing there changes what the page does.
import { ClipboardBridge } from "./clipboard.js";
import { CODE_HINT, sanitizeCode, validCode } from "./code.js";
import { KIND_FILE } from "./media.js";
import { Files } from "./files.js";
import { InputCapture } from "./input.js";
import { Picture, h264Supported } from "./picture.js";
import { Session, viewerSocketURL } from "./session.js";
import { SoundPlayer } from "./sound.js";
import { Rates, statusText } from "./status.js";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

const LEVELS = [
  { name: "流畅", fps: 20, quality: 55, scale: 75 },
  { name: "均衡", fps: 30, quality: 75, scale: 100 },
  { name: "高清", fps: 30, quality: 88, scale: 100 },
  { name: "超清", fps: 45, quality: 94, scale: 100 },
];
const ctrlMessage = (l) => ({ t: "ctrl", fps: l.fps, scale: l.scale, quality: l.quality, pref: "balanced", png: true });

const NOTICES = {
  "session.uipi": "对方前台是管理员窗口，普通权限下无法操作（需以管理员运行被控端）",
  "session.locked": "对方桌面已锁定，解锁后画面会自动恢复",
};

class App {
  constructor() {
    this.sess = null;
    this.level = 1;
    this.stats = "";
    this.hostName = "";
    this.rates = new Rates();
    this.jpegFallback = false;
    this.canH264 = false;
    this.authWanted = false;
    this.noticeTimer = 0;
    this.sound = new SoundPlayer();
    this.logLines = [];
    this.picture = new Picture($("screen"), {
      noteFrame: (h) => this.noteFrame(h),
      requestKey: () => this.sess && this.sess.requestKey(),
      jpegFallback: () => this.askJpeg(),
    });
    this.input = new InputCapture(
      $("screen"),
      () => this.sess,
      () => this.remoteSize(),
      (e, down) => this.keyHook(e, down),
    );
    this.files = new Files(
      { panel: $("panel"), pathBox: $("path"), list: $("files"), transfers: $("transfers"), notice: (t) => this.notice(t) },
      () => this.sess,
    );
    this.clip = new ClipboardBridge(
      { box: $("clipbox"), text: $("cliptext"), send: $("clipsend"), copy: $("clipcopy"), hostButton: $("hostclip"),
        notice: (t) => this.notice(t) },
      () => this.sess,
    );
    this.bind();
    this.explainContext();
    this.ready = h264Supported().then((ok) => (this.canH264 = ok && params.get("codec") !== "jpeg"));
  }

  // --- connect screen ---

  bind() {
    const code = $("code");
    code.value = sanitizeCode(params.get("code") || localStorage.getItem("LastID") || "");
    code.addEventListener("input", () => {
      const clean = sanitizeCode(code.value);
      if (clean !== code.value) code.value = clean;
    });
    code.addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.connect();
    });
    $("go").addEventListener("click", () => this.connect());
    $("hangup").addEventListener("click", () => this.sess && this.sess.close());
    $("full").addEventListener("click", () => this.toggleFullscreen());
    $("quality").addEventListener("click", () => {
      this.level = (this.level + 1) % LEVELS.length;
      $("quality").textContent = LEVELS[this.level].name;
      this.pushCtrl();
    });
    $("browse").addEventListener("click", () => this.files.toggle());
    $("sound").addEventListener("click", () => this.toggleSound());
    $("paste").addEventListener("click", () => this.clip.pasteToRemote());
    $("hostclip").addEventListener("click", () => this.clip.copyFromRemote());
    $("clipclose").addEventListener("click", () => this.clip.hide());
    $("panelclose").addEventListener("click", () => this.files.close());
    $("pup").addEventListener("click", () => this.files.up());
    $("prefresh").addEventListener("click", () => this.files.list(this.files.path));
    $("path").addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.files.list($("path").value.trim());
    });
    $("send").addEventListener("click", () => $("picker").click());
    $("pupload").addEventListener("click", () => $("picker").click());
    $("picker").addEventListener("change", () => {
      const list = [...$("picker").files];
      $("picker").value = "";
      this.files.upload(list);
    });
    const stage = $("stage");
    stage.addEventListener("dragover", (e) => {
      if (this.sess) e.preventDefault();
    });
    stage.addEventListener("drop", (e) => {
      e.preventDefault();
      const list = [...(e.dataTransfer ? e.dataTransfer.files : [])];
      if (list.length && this.sess) this.files.upload(list);
    });
    $("authok").addEventListener("click", () => this.sendAuth());
    $("authcode").addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.sendAuth();
    });
    window.addEventListener("beforeunload", () => this.sess && this.sess.close());
  }

  // Only secure pages (HTTPS, or 127.0.0.1 and localhost) get WebCodecs and
  // the Clipboard API; say in one line what this page does without them.
  explainContext() {
    if (window.isSecureContext) return;
    const n = $("secure");
    n.textContent = "非安全连接（HTTP）：浏览器不提供 WebCodecs 和剪贴板接口，画面改用 JPEG，剪贴板改用粘贴框；用 HTTPS 打开可用 H.264 和剪贴板。";
    n.hidden = false;
  }

  setConnMsg(text, error) {
    const m = $("connmsg");
    m.textContent = text;
    m.classList.toggle("error", !!error);
  }

  async connect() {
    const code = $("code").value.trim();
    if (!validCode(code)) {
      this.setConnMsg(CODE_HINT, true);
      return;
    }
    if (this.sess) this.sess.close();
    localStorage.setItem("LastID", code);
    this.hostName = "";
    this.errMsg = "";
    this.setConnMsg("正在连接 " + code + " …");
    await this.ready;
    const relayAfter = Number(params.get("relay_after"));
    const settings = { codec: this.canH264 && !this.jpegFallback ? "h264" : "jpeg", ctrl: ctrlMessage(LEVELS[this.level]) };
    if (relayAfter > 0) settings.relayAfterMs = relayAfter;
    this.rates = new Rates();
    this.sess = new Session(code, viewerSocketURL(location), this, settings);
    this.sess.connect();
  }

  // --- the session's role ---

  joined(name) {
    this.hostName = name;
    $("hostname").textContent = name || (this.sess ? this.sess.code : "");
  }

  live() {
    $("connect").hidden = true;
    $("remote").hidden = false;
    this.input.enabled = true;
    $("screen").focus();
    this.updateStatus();
  }

  error(text) {
    this.errMsg = text;
    this.log("错误：" + text);
  }

  closed(s) {
    if (s !== this.sess) return;
    this.input.releaseAll();
    this.input.enabled = false;
    this.sess = null;
    this.sound.stop();
    $("sound").classList.remove("on");
    this.clip.reset();
    this.files.close();
    $("auth").hidden = true;
    const wasLive = !$("remote").hidden;
    $("remote").hidden = true;
    $("connect").hidden = false;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    this.setConnMsg(this.errMsg || (wasLive ? "连接已关闭" : "连接失败"), true);
  }

  pathChanged() {
    this.updateStatus();
  }

  tick() {
    const s = this.sess;
    if (!s) return;
    this.rates.tick(performance.now(), this.picture.frames, s.bytes);
    this.updateStatus();
  }

  audio(bytes) {
    this.sound.push(bytes);
  }

  media(bytes) {
    if (bytes[0] === KIND_FILE) this.files.onChunk(bytes);
    else this.picture.handle(bytes);
  }

  message(m) {
    if (this.files.onMessage(m) || this.clip.onMessage(m)) return;
    switch (m.t) {
      case "stat":
        if (typeof m.fps === "number") this.rates.fps = m.fps;
        if (typeof m.kbps === "number") this.rates.kbps = m.kbps;
        if (m.w > 0 && m.h > 0) this.stats = `${Math.round(m.w)}×${Math.round(m.h)}`;
        this.updateStatus();
        break;
      case "video.mode":
        this.picture.onVideoMode(typeof m.codec === "string" ? m.codec : "");
        break;
      case "toast":
        this.notice(String(m.msg || ""));
        break;
      case "session.paused":
        this.notice(m.msg ? String(m.msg) : "对方桌面已锁定或会话断开");
        break;
      case "session.uipi":
      case "session.locked":
        this.notice(NOTICES[m.t]);
        break;
      case "auth.need":
        this.askAuth("");
        break;
      case "auth.fail":
        this.askAuth(typeof m.msg === "string" ? m.msg : "");
        break;
      case "auth.ok":
        this.authWanted = false;
        $("auth").hidden = true;
        // The host dropped the controls sent before; it takes them now.
        this.pushCtrl(false);
        this.notice("验证通过");
        break;
    }
  }

  log(text) {
    this.logLines.push(text);
    if (this.logLines.length > 200) this.logLines.shift();
    console.log(text);
  }

  // --- helpers ---

  noteFrame(h) {
    const s = this.sess;
    if (!s) return;
    s.noteFrameTS(h.ts);
    if (h.sw > 0) s.scrW = Math.trunc(h.sw);
    if (h.sh > 0) s.scrH = Math.trunc(h.sh);
  }

  remoteSize() {
    const s = this.sess;
    if (s && s.scrW > 1 && s.scrH > 1) return [s.scrW, s.scrH];
    return [$("screen").width, $("screen").height];
  }

  askJpeg() {
    if (this.jpegFallback) return;
    this.jpegFallback = true;
    if (this.sess) this.sess.sendRaw({ t: "video.cap", codec: "jpeg" });
  }

  pushCtrl(refresh = true) {
    if (!this.sess) return;
    this.sess.sendRaw(ctrlMessage(LEVELS[this.level]));
    if (refresh) this.sess.sendRaw({ t: "refresh" });
  }

  keyHook(e, down) {
    if (e.code === "F11") {
      if (down) this.toggleFullscreen();
      e.preventDefault();
      return true;
    }
    if (this.authWanted && down && $("auth").hidden) this.askAuth("");
    return false;
  }

  askAuth(why) {
    this.authWanted = true;
    $("authlabel").textContent = why ? why + "，请输入验证码" : "请输入验证码";
    $("auth").hidden = false;
    $("authcode").value = "";
    $("authcode").focus();
  }

  sendAuth() {
    $("auth").hidden = true;
    if (this.sess) this.sess.sendRaw({ t: "auth.req", mode: "code", value: $("authcode").value });
    $("screen").focus();
  }

  // The click is the gesture the browser wants before it plays anything.
  toggleSound() {
    if (!this.sess) return;
    if (this.sound.on) {
      this.sess.sendRaw({ t: "audio", on: false });
      this.sound.stop();
    } else {
      const err = this.sound.start();
      if (err) {
        this.notice("本机无法放音：" + err);
        return;
      }
      this.sess.sendRaw({ t: "audio", on: true });
    }
    $("sound").classList.toggle("on", this.sound.on);
  }

  toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else $("remote").requestFullscreen().catch(() => {});
  }

  notice(text) {
    const n = $("notice");
    n.textContent = text;
    n.hidden = !text;
    clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => (n.hidden = true), 4000);
    this.log(text);
  }

  updateStatus() {
    const s = this.sess;
    if (!s) return;
    const c = $("screen");
    $("status").textContent = statusText({
      stats: this.stats || `${c.width}×${c.height}`,
      fps: this.rates.fps,
      kbps: this.rates.kbps,
      relay: s.relayMode,
      direct: s.direct,
      rttMs: s.rttMs,
    });
  }
}

const app = new App();
window.__omb = app;
if (params.get("autoconnect") === "1") app.connect();
