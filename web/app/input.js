// Pointer, wheel and keyboard on the remote picture, as "mouse" and "key"
// messages. Positions are absolute: a point in the fitted picture becomes
// both the remote pixel ("px", "py") and the position within the picture
// ("x", "y"). Nothing stays pressed on the host when the page loses focus.
import { KEY_CODES } from "./keys.js";

const MOVE_EVERY_MS = 8;
const WHEEL_NOTCH = 100; // pixels of deltaY per wheel notch

// The rectangle the picture fills inside `box` (a DOMRect), aspect kept.
export function fitRect(box, w, h) {
  if (!(w > 0 && h > 0) || !(box.width > 0 && box.height > 0)) return null;
  const s = Math.min(box.width / w, box.height / h);
  const fw = w * s, fh = h * s;
  return { left: box.left + (box.width - fw) / 2, top: box.top + (box.height - fh) / 2, width: fw, height: fh };
}

// {px, py, x, y} of a client point, limited to the picture.
export function remotePoint(rect, clientX, clientY, remoteW, remoteH) {
  const fx = Math.min(1, Math.max(0, (clientX - rect.left) / rect.width));
  const fy = Math.min(1, Math.max(0, (clientY - rect.top) / rect.height));
  return {
    px: Math.max(0, Math.trunc((remoteW - 1) * fx)),
    py: Math.max(0, Math.trunc((remoteH - 1) * fy)),
    x: fx,
    y: fy,
  };
}

export class InputCapture {
  // `target` is the element showing the picture (the canvas); `session()`
  // answers the live session or null; `size()` the remote screen size.
  // `onKeyHook(e)` sees keys first and answers true when it used them.
  constructor(target, session, size, onKeyHook) {
    this.target = target;
    this.session = session;
    this.size = size;
    this.onKeyHook = onKeyHook;
    this.lastMoveAt = 0;
    this.buttons = new Set();
    this.keys = new Set();
    this.wheelAcc = 0;
    this.enabled = false;
    this.install();
  }

  send(m) {
    const s = this.session();
    if (s) s.sendRaw(m);
  }

  point(e) {
    const [rw, rh] = this.size();
    const rect = fitRect(this.target.getBoundingClientRect(), this.target.width, this.target.height);
    if (!rect || rw < 1 || rh < 1) return null;
    return { rect, ...remotePoint(rect, e.clientX, e.clientY, rw, rh) };
  }

  inside(e, p) {
    const r = p.rect;
    return e.clientX >= r.left && e.clientX < r.left + r.width && e.clientY >= r.top && e.clientY < r.top + r.height;
  }

  mouse(act, p, extra) {
    this.send({ t: "mouse", act, px: p.px, py: p.py, x: p.x, y: p.y, ...extra, it: Date.now() });
  }

  install() {
    const t = this.target;
    t.addEventListener("contextmenu", (e) => e.preventDefault());
    t.addEventListener("pointermove", (e) => {
      if (!this.enabled) return;
      const p = this.point(e);
      if (!p || (!this.inside(e, p) && this.buttons.size === 0)) return;
      const now = performance.now();
      if (now - this.lastMoveAt < MOVE_EVERY_MS) return;
      this.lastMoveAt = now;
      this.mouse("move", p);
    });
    t.addEventListener("pointerdown", (e) => {
      if (!this.enabled || e.button > 2) return;
      const p = this.point(e);
      if (!p || !this.inside(e, p)) return;
      e.preventDefault();
      t.focus();
      this.buttons.add(e.button);
      t.setPointerCapture(e.pointerId);
      this.mouse("down", p, { btn: e.button });
    });
    t.addEventListener("pointerup", (e) => {
      if (!this.enabled || !this.buttons.has(e.button)) return;
      const p = this.point(e);
      this.buttons.delete(e.button);
      if (p) this.mouse("up", p, { btn: e.button });
    });
    t.addEventListener(
      "wheel",
      (e) => {
        if (!this.enabled) return;
        const p = this.point(e);
        if (!p || !this.inside(e, p)) return;
        e.preventDefault();
        const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
        this.wheelAcc += e.deltaY * unit;
        // A notch away from the user (negative deltaY) is +1.
        while (Math.abs(this.wheelAcc) >= WHEEL_NOTCH / 2) {
          const dy = this.wheelAcc < 0 ? 1 : -1;
          this.wheelAcc += dy * WHEEL_NOTCH;
          if (Math.sign(this.wheelAcc) === dy) this.wheelAcc = 0;
          this.mouse("wheel", p, { btn: 0, dy });
        }
      },
      { passive: false },
    );
    window.addEventListener("keydown", (e) => this.key(e, true));
    window.addEventListener("keyup", (e) => this.key(e, false));
    window.addEventListener("blur", () => this.releaseAll());
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.releaseAll();
    });
  }

  key(e, down) {
    if (!this.enabled) return;
    if (this.onKeyHook && this.onKeyHook(e, down)) return;
    // Typing into the page's own fields (verification, paths) stays local.
    const tag = e.target && e.target.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA") return;
    if (!KEY_CODES.has(e.code)) return;
    e.preventDefault();
    if (down) this.keys.add(e.code);
    else if (!this.keys.delete(e.code)) return; // its press went elsewhere
    this.send({
      t: "key",
      code: e.code,
      down,
      ctrl: e.ctrlKey,
      shift: e.shiftKey,
      alt: e.altKey,
      meta: e.metaKey,
      it: Date.now(),
    });
  }

  // Focus lost: lift every key and button this page pressed on the host.
  releaseAll() {
    if (!this.enabled) return;
    for (const code of this.keys)
      this.send({ t: "key", code, down: false, ctrl: false, shift: false, alt: false, meta: false, it: Date.now() });
    this.keys.clear();
    for (const btn of this.buttons) this.send({ t: "mouse", act: "up", btn, it: Date.now() });
    this.buttons.clear();
    this.send({ t: "keys.reset" });
  }
}
