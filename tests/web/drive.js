// Drives the web viewer in headless Chromium the way a person would and
// writes what it saw, one JSON file per scenario (<dir>/<scenario>.json).
//   node drive.js <node_modules> <chromium> <scenario,scenario...> <options JSON>
// Options: url (the page), urls (per scenario), dir, code, display, ...
// Scenarios, each in a fresh browser context of one browser:
//   main   connect by code, picture, a click, typing, upload, download
//   h264   connect announcing H.264, picture through WebCodecs
//   relay  connect with the direct path blocked, picture through the relay
//   lan    the page over plain HTTP from a name (not a secure context): JPEG,
//          the paste box, and the line that says why
//   tls    the page over HTTPS: secure, its WebSocket (wss) reaches the relay
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

const [modules, chromiumPath, scenarioList, optText] = process.argv.slice(2);
const base = JSON.parse(optText);
let opt = base;
const { chromium } = require(path.resolve(modules, "playwright-core"));

let R = {};
const step = (s) => {
  R.steps.push(s);
  process.stderr.write(`drive: ${s}\n`);
};
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

function pointer() {
  const out = execFileSync("xdotool", ["getmouselocation", "--shell"], { env: { ...process.env, DISPLAY: opt.display } });
  const m = /X=(\d+)\s+Y=(\d+)/.exec(String(out));
  return m ? [Number(m[1]), Number(m[2])] : null;
}

// The page point over host pixel (x, y), through the fitted picture.
async function pagePoint(page, x, y) {
  return page.evaluate(
    ([x, y]) => {
      const c = document.getElementById("screen");
      const b = c.getBoundingClientRect();
      const [rw, rh] = window.__omb.remoteSize();
      const s = Math.min(b.width / c.width, b.height / c.height);
      const left = b.left + (b.width - c.width * s) / 2, top = b.top + (b.height - c.height * s) / 2;
      return [left + ((x + 0.5) / rw) * c.width * s, top + ((y + 0.5) / rh) * c.height * s];
    },
    [x, y],
  );
}

// The canvas and, right after, the host's screen, for the caller to compare.
async function savePicture(page, file) {
  const url = await page.evaluate(() => document.getElementById("screen").toDataURL("image/png"));
  fs.writeFileSync(file, Buffer.from(url.split(",")[1], "base64"));
  execFileSync("import", ["-window", "root", file.replace(/\.png$/, "-host.png")], {
    env: { ...process.env, DISPLAY: opt.display },
  });
}

async function connect(page, query) {
  const res = await page.goto(opt.url + query);
  R.status = res.status();
  R.csp = res.headers()["content-security-policy"] || "";
  R.secure = await page.evaluate(() => window.isSecureContext);
  await page.evaluate(() => window.__omb.ready);
  R.canH264 = await page.evaluate(() => window.__omb.canH264);
  // A wrong code first: the relay's message shows and the page stays.
  await page.fill("#code", "abc");
  await page.press("#code", "Enter");
  R.badCodeText = await page.textContent("#connmsg");
  await page.fill("#code", opt.code);
  await page.press("#code", "Enter");
  step("connecting");
  await until(() => page.evaluate(() => !document.getElementById("remote").hidden), 25000, "the remote view");
  await until(() => page.evaluate(() => window.__omb.picture.frames > 0), 15000, "a picture");
  step("live");
}

async function main() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox", // root in the test namespace
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      // A LAN name for the relay: pages from it are not secure contexts.
      "--host-resolver-rules=MAP web.test 127.0.0.2",
    ],
  });
  let failed = false;
  try {
    for (const scenario of scenarioList.split(",")) {
      R = { scenario, steps: [] };
      opt = { ...base, url: (base.urls || {})[scenario] || base.url, picture: `${base.dir}/${scenario}.png` };
      try {
        await runScenario(browser, scenario);
      } catch (e) {
        R.error = String((e && e.stack) || e);
        failed = true;
      }
      fs.writeFileSync(`${base.dir}/${scenario}.json`, JSON.stringify(R));
    }
  } finally {
    await browser.close();
  }
  if (failed) process.exitCode = 1;
}

async function runScenario(browser, scenario) {
  const ctx = await browser.newContext({
    acceptDownloads: true,
    viewport: { width: 1100, height: 760 },
    ignoreHTTPSErrors: scenario === "tls", // the test's own certificate
  });
  try {
    const page = await ctx.newPage();
    R.console = [];
    page.on("console", (m) => R.console.length < 200 && R.console.push(m.text()));
    page.on("pageerror", (e) => R.console.push("page error: " + e));
    if (scenario === "tls") {
      await tlsScenario(page);
      return;
    }
    if (scenario === "main") await mainScenario(page);
    else if (scenario === "h264") await h264Scenario(page);
    else if (scenario === "relay") await relayScenario(page);
    else if (scenario === "lan") await lanScenario(page);
    else throw new Error("unknown scenario " + scenario);
    await page.click("#hangup").catch(() => {});
    await until(() => page.evaluate(() => !document.getElementById("connect").hidden), 5000, "the connect screen");
    R.afterHangup = await page.textContent("#connmsg");
  } finally {
    await ctx.close();
  }
}

async function mainScenario(page) {
  await connect(page, "?codec=jpeg");
  // Let the tiles of the first seconds settle, then compare with the screen.
  await sleep(1500);
  await savePicture(page, opt.picture);
  R.codec = await page.evaluate(() => window.__omb.sess.settings.codec);
  R.statusLine = await page.textContent("#status");

  // Paste into the remote: on this secure page through the Clipboard API.
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(() => navigator.clipboard.writeText("from the browser"));
  await page.click("#paste");
  R.pasteSent = await until(() => page.evaluate(() => window.__omb.clip.token), 3000, "clip.set").catch(() => 0);
  R.pasteBoxShown = await page.evaluate(() => !document.getElementById("clipbox").hidden);

  // Sound on: the click is the gesture the page plays it with.
  await page.click("#sound");
  R.soundOn = await page.evaluate(() => window.__omb.sound.on);

  // A click over host pixel (300, 200) moves the host's pointer there.
  const [cx, cy] = await pagePoint(page, 300, 200);
  await page.mouse.click(cx, cy);
  R.pointer = await until(() => {
    const p = pointer();
    return p && p[0] === 300 && p[1] === 200 ? p : null;
  }, 5000, "the host pointer").catch(() => pointer());
  step("clicked");

  // One wheel notch away from the user over the desktop.
  const [wx, wy] = await pagePoint(page, 300, 400);
  await page.mouse.move(wx, wy);
  await page.mouse.wheel(0, -100);
  await sleep(300);

  // Typing into the host's terminal (focus follows the pointer there).
  const [tx, ty] = await pagePoint(page, opt.term[0], opt.term[1]);
  await page.mouse.click(tx, ty);
  await sleep(200);
  await page.keyboard.type("hello web 42");
  await page.keyboard.press("Enter");
  R.typed = await until(() => {
    const t = fs.existsSync(opt.typedFile) ? fs.readFileSync(opt.typedFile, "utf8") : "";
    return t.includes("\n") ? t : null;
  }, 8000, "typed text").catch(() => (fs.existsSync(opt.typedFile) ? fs.readFileSync(opt.typedFile, "utf8") : ""));
  step("typed");

  // Shift held when the page loses focus: nothing stays pressed on the host
  // (a key typed there directly comes out in lower case).
  await page.keyboard.down("Shift");
  await sleep(300);
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await sleep(500);
  const env = { env: { ...process.env, DISPLAY: opt.display } };
  execFileSync("xdotool", ["type", "b"], env);
  execFileSync("xdotool", ["key", "Return"], env);
  await page.keyboard.up("Shift");
  R.afterBlur = await until(() => {
    const lines = fs.readFileSync(opt.typedFile, "utf8").split("\n");
    return lines.length >= 3 ? lines[1] : null;
  }, 5000, "the host's own typing").catch(() => fs.readFileSync(opt.typedFile, "utf8"));

  // Upload through the picker; the host reports the stored name.
  await page.setInputFiles("#picker", opt.upload);
  const name = path.basename(opt.upload);
  R.uploaded = await until(
    () => page.evaluate((n) => window.__omb.files.saved.includes(n), name),
    20000,
    "the upload",
  ).catch(() => false);
  step("uploaded");

  // Upload by dropping a file on the picture.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["dropped on the page\n"], "drop.txt", { type: "text/plain" }));
    const stage = document.getElementById("stage");
    stage.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    stage.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  R.dropped = await until(
    () => page.evaluate(() => window.__omb.files.saved.includes("drop.txt")),
    10000,
    "the dropped file",
  ).catch(() => false);
  step("dropped");

  // Download through the remote file panel: a browser download.
  await page.click("#browse");
  await page.fill("#path", opt.sharedDir);
  await page.press("#path", "Enter");
  const row = page.locator(`#files li[data-name="${path.basename(opt.download)}"]`);
  await row.waitFor({ timeout: 10000 });
  const [dl] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), row.click()]);
  await dl.saveAs(opt.downloadTo);
  R.downloadName = dl.suggestedFilename();
  step("downloaded");
}

async function h264Scenario(page) {
  await connect(page, "");
  R.codec = await page.evaluate(() => window.__omb.sess.settings.codec);
  if (R.codec !== "h264") return;
  await until(() => page.evaluate(() => window.__omb.picture.h264Frames >= 5), 20000, "H.264 pictures").catch(() => {});
  await sleep(1500);
  R.h264Frames = await page.evaluate(() => window.__omb.picture.h264Frames);
  await savePicture(page, opt.picture);
}

async function relayScenario(page) {
  await connect(page, "?codec=jpeg&relay_after=1500");
  R.relayMode = await page.evaluate(() => window.__omb.sess.relayMode);
  R.direct = await page.evaluate(() => window.__omb.sess.direct);
  await sleep(1500);
  await savePicture(page, opt.picture);
  R.statusLine = await page.textContent("#status");
}

async function lanScenario(page) {
  await connect(page, "");
  R.codec = await page.evaluate(() => window.__omb.sess.settings.codec);
  R.note = await page.evaluate(() => {
    const n = document.getElementById("secure");
    return n.hidden ? "" : n.textContent;
  });
  await page.click("#paste");
  R.pasteBoxShown = await page.evaluate(() => !document.getElementById("clipbox").hidden);
  await page.fill("#cliptext", "pasted by hand");
  await page.click("#clipsend");
  R.pasteSent = await page.evaluate(() => window.__omb.clip.token);
}

// No host on this relay: the join is answered, which needs the wss socket.
async function tlsScenario(page) {
  const res = await page.goto(opt.url);
  R.status = res.status();
  R.csp = res.headers()["content-security-policy"] || "";
  R.secure = await page.evaluate(() => window.isSecureContext);
  R.protocol = await page.evaluate(() => location.protocol);
  await page.fill("#code", "abc234defg");
  await page.press("#code", "Enter");
  R.joinAnswer = await until(
    () => page.evaluate(() => (document.getElementById("connmsg").classList.contains("error") ? document.getElementById("connmsg").textContent : "")),
    10000,
    "the relay's answer",
  ).catch(() => "");
}

main().catch((e) => {
  process.stderr.write("drive: " + ((e && e.stack) || e) + "\n");
  process.exitCode = 1;
});
