// Serves the viewer page on 127.0.0.1, opens it in headless Chromium and
// prints the page's outcome as one JSON line on standard output.
//   node drive.js <node_modules dir> <page.html> <chromium> <relay port> <code> <limit ms>
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");

const [modules, pageFile, chromiumPath, relayPort, code, limit] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));

const print = (o) => process.stdout.write(JSON.stringify(o) + "\n");

async function main() {
  const html = fs.readFileSync(pageFile);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(html);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}/?port=${relayPort}&code=${code}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",  // runs as root in the test namespace
      // Only loopback exists here; by default the browser gathers none on it
      // and hides host addresses behind mDNS names.
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--disable-gpu",
      "--disable-dev-shm-usage",
    ],
  });
  try {
    const page = await browser.newPage();
    page.on("console", (m) => process.stderr.write(`page: ${m.text()}\n`));
    page.on("pageerror", (e) => process.stderr.write(`page error: ${e}\n`));
    await page.goto(url);
    let timedOut = false;
    await page
      .waitForFunction(() => window.__done === true, null, { timeout: Number(limit), polling: 100 })
      .catch(() => { timedOut = true; });
    const result = await page.evaluate(() => window.__result);
    result.timedOut = timedOut;
    print(result);
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  print({ error: String((e && e.stack) || e) });
  process.exit(1);
});
