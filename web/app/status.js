// The status line and the once-a-second rates behind it.

export function humanSize(n) {
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + " GB";
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " MB";
  if (n < 1024) return Math.trunc(n) + " B";
  return Math.round(n / 1024) + " KB";
}

// "1280×720 · 30fps · 2400 kbps · 直连 · rtt 3ms"
export function statusText({ stats, fps, kbps, relay, direct, rttMs }) {
  const path = relay ? "中转" : direct ? "直连" : "连接中";
  return `${stats} · ${Math.round(fps)}fps · ${Math.round(kbps)} kbps · ${path} · rtt ${rttMs}ms`;
}

// Frame and bit rates from counters sampled about once a second.
export class Rates {
  constructor() {
    this.at = 0;
    this.frames = 0;
    this.bytes = 0;
    this.fps = 0;
    this.kbps = 0;
  }

  reset() {
    this.at = 0;
    this.bytes = 0;
  }

  tick(now, frames, bytes) {
    if (this.at === 0) {
      this.at = now;
      this.frames = frames;
      return;
    }
    const dt = (now - this.at) / 1000;
    if (dt < 0.9) return;
    this.fps = (frames - this.frames) / dt;
    this.kbps = ((bytes - this.bytes) * 8) / 1000 / dt;
    this.at = now;
    this.frames = frames;
    this.bytes = bytes;
  }
}
