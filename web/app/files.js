// Files: uploads (picker or drop) into the host's shared folder or the
// folder the panel shows, the remote file panel for browsing, and downloads
// handed to the browser as ordinary downloads. Progress in the transfer list.
import { randomDigits } from "./code.js";
import { buildFileChunk, parseFileChunk } from "./media.js";
import { humanSize } from "./status.js";

const CHUNK = 49152;
const MAX_HELD_IDS = 8;
const MAX_HELD_BYTES = 8 * 1024 * 1024;

// The host's paths are its own (drive letters and "\" on Windows, "/" elsewhere).
export function joinRemote(folder, name) {
  if (!folder) return name;
  const sep = folder.includes("\\") || /^[A-Za-z]:$/.test(folder) ? "\\" : "/";
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// Only the last element of a name the host sends: it never picks the folder.
export function baseName(name) {
  const parts = String(name).split(/[\\/]/).filter((p) => p !== "");
  const b = parts.length ? parts[parts.length - 1] : "";
  return b === "." || b === ".." || b === "" ? "file.bin" : b;
}

export class Files {
  // `ui`: {panel, pathBox, list, transfers, notice(text)}; `session()` the
  // live session or null.
  constructor(ui, session) {
    this.ui = ui;
    this.session = session;
    this.path = "";
    this.parent = "";
    this.open = false;
    this.downloads = new Map(); // id -> {name, size, got, parts, row}
    this.held = new Map();      // id -> {parts, size}: chunks before their "file.begin"
    this.uploading = false;
    this.saved = [];            // names the host reported stored (for tests)
    this.fetched = [];          // names handed to the browser (for tests)
  }

  // --- remote panel ---

  toggle() {
    this.open = !this.open;
    this.ui.panel.hidden = !this.open;
    if (this.open) this.list(this.path);
  }

  close() {
    this.open = false;
    this.ui.panel.hidden = true;
  }

  list(path) {
    const s = this.session();
    if (!s) return;
    this.ui.list.replaceChildren(this.row("加载中…", "dim"));
    s.sendMediaText({ t: "fs.list", path });
  }

  row(text, cls) {
    const li = document.createElement("li");
    li.textContent = text;
    if (cls) li.className = cls;
    return li;
  }

  onItems(m) {
    if (!this.open) return;
    this.path = typeof m.path === "string" ? m.path : "";
    this.parent = typeof m.parent === "string" ? m.parent : "";
    this.ui.pathBox.value = this.path;
    const items = Array.isArray(m.items) ? m.items.filter((x) => x && typeof x === "object") : [];
    const rows = items.map((it) => {
      const name = typeof it.name === "string" ? it.name : "";
      const li = this.row((it.dir ? "▸ " : "") + name, it.dir ? "dir" : "file");
      li.dataset.name = name;
      if (it.dir) {
        li.title = "打开";
        li.addEventListener("click", () => this.list(joinRemote(this.path, name)));
      } else {
        const size = document.createElement("span");
        size.className = "size";
        size.textContent = humanSize(Number(it.size) || 0);
        li.append(size);
        li.title = "下载";
        li.addEventListener("click", () => this.download(joinRemote(this.path, name), name));
      }
      return li;
    });
    this.ui.list.replaceChildren(...(rows.length ? rows : [this.row("（空目录）", "dim")]));
  }

  up() {
    this.list(this.parent);
  }

  download(path, name) {
    const s = this.session();
    if (!s) return;
    this.ui.notice("开始下载 " + name);
    s.sendMediaText({ t: "fs.get", path, off: 0 });
  }

  // --- messages from the host ---

  onMessage(m) {
    switch (m.t) {
      case "fs.items":
        this.onItems(m);
        return true;
      case "fs.err":
        this.ui.notice("远端：" + (m.msg || ""));
        if (this.open) this.ui.list.replaceChildren(this.row(String(m.msg || ""), "dim"));
        return true;
      case "file.err":
        this.ui.notice("远端：" + (m.msg || ""));
        return true;
      case "file.saved":
        if (m.name) {
          this.saved.push(String(m.name));
          this.ui.notice("远端已保存 " + m.name);
        } else if (m.error) {
          this.ui.notice("远端保存失败：" + m.error);
        }
        return true;
      case "file.begin":
        this.beginDownload(m);
        return true;
      case "file.end":
        this.endDownload(m);
        return true;
      case "file.list":
      case "clip.files":
      case "clip.image":
        return true;
    }
    return false;
  }

  beginDownload(m) {
    const id = String(m.id || "");
    if (!id) return;
    const name = baseName(m.name || "file.bin");
    const size = Number(m.size) || 0;
    const d = { name, size, got: 0, parts: [], row: this.progressRow("接收 " + name) };
    const held = this.held.get(id);
    if (held) {
      this.held.delete(id);
      for (const p of held.parts) this.append(d, p);
    }
    this.downloads.set(id, d);
    this.ui.notice("正在接收 " + name);
    this.progress(d.row, d.got, size);
  }

  append(d, data) {
    d.parts.push(data.slice());
    d.got += data.length;
  }

  onChunk(bytes) {
    const c = parseFileChunk(bytes);
    if (!c) return;
    const d = this.downloads.get(c.id);
    if (d) {
      this.append(d, c.data);
      this.progress(d.row, d.got, d.size);
      return;
    }
    let h = this.held.get(c.id);
    if (!h) {
      if (this.held.size >= MAX_HELD_IDS) return;
      h = { parts: [], size: 0 };
      this.held.set(c.id, h);
    }
    if (h.size >= MAX_HELD_BYTES) return;
    h.parts.push(c.data.slice());
    h.size += c.data.length;
  }

  endDownload(m) {
    const id = String(m.id || "");
    const d = this.downloads.get(id);
    if (!d) return;
    this.downloads.delete(id);
    if (m.error) {
      this.ui.notice("下载中断：" + m.error);
      this.finishRow(d.row, "中断");
      return;
    }
    const url = URL.createObjectURL(new Blob(d.parts));
    d.parts = [];
    const a = document.createElement("a");
    a.href = url;
    a.download = d.name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    this.fetched.push(d.name);
    this.ui.notice(`已保存 ${d.name}（${humanSize(d.got)}）`);
    this.finishRow(d.row, "完成");
  }

  // --- uploads ---

  async upload(files) {
    for (const f of files) {
      if (!(await this.uploadOne(f))) break;
    }
  }

  async uploadOne(file) {
    const s = this.session();
    if (!s) return false;
    if (this.uploading) {
      this.ui.notice("上一个文件还没传完，请稍候");
      return false;
    }
    this.uploading = true;
    const row = this.progressRow("发送 " + file.name);
    try {
      const id = "u" + randomDigits(9);
      const dir = this.open ? this.path : "";
      if (!s.sendMediaText({ t: "file.begin", id, name: file.name, size: file.size, dir })) {
        return this.upErr(row, file, "通道未就绪");
      }
      let sent = 0;
      const reader = file.stream().getReader();
      let pending = new Uint8Array(0);
      for (;;) {
        const { done, value } = await reader.read();
        if (value) pending = concat(pending, value);
        while (pending.length >= CHUNK || (done && pending.length > 0)) {
          const piece = pending.subarray(0, CHUNK);
          if (!(await s.sendMediaBinary(buildFileChunk(id, piece)))) return this.upErr(row, file, "连接已断开");
          sent += piece.length;
          pending = pending.subarray(piece.length);
          this.progress(row, sent, file.size);
        }
        if (done) break;
      }
      if (!s.sendMediaText({ t: "file.end", id })) return this.upErr(row, file, "连接已断开");
      this.progress(row, file.size, file.size);
      this.finishRow(row, "已发送");
      this.ui.notice("已发送 " + file.name);
      return true;
    } catch (e) {
      return this.upErr(row, file, "无法读取文件：" + e.message);
    } finally {
      this.uploading = false;
    }
  }

  upErr(row, file, why) {
    this.ui.notice("发送失败：" + why);
    this.finishRow(row, "失败");
    return false;
  }

  // --- progress list ---

  progressRow(label) {
    const li = document.createElement("li");
    const text = document.createElement("span");
    text.textContent = label;
    const bar = document.createElement("progress");
    bar.max = 100;
    bar.value = 0;
    const pct = document.createElement("span");
    pct.className = "pct";
    li.append(text, bar, pct);
    this.ui.transfers.append(li);
    return li;
  }

  progress(row, got, size) {
    const p = size > 0 ? Math.min(100, (got / size) * 100) : 0;
    row.querySelector("progress").value = p;
    row.querySelector(".pct").textContent = Math.round(p) + "%";
  }

  finishRow(row, word) {
    row.querySelector(".pct").textContent = word;
    row.classList.add("done");
    setTimeout(() => row.remove(), 4000);
  }
}

function concat(a, b) {
  if (a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}
