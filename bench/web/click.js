// Click-to-photon in the browser: the web viewer served by the host's
// embedded service, clicks on the host's colour-flipping target through the
// page's own pointer handling, timed in the page from the pointer event to
// the first drawn picture whose pixel at the target has flipped.
//   node click.js <node_modules> <chromium> <page URL> <code> <x> <y> <clicks> <jpeg|auto>
"use strict";
const path = require("path");
const [modules, chromiumPath, url, code, tx, ty, clicks, codec] = process.argv.slice(2);
const { chromium } = require(path.resolve(modules, "playwright-core"));
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * (s.length - 1) + 0.5))];
}

async function main() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on("console", (m) => process.stderr.write("page: " + m.text() + "\n"));
    await page.goto(url + (codec === "jpeg" ? "?codec=jpeg" : ""));
    await page.evaluate(() => window.__omb.ready);
    await page.fill("#code", code);
    await page.press("#code", "Enter");
    await page.waitForFunction(() => window.__omb.picture.frames > 0, null, { timeout: 60000, polling: 50 });
    // The page point over the host pixel, and the canvas pixel behind it.
    const at = await page.evaluate(([x, y]) => {
      const c = document.getElementById("screen"), b = c.getBoundingClientRect();
      const [rw, rh] = window.__omb.remoteSize();
      const s = Math.min(b.width / c.width, b.height / c.height);
      const left = b.left + (b.width - c.width * s) / 2, top = b.top + (b.height - c.height * s) / 2;
      return { px: left + ((x + 0.5) / rw) * c.width * s, py: top + ((y + 0.5) / rh) * c.height * s };
    }, [Number(tx), Number(ty)]);
    await page.mouse.move(at.px, at.py);
    await sleep(2000);
    const ms = [];
    let misses = 0;
    for (let i = 0; i < Number(clicks); i++) {
      // Armed before the press is sent: input and script reach the page by
      // different routes.
      await page.evaluate(([x, y]) => { window.__clickWait = new Promise((done) => {
        const p = window.__omb.picture, c = p.canvas;
        const [rw, rh] = window.__omb.remoteSize();
        const cx = Math.floor(((x + 0.5) / rw) * c.width), cy = Math.floor(((y + 0.5) / rh) * c.height);
        const pixel = () => p.ctx.getImageData(cx, cy, 1, 1).data;
        const before = pixel();
        let t0 = 0;
        c.addEventListener("pointerdown", () => (t0 = performance.now()), { once: true });
        const finish = (v) => {
          p.onDraw = null;
          clearTimeout(timer);
          done(v);
        };
        const timer = setTimeout(() => finish(-1), 3000);
        p.onDraw = () => {
          if (!t0) return;
          const now = pixel();
          const d = Math.abs(now[0] - before[0]) + Math.abs(now[1] - before[1]) + Math.abs(now[2] - before[2]);
          if (d > 150) finish(performance.now() - t0);
        };
      }); }, [Number(tx), Number(ty)]);
      await page.mouse.down();
      await sleep(30);
      await page.mouse.up();
      const t = await page.evaluate(() => window.__clickWait);
      if (t >= 0) ms.push(t);
      else misses++;
      await sleep(300 + ((i * 37) % 120));
    }
    const dec = await page.evaluate(() => window.__omb.picture.decodeMs.map((x) => Math.round(x)).join(","));
    if (dec) process.stderr.write("decode-to-output ms: " + dec + "\n");
    const used = await page.evaluate(() => (window.__omb.picture.h264Frames > 0 ? "h264" : "jpeg"));
    const pathWord = await page.evaluate(() => (window.__omb.sess.relayMode ? "relay" : window.__omb.sess.direct ? "direct" : "signaling"));
    if (!ms.length) {
      console.log(`browser click-to-photon path=${pathWord}: no click seen (${misses} misses)`);
      process.exitCode = 1;
      return;
    }
    console.log(`browser click-to-photon path=${pathWord} codec=${used} clicks=${ms.length} misses=${misses} ` +
      `median=${percentile(ms, 0.5).toFixed(1)}ms p90=${percentile(ms, 0.9).toFixed(1)}ms min=${Math.min(...ms).toFixed(1)}ms`);
  } finally {
    await browser.close();
  }
}
main().catch((e) => {
  console.log("browser click-to-photon failed: " + ((e && e.stack) || e));
  process.exitCode = 1;
});
