// The remote picture on a canvas: whole JPEG frames and JPEG or PNG tiles
// decoded by the browser (createImageBitmap decodes off the main thread),
// H.264 access units through WebCodecs when the page can decode them.
// Pictures are drawn in arrival order even though they decode in parallel.
import { KIND_FRAME, KIND_H264, KIND_TILE, parseMedia } from "./media.js";

const MAX_SIDE = 8192;

// Can this page decode the host's H.264 (Annex B, constrained baseline up to
// high profile)? Needs WebCodecs, which secure pages have.
export async function h264Supported() {
  if (typeof VideoDecoder === "undefined") return false;
  try {
    const r = await VideoDecoder.isConfigSupported({ codec: "avc1.42e01f", optimizeForLatency: true });
    return !!r.supported;
  } catch {
    return false;
  }
}

export class Picture {
  // `host` is the role the picture needs of the session:
  //   noteFrame(hdr)   time stamp and screen size of a frame or access unit
  //   requestKey()     ask for a key frame (throttled by the session)
  //   jpegFallback()   H.264 cannot be decoded here: ask for JPEG
  constructor(canvas, host) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
    this.host = host;
    this.frames = 0;   // pictures shown (a set of tiles counts once)
    this.drawn = 0;    // draws of any kind, for tests
    this.chain = Promise.resolve();
    this.decoder = null;
    this.decoderCodec = "";
    this.waitKey = true;
    this.h264Frames = 0;
    this.decodeStart = new Map(); // chunk timestamp -> performance.now() at decode
    this.decodeMs = [];           // recent decode-to-output times, for diagnosis
    this.onFirstPicture = null;
    this.onDraw = null; // called after every draw (measurements)
    this.errors = 0;
  }

  // A complete binary message that is not a file chunk.
  handle(bytes) {
    const m = parseMedia(bytes);
    if (!m) return;
    const h = m.hdr;
    if (m.kind === KIND_FRAME) {
      this.host.noteFrame(h);
      this.queueBitmap(m.payload, "image/jpeg", (bmp) => this.drawFrame(bmp, h));
    } else if (m.kind === KIND_TILE) {
      this.queueBitmap(m.payload, h.png ? "image/png" : "image/jpeg", (bmp) => this.drawTile(bmp, h));
    } else if (m.kind === KIND_H264) {
      this.host.noteFrame(h);
      this.decodeH264(m.payload, h);
    }
  }

  queueBitmap(payload, type, draw) {
    // Copy: the payload views a buffer the caller may reuse.
    const decoded = createImageBitmap(new Blob([payload.slice()], { type })).catch(() => null);
    // A picture that fails to decode or draw is dropped; the chain goes on.
    this.chain = this.chain
      .then(async () => {
        const bmp = await decoded;
        if (!bmp) {
          if (this.errors++ < 20) console.warn("picture decode failed");
          return;
        }
        try {
          draw(bmp);
        } finally {
          bmp.close();
        }
      })
      .catch((e) => {
        if (this.errors++ < 20) console.warn("picture dropped: " + e);
      });
  }

  ensure(w, h) {
    w = Math.trunc(w);
    h = Math.trunc(h);
    if (!(w >= 1 && h >= 1 && w <= MAX_SIDE && h <= MAX_SIDE)) return false;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
      this.ctx.fillStyle = "#000";
      this.ctx.fillRect(0, 0, w, h);
      if (this.onResize) this.onResize();
    }
    return true;
  }

  drew() {
    this.drawn++;
    if (this.onDraw) this.onDraw();
  }

  shown() {
    this.frames++;
    if (this.frames === 1 && this.onFirstPicture) this.onFirstPicture();
  }

  drawFrame(bmp, h) {
    if (!this.ensure(h.w, h.h)) return;
    this.ctx.drawImage(bmp, 0, 0);
    this.drew();
    this.shown();
  }

  // A tile that does not fit the canvas is dropped, not clipped.
  drawTile(bmp, h) {
    if (!this.ensure(h.cw, h.ch)) return;
    let tw = bmp.width, th = bmp.height;
    if (h.tw > 0 && h.th > 0 && tw >= h.tw && th >= h.th) {
      tw = Math.trunc(h.tw);
      th = Math.trunc(h.th);
    }
    const x = Math.trunc(h.x), y = Math.trunc(h.y);
    if (!(x >= 0 && y >= 0 && x + tw <= this.canvas.width && y + th <= this.canvas.height)) return;
    this.ctx.drawImage(bmp, 0, 0, tw, th, x, y, tw, th);
    this.drew();
    if (h.last) this.shown();
  }

  decodeH264(payload, h) {
    if (!(h.w >= 1 && h.h >= 1) || payload.length === 0) return;
    if (typeof VideoDecoder === "undefined") {
      this.host.jpegFallback();
      return;
    }
    // Only units with a parameter set name the codec; the others keep it.
    const open = this.decoder && this.decoder.state !== "closed";
    const codec = typeof h.cs === "string" && h.cs ? h.cs : open ? this.decoderCodec : "avc1.42e01f";
    if (!open || codec !== this.decoderCodec) this.openDecoder(codec);
    if (this.waitKey) {
      if (!h.key) {
        this.host.requestKey();
        return;
      }
      this.waitKey = false;
    }
    try {
      const ts = (h.seq || 0) * 1000;
      if (this.decodeStart.size > 64) this.decodeStart.clear();
      this.decodeStart.set(ts, performance.now());
      this.decoder.decode(new EncodedVideoChunk({ type: h.key ? "key" : "delta", timestamp: ts, data: payload }));
    } catch (e) {
      console.warn("H.264 decode: " + e);
      this.resetDecoder();
    }
  }

  openDecoder(codec) {
    this.closeDecoder();
    this.decoderCodec = codec;
    this.waitKey = true;
    const dec = new VideoDecoder({
      output: (frame) => {
        const t0 = this.decodeStart.get(frame.timestamp);
        if (t0 !== undefined) {
          this.decodeStart.delete(frame.timestamp);
          this.decodeMs.push(performance.now() - t0);
          if (this.decodeMs.length > 50) this.decodeMs.shift();
        }
        try {
          if (this.ensure(frame.displayWidth, frame.displayHeight)) {
            this.ctx.drawImage(frame, 0, 0, this.canvas.width, this.canvas.height);
            this.drew();
            this.h264Frames++;
            this.shown();
          }
        } finally {
          frame.close();
        }
      },
      error: (e) => {
        console.warn("H.264 decoder: " + e.message);
        if (this.decoder === dec) this.resetDecoder();
      },
    });
    try {
      // No description: the access units carry their parameter sets (Annex B).
      dec.configure({ codec, optimizeForLatency: true });
    } catch (e) {
      console.warn("H.264 configure: " + e);
      this.host.jpegFallback();
    }
    this.decoder = dec;
  }

  // The next unit must be a key frame again; ask for one.
  resetDecoder() {
    this.closeDecoder();
    this.host.requestKey();
  }

  closeDecoder() {
    if (this.decoder && this.decoder.state !== "closed") {
      try {
        this.decoder.close();
      } catch {}
    }
    this.decoder = null;
    this.decoderCodec = "";
    this.waitKey = true;
  }

  onVideoMode(codec) {
    if (codec === "jpeg") this.closeDecoder();
  }
}
