// The page's pure parts under node: code rule, message framing, fragment
// reassembly, pointer arithmetic, names and rates.
import assert from "node:assert/strict";
import { test } from "node:test";

import { randomDigits, sanitizeCode, validCode } from "../app/code.js";
import { baseName, joinRemote } from "../app/files.js";
import { fitRect, remotePoint } from "../app/input.js";
import { KEY_CODES } from "../app/keys.js";
import { buildFileChunk, parseFileChunk, parseMedia, Reassembler } from "../app/media.js";
import { decodeAudio, JitterSchedule } from "../app/sound.js";
import { humanSize, Rates, statusText } from "../app/status.js";

const enc = new TextEncoder();

function media(kind, header, payload) {
  const h = enc.encode(header);
  const b = new Uint8Array(5 + h.length + payload.length);
  b[0] = kind;
  new DataView(b.buffer).setUint32(1, h.length);
  b.set(h, 5);
  b.set(payload, 5 + h.length);
  return b;
}

function fragment(id, index, count, slice) {
  const b = new Uint8Array(9 + slice.length);
  const v = new DataView(b.buffer);
  b[0] = 0xfe;
  v.setUint32(1, id);
  v.setUint16(5, index);
  v.setUint16(7, count);
  b.set(slice, 9);
  return b;
}

test("connection codes", () => {
  for (const [c, ok] of [
    ["abc234defg", true],
    ["ABCDEFGHJK", true],
    ["abc234def", false],   // nine
    ["abc234defgh", false], // eleven
    ["abc234def0", false],  // 0 is not in the alphabet
    ["abc234defl", false],  // nor l
    ["abc234deI2", false],  // nor I
    ["abc 34defg", false],
    [null, false],
  ])
    assert.equal(validCode(c), ok, String(c));
  assert.equal(sanitizeCode(" ab-c2 34/defgXYZ "), "abc234defg");
  const d = randomDigits(8);
  assert.match(d, /^[0-9]{8}$/);
});

test("media framing: header bounds and JSON", () => {
  const ok = parseMedia(media(1, '{"w":4,"h":2,"ts":9}', new Uint8Array([7, 8])));
  assert.equal(ok.kind, 1);
  assert.deepEqual(ok.hdr, { w: 4, h: 2, ts: 9 });
  assert.deepEqual([...ok.payload], [7, 8]);
  assert.equal(parseMedia(new Uint8Array([1, 0, 0, 0, 0])), null); // header length 0
  const long = media(1, "{}", new Uint8Array(5000));
  new DataView(long.buffer).setUint32(1, 4097);
  assert.equal(parseMedia(long), null); // header over 4096
  const short = media(3, '{"x":1}', new Uint8Array(0)).subarray(0, 8);
  assert.equal(parseMedia(short), null); // shorter than its header
  assert.equal(parseMedia(media(1, "{nope", new Uint8Array(1))), null);
  assert.equal(parseMedia(media(1, "[1,2]", new Uint8Array(1))), null);
});

test("file chunks both ways", () => {
  const data = new Uint8Array([1, 2, 3, 250]);
  const c = buildFileChunk("u123", data);
  assert.equal(c[0], 2);
  const back = parseFileChunk(c);
  assert.equal(back.id, "u123");
  assert.deepEqual([...back.data], [...data]);
  assert.equal(parseFileChunk(c.subarray(0, 5)), null);
  assert.equal(parseFileChunk(new Uint8Array([2, 0, 0, 9])), null);
  const noId = new Uint8Array([2, 0, 2, ...enc.encode("{}"), 1]);
  assert.equal(parseFileChunk(noId), null);
});

test("fragments: order, repeats, mismatched counts, eviction", () => {
  const whole = media(1, '{"w":1}', Uint8Array.from({ length: 300 }, (_, i) => i & 255));
  const r = new Reassembler();
  const a = whole.subarray(0, 100), b = whole.subarray(100, 200), c = whole.subarray(200);
  assert.equal(r.add(fragment(7, 2, 3, c)), null);
  assert.equal(r.add(fragment(7, 0, 3, a)), null);
  assert.equal(r.add(fragment(7, 0, 3, b)), null);   // repeated index ignored
  assert.equal(r.add(fragment(7, 1, 4, b)), null);   // count differs from the first
  assert.deepEqual(r.add(fragment(7, 1, 3, b)), whole);
  assert.equal(r.pending.size, 0);
  // Malformed heads.
  assert.equal(r.add(fragment(8, 0, 0, a)), null);
  assert.equal(r.add(fragment(8, 3, 3, a)), null);
  assert.equal(r.add(new Uint8Array([0xfe, 0, 0])), null);
  assert.equal(r.pending.size, 0);
  // Ten incomplete messages: the first goes when the tenth begins.
  for (let id = 1; id <= 10; id++) r.add(fragment(id, 0, 2, a));
  assert.equal(r.pending.size, 9);
  assert.ok(!r.pending.has(1));
  assert.ok(r.pending.has(2));
});

test("pointer: fitted picture and remote pixels", () => {
  // A 1280x720 picture in a 1000x1000 box: letterboxed top and bottom.
  const rect = fitRect({ left: 0, top: 0, width: 1000, height: 1000 }, 1280, 720);
  assert.deepEqual(rect, { left: 0, top: 218.75, width: 1000, height: 562.5 });
  assert.equal(fitRect({ left: 0, top: 0, width: 0, height: 10 }, 10, 10), null);
  // Host pixel (300, 200) from the centre of its on-screen pixel.
  const s = 1000 / 1280;
  const p = remotePoint(rect, 300.5 * s, rect.top + 200.5 * s, 1280, 720);
  assert.equal(p.px, 300);
  assert.equal(p.py, 200);
  // Outside the picture clamps to its edge.
  const q = remotePoint(rect, -50, 5000, 1280, 720);
  assert.deepEqual([q.px, q.py, q.x, q.y], [0, 719, 0, 1]);
});

test("keys by physical position", () => {
  for (const k of ["KeyA", "KeyZ", "Digit0", "Numpad9", "F12", "Enter", "ShiftRight", "IntlBackslash", "NumpadEnter"])
    assert.ok(KEY_CODES.has(k), k);
  for (const k of ["F13", "Lang1", "a", "", "AudioVolumeUp"]) assert.ok(!KEY_CODES.has(k), k);
});

test("names from the host never choose a folder", () => {
  assert.equal(baseName("..\\evil.txt"), "evil.txt");
  assert.equal(baseName("/etc/passwd"), "passwd");
  assert.equal(baseName(".."), "file.bin");
  assert.equal(baseName(""), "file.bin");
  assert.equal(joinRemote("", "C:"), "C:");
  assert.equal(joinRemote("C:", "Users"), "C:\\Users");
  assert.equal(joinRemote("C:\\Users", "a.txt"), "C:\\Users\\a.txt");
  assert.equal(joinRemote("/home/u", "a.txt"), "/home/u/a.txt");
  assert.equal(joinRemote("/", "tmp"), "/tmp");
});

test("status line and rates", () => {
  assert.equal(humanSize(1023), "1023 B");
  assert.equal(humanSize(1024), "1 KB");
  assert.equal(humanSize(1048576), "1.0 MB");
  assert.equal(
    statusText({ stats: "1280×720", fps: 29.6, kbps: 2400.4, relay: false, direct: true, rttMs: 3 }),
    "1280×720 · 30fps · 2400 kbps · 直连 · rtt 3ms",
  );
  assert.match(statusText({ stats: "", fps: 0, kbps: 0, relay: true, direct: true, rttMs: 0 }), /中转/);
  assert.match(statusText({ stats: "", fps: 0, kbps: 0, relay: false, direct: false, rttMs: 0 }), /连接中/);
  const r = new Rates();
  r.tick(1000, 5, 0);     // baseline
  r.tick(1500, 20, 9999); // too soon
  assert.equal(r.fps, 0);
  r.tick(3000, 65, 250000);
  assert.equal(r.fps, 30);
  assert.equal(r.kbps, 1000);
});

test("sound: blocks and their place on the audio clock", () => {
  const msg = new Uint8Array(644);
  const v = new DataView(msg.buffer);
  v.setUint32(0, 7, true);
  v.setInt16(4, -32768, true);
  v.setInt16(6, 16384, true);
  const a = decodeAudio(msg);
  assert.equal(a.seq, 7);
  assert.equal(a.samples.length, 320);
  assert.equal(a.samples[0], -1);
  assert.equal(a.samples[1], 0.5);
  assert.equal(decodeAudio(msg.subarray(0, 643)), null);
  assert.equal(decodeAudio(new Uint8Array(645)), null);

  const s = new JitterSchedule(0.06, 0.15);
  const d = 0.02;
  assert.equal(s.place(10, d), 10.06);               // starts 60 ms behind
  assert.ok(Math.abs(s.place(10.001, d) - 10.08) < 1e-9); // back to back
  // A burst: at most 150 ms queued, the rest dropped.
  const placed = [];
  for (let i = 0; i < 10; i++) placed.push(s.place(10.002, d));
  assert.ok(placed.includes(null));
  assert.ok(placed.filter((x) => x !== null).every((x) => x - 10.002 <= 0.15 + 1e-9));
  // An underrun starts over 60 ms ahead.
  assert.ok(Math.abs(s.place(20, d) - 20.06) < 1e-9);
});

test("picture: a frame that fails to draw does not stop the ones after it", async () => {
  const { Picture } = await import("../app/picture.js");
  globalThis.Blob ??= class {};
  let n = 0;
  globalThis.createImageBitmap = async () => ({ width: 4, height: 2, close() {} });
  const drawn = [];
  const ctx = {
    fillRect() {},
    drawImage() {
      if (n++ === 0) throw new Error("lost context");
      drawn.push(n);
    },
  };
  const canvas = { width: 1, height: 1, getContext: () => ctx };
  const seen = [];
  const p = new Picture(canvas, { noteFrame: (h) => seen.push(h.ts), requestKey() {}, jpegFallback() {} });
  for (const ts of [1, 2, 3]) p.handle(media(1, JSON.stringify({ w: 4, h: 2, ts }), new Uint8Array([0xff, 0xd8])));
  await p.chain;
  assert.deepEqual(seen, [1, 2, 3]);
  assert.equal(p.frames, 2);
  assert.equal(canvas.width, 4);
  // A tile outside the canvas is dropped, not clipped.
  p.handle(media(3, JSON.stringify({ x: 2, y: 0, cw: 4, ch: 2, tw: 4, th: 2, last: 1, png: 0 }), new Uint8Array([1])));
  await p.chain;
  assert.equal(p.frames, 2);
});
