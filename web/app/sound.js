// The host's sound from "zpa": 20 ms messages (sequence number u32 LE, 320
// signed 16-bit LE samples at 16 kHz), played through Web Audio with a small
// jitter buffer: playback starts 60 ms behind the first block, blocks are
// scheduled back to back, an underrun starts over, and more than 150 ms
// queued drops blocks so the delay never grows.
export const RATE = 16000;
export const BLOCK_SAMPLES = 320;
const MESSAGE_BYTES = 4 + 2 * BLOCK_SAMPLES;

// {seq, samples: Float32Array} or null when the message is not one block.
export function decodeAudio(b) {
  if (b.length !== MESSAGE_BYTES) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const samples = new Float32Array(BLOCK_SAMPLES);
  for (let i = 0; i < BLOCK_SAMPLES; i++) samples[i] = v.getInt16(4 + 2 * i, true) / 32768;
  return { seq: v.getUint32(0, true), samples };
}

// Where each block goes on the audio clock (seconds).
export class JitterSchedule {
  constructor(startDelay = 0.06, maxQueued = 0.15) {
    this.startDelay = startDelay;
    this.maxQueued = maxQueued;
    this.next = 0;
  }

  // Start time for a block of `dur` seconds arriving at `now`, or null to drop it.
  place(now, dur) {
    if (this.next < now) this.next = now + this.startDelay; // first block or underrun
    if (this.next - now > this.maxQueued) return null;
    const at = this.next;
    this.next += dur;
    return at;
  }
}

export class SoundPlayer {
  constructor() {
    this.ctx = null;
    this.schedule = new JitterSchedule();
    this.played = 0;
    this.dropped = 0;
  }

  get on() {
    return !!this.ctx;
  }

  // Needs a user gesture (the toolbar button): browsers keep audio muted otherwise.
  start() {
    if (this.ctx) return "";
    try {
      this.ctx = new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
    } catch (e) {
      return String(e.message || e);
    }
    this.schedule = new JitterSchedule();
    return "";
  }

  stop() {
    if (this.ctx) this.ctx.close().catch(() => {});
    this.ctx = null;
  }

  push(bytes) {
    const ctx = this.ctx;
    if (!ctx) return;
    const m = decodeAudio(bytes);
    if (!m) return;
    const at = this.schedule.place(ctx.currentTime, BLOCK_SAMPLES / RATE);
    if (at === null) {
      this.dropped++;
      return;
    }
    const buf = ctx.createBuffer(1, BLOCK_SAMPLES, RATE);
    buf.copyToChannel(m.samples, 0);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(ctx.destination);
    src.start(at);
    this.played++;
  }
}
