// Binary messages from the host: media (kind, 32-bit header length, JSON
// header, payload), file chunks (kind 2, 16-bit header length) and the
// fragments large messages are cut into on the media channel.
export const KIND_FRAME = 1;
export const KIND_FILE = 2;
export const KIND_TILE = 3;
export const KIND_H264 = 4;
export const KIND_FRAGMENT = 0xfe;

const MAX_HEADER = 4096;
const MAX_PENDING = 8;
const text = new TextDecoder();
const enc = new TextEncoder();

function be32(b, o) {
  return ((b[o] << 24) >>> 0) + (b[o + 1] << 16) + (b[o + 2] << 8) + b[o + 3];
}
function be16(b, o) {
  return (b[o] << 8) | b[o + 1];
}

// {kind, hdr, payload} or null when the framing or the header is bad.
export function parseMedia(b) {
  if (b.length < 6) return null;
  const n = be32(b, 1);
  if (n < 1 || n > MAX_HEADER || b.length < n + 5) return null;
  let hdr;
  try {
    hdr = JSON.parse(text.decode(b.subarray(5, 5 + n)));
  } catch {
    return null;
  }
  if (!hdr || typeof hdr !== "object" || Array.isArray(hdr)) return null;
  return { kind: b[0], hdr, payload: b.subarray(5 + n) };
}

// {id, data} of a file chunk, or null.
export function parseFileChunk(b) {
  if (b.length < 3 || b[0] !== KIND_FILE) return null;
  const n = be16(b, 1);
  if (n === 0 || b.length < 3 + n) return null;
  let h;
  try {
    h = JSON.parse(text.decode(b.subarray(3, 3 + n)));
  } catch {
    return null;
  }
  if (!h || typeof h.id !== "string" || h.id === "") return null;
  return { id: h.id, data: b.subarray(3 + n) };
}

export function buildFileChunk(id, data) {
  const h = enc.encode(JSON.stringify({ id }));
  const out = new Uint8Array(3 + h.length + data.length);
  out[0] = KIND_FILE;
  out[1] = h.length >> 8;
  out[2] = h.length & 255;
  out.set(h, 3);
  out.set(data, 3 + h.length);
  return out;
}

// Joins fragments per message id. Incomplete messages stay until more than
// eight are pending, then the oldest goes.
export class Reassembler {
  constructor() {
    this.pending = new Map(); // id -> {total, got, size, parts}; insertion order = age
  }

  // The whole message once its last fragment arrives, else null.
  add(b) {
    if (b.length < 9) return null;
    const id = be32(b, 1), index = be16(b, 5), total = be16(b, 7);
    if (total === 0 || index >= total) return null;
    let m = this.pending.get(id);
    if (!m) {
      if (this.pending.size > MAX_PENDING) this.pending.delete(this.pending.keys().next().value);
      m = { total, got: 0, size: 0, parts: new Array(total) };
      this.pending.set(id, m);
    }
    if (m.total !== total || m.parts[index]) return null;
    m.parts[index] = b.slice(9);
    m.got++;
    m.size += b.length - 9;
    if (m.got < m.total) return null;
    this.pending.delete(id);
    const whole = new Uint8Array(m.size);
    let at = 0;
    for (const p of m.parts) {
      whole.set(p, at);
      at += p.length;
    }
    return whole;
  }
}
