// One connection attempt to one host: the signaling WebSocket ("/ws/viewer"),
// the join, the WebRTC offer with the media channel "zp" and the control
// channel "zpc", the relay fallback over the WebSocket, the once-a-second
// ping and feedback, and the dispatch of everything that arrives.
//
// The session talks to the page through one role object `view`:
//   joined(name)  live()  error(text)  closed(session)  pathChanged()
//   tick()  media(bytes)  audio(bytes)  message(m)  log(text)
import { Reassembler } from "./media.js";

const MEDIA_HIGH_WATER = 98303; // bytes queued on "zp" before an upload waits
const MAX_EARLY_CANDIDATES = 512;

export const defaultSettings = {
  iceServers: [],       // public STUN servers are a deployment choice; TURN comes with "join.ok"
  offerWaitMs: 1200,    // longest wait for local candidates before the offer goes
  relayAfterMs: 15000,  // no direct path by then: ask the relay to carry the session
  codec: "jpeg",        // announced in "video.cap": "h264" only when the page can decode it
};

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

export class Session {
  constructor(code, wsUrl, view, settings = {}) {
    this.code = code;
    this.wsUrl = wsUrl;
    this.view = view;
    this.settings = { ...defaultSettings, ...settings };
    this.ws = null;
    this.pc = null;
    this.zp = null;
    this.zpc = null;
    this.state = 0; // 0 created, 1 signaling, 2 peer connected, 3 live, 4 closed
    this.direct = false;
    this.relayMode = false;
    this.scrW = 0;
    this.scrH = 0;
    this.bytes = 0;
    this.rttMs = 0;
    this.lagMs = 0;
    this.inputMs = 0;
    this.lastPing = 0;
    this.lastKeyReq = 0;
    this.lagBase = 0;
    this.pendCnd = [];
    this.frags = new Reassembler();
    this.timers = [];
    this.relayAsked = false;
  }

  get closed() {
    return this.state === 4;
  }

  connect() {
    let ws;
    try {
      ws = new WebSocket(this.wsUrl);
    } catch (e) {
      this.view.error("无法连接服务器：" + e.message);
      this.close();
      return;
    }
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    ws.onopen = () => {
      if (this.closed) return;
      this.state = 1;
      this.sendWS({ t: "join", id: this.code });
      this.timers.push(setInterval(() => this.pingTick(), 1000));
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") this.onText(ev.data);
      else this.onFrame(new Uint8Array(ev.data));
    };
    ws.onclose = () => {
      if (this.closed) return;
      if (this.state === 0) this.view.error("无法连接服务器：" + this.wsUrl);
      else this.view.log("信令断开");
      this.close();
    };
  }

  // --- sending ---

  sendWS(obj) {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(typeof obj === "string" ? obj : JSON.stringify(obj));
    return true;
  }

  // Control: "zpc", else "zp"; through the relay only in relay mode.
  sendRaw(obj) {
    const s = typeof obj === "string" ? obj : JSON.stringify(obj);
    for (const ch of [this.zpc, this.zp]) {
      if (ch && ch.readyState === "open") {
        try {
          ch.send(s);
          return true;
        } catch {
          break;
        }
      }
    }
    return this.relayMode ? this.sendWS(s) : false;
  }

  // Files: the ordered media channel, or the relay in relay mode.
  sendMediaText(obj) {
    const s = JSON.stringify(obj);
    if (this.zp && this.zp.readyState === "open") {
      try {
        this.zp.send(s);
        return true;
      } catch {}
    }
    return this.relayMode ? this.sendWS(s) : false;
  }

  // Waits while too much is queued, so an upload never floods the channel
  // the picture shares (at most 20 s, then sends anyway).
  async sendMediaBinary(bytes) {
    for (let i = 0; i < 2000 && !this.closed; i++) {
      const ch = this.zp && this.zp.readyState === "open" ? this.zp : null;
      const queued = ch ? ch.bufferedAmount : this.ws ? this.ws.bufferedAmount : 0;
      if (queued <= MEDIA_HIGH_WATER) break;
      await sleep(10);
    }
    if (this.closed) return false;
    if (this.zp && this.zp.readyState === "open") {
      try {
        this.zp.send(bytes);
        return true;
      } catch {}
    }
    if (!this.relayMode || !this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(bytes);
    return true;
  }

  requestKey() {
    const now = Date.now();
    if (now - this.lastKeyReq < 1500) return;
    this.lastKeyReq = now;
    this.sendRaw({ t: "refresh" });
  }

  // Lag above the best delay seen: the clocks' difference cancels out.
  noteFrameTS(ts) {
    if (!(ts >= 1)) return;
    const d = Date.now() - ts;
    if (this.lagBase === 0 || d < this.lagBase) this.lagBase = d;
    this.lagMs = Math.min(60000, Math.max(0, d - this.lagBase));
  }

  // --- receiving ---

  onText(s) {
    let m;
    try {
      m = JSON.parse(s);
    } catch {
      return;
    }
    if (m && typeof m === "object" && !Array.isArray(m) && typeof m.t === "string") this.onSignal(m);
  }

  onFrame(b) {
    if (b.length < 2) return;
    this.bytes += b.length;
    if (b[0] === 0xfe) {
      const whole = this.frags.add(b);
      if (whole) this.view.media(whole);
      return;
    }
    this.view.media(b);
  }

  onSignal(m) {
    switch (m.t) {
      case "join.ok": {
        const name = typeof m.name === "string" ? m.name : "";
        this.view.log(`已找到被控端 ${name}（v${typeof m.version === "string" ? m.version : ""}），开始打洞`);
        this.view.joined(name);
        this.startP2P(m.turn).catch((e) => this.view.log("P2P 建立失败: " + e));
        break;
      }
      case "join.err":
        this.view.error(typeof m.msg === "string" ? m.msg : "");
        this.close();
        break;
      case "kicked":
      case "host.lost":
        this.view.error("对方已断开连接");
        this.close();
        break;
      case "p2p.answer":
        this.onAnswer(m).catch((e) => this.view.log("设置远端 SDP 失败: " + e));
        break;
      case "p2p.ice":
        this.onRemoteCandidate(m.candidate);
        break;
      case "p2p.ready":
        this.direct = true;
        this.view.pathChanged();
        break;
      case "p2p.fallback":
        this.direct = false;
        this.view.pathChanged();
        break;
      case "relay.on":
        this.relayMode = true;
        this.direct = false;
        this.view.log("已切换为服务器中转（P2P 未连通）");
        this.view.pathChanged();
        // The picture comes through the relay from now on: start the view
        // even though the media channel never opened.
        this.goLive();
        break;
      case "relay.off":
        this.relayMode = false;
        this.view.pathChanged();
        break;
      case "pong":
        if (typeof m.ts === "number" && this.lastPing !== 0) {
          const rtt = Date.now() - m.ts;
          if (rtt >= 0 && rtt < 10000) this.rttMs = Math.trunc(rtt);
        }
        break;
      case "input.ack":
        if (typeof m.it === "number" && m.it > 0) {
          const lat = Date.now() - m.it;
          if (lat >= 0 && lat < 5000) this.inputMs = Math.trunc(lat);
        }
        this.view.message(m);
        break;
      case "agent.screen":
        if (typeof m.w === "number" && m.w > 0) this.scrW = Math.trunc(m.w);
        if (typeof m.h === "number" && m.h > 0) this.scrH = Math.trunc(m.h);
        break;
      default:
        this.view.message(m);
    }
  }

  // --- the peer link ---

  async startP2P(turn) {
    const iceServers = [...this.settings.iceServers];
    if (turn && typeof turn.url === "string" && /^turns?:/.test(turn.url))
      iceServers.push({ urls: turn.url, username: String(turn.username || ""), credential: String(turn.credential || "") });
    let pc;
    try {
      pc = new RTCPeerConnection({ iceServers });
    } catch (e) {
      this.view.log("创建 PeerConnection 失败: " + e);
      this.tryRelay();
      return;
    }
    if (this.closed) {
      pc.close();
      return;
    }
    this.pc = pc;
    let gathered;
    const gatherDone = new Promise((ok) => (gathered = ok));
    pc.onicecandidate = (e) => {
      if (!e.candidate) {
        gathered();
        return;
      }
      if (e.candidate.candidate) this.sendWS({ t: "p2p.ice", candidate: e.candidate.toJSON(), id: "0" });
    };
    pc.onconnectionstatechange = () => {
      const st = pc.connectionState;
      this.view.log("P2P 状态: " + st);
      if (st === "connected" && this.state < 2) this.state = 2;
      if (st === "failed" || st === "closed") {
        this.direct = false;
        this.view.pathChanged();
      }
    };
    const zp = pc.createDataChannel("zp", { ordered: true });
    zp.binaryType = "arraybuffer";
    zp.onopen = () => this.onMediaOpen();
    zp.onmessage = (e) => this.onDC(e.data);
    this.zp = zp;
    const zpc = pc.createDataChannel("zpc", { ordered: false, maxRetransmits: 0 });
    zpc.binaryType = "arraybuffer";
    zpc.onmessage = (e) => this.onDC(e.data);
    this.zpc = zpc;
    // Sound: only on the direct link, lost blocks are better than late ones.
    const zpa = pc.createDataChannel("zpa", { ordered: false, maxRetransmits: 0 });
    zpa.binaryType = "arraybuffer";
    zpa.onmessage = (e) => {
      if (typeof e.data !== "string") this.view.audio(new Uint8Array(e.data));
    };
    try {
      await pc.setLocalDescription(await pc.createOffer());
    } catch (e) {
      this.view.log("创建 offer 失败: " + e);
      return;
    }
    await Promise.race([gatherDone, sleep(this.settings.offerWaitMs)]);
    if (this.closed || !pc.localDescription) return;
    this.sendWS({ t: "p2p.offer", sdp: pc.localDescription.sdp, id: "0" });
    this.view.log("已发送 offer");
    this.timers.push(
      setTimeout(() => {
        if (this.state < 3 && !this.direct) this.tryRelay();
      }, this.settings.relayAfterMs),
    );
  }

  tryRelay() {
    if (this.relayMode || this.relayAsked) return;
    this.relayAsked = true;
    this.view.log("P2P 未连通，请求服务器中转");
    this.sendWS({ t: "relay.req" });
  }

  async onAnswer(m) {
    if (typeof m.sdp !== "string" || !m.sdp || !this.pc) return;
    await this.pc.setRemoteDescription({ type: "answer", sdp: m.sdp });
    const queued = this.pendCnd;
    this.pendCnd = [];
    for (const c of queued) await this.pc.addIceCandidate(c).catch(() => {});
  }

  onRemoteCandidate(c) {
    if (!c || typeof c !== "object" || Array.isArray(c)) return;
    const cand = { candidate: typeof c.candidate === "string" ? c.candidate : "" };
    if (typeof c.sdpMid === "string") cand.sdpMid = c.sdpMid;
    if (typeof c.sdpMLineIndex === "number") cand.sdpMLineIndex = c.sdpMLineIndex & 0xffff;
    if (typeof c.usernameFragment === "string") cand.usernameFragment = c.usernameFragment;
    if (cand.sdpMid === undefined && cand.sdpMLineIndex === undefined) cand.sdpMLineIndex = 0;
    if (!this.pc || !this.pc.remoteDescription) {
      if (this.pendCnd.length < MAX_EARLY_CANDIDATES) this.pendCnd.push(cand);
      return;
    }
    this.pc.addIceCandidate(cand).catch((e) => this.view.log("加入对端候选失败: " + e));
  }

  onDC(data) {
    if (typeof data === "string") this.onText(data);
    else this.onFrame(new Uint8Array(data));
  }

  onMediaOpen() {
    if (this.state < 3) this.view.log("媒体通道已打开，开始接收画面");
    this.direct = true;
    this.view.pathChanged();
    this.goLive();
  }

  goLive() {
    if (this.state > 2) return;
    this.state = 3;
    this.view.live();
    this.sendRaw({ t: "video.cap", codec: this.settings.codec });
    this.sendRaw(this.settings.ctrl || { t: "ctrl", fps: 30, scale: 100, quality: 75, pref: "balanced", png: true });
    this.sendRaw({ t: "prio", on: true });
  }

  pingTick() {
    if (this.closed) return;
    const now = Date.now();
    this.lastPing = now;
    this.sendRaw({ t: "ping", ts: now });
    this.sendRaw({ t: "fb", lag: this.lagMs, rtt: this.rttMs });
    this.view.tick();
  }

  close() {
    if (this.closed) return;
    this.state = 4;
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    const ws = this.ws, pc = this.pc;
    this.ws = this.pc = this.zp = this.zpc = null;
    if (ws) {
      try {
        if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ t: "leave" }));
        ws.close();
      } catch {}
    }
    if (pc) pc.close();
    this.view.closed(this);
  }
}

// The signaling URL of the server that served this page.
export function viewerSocketURL(loc) {
  return (loc.protocol === "https:" ? "wss://" : "ws://") + loc.host + "/ws/viewer";
}
