// What quorv-cli shows. On a terminal one status line (Include progress, then the progress bar) is
// redrawn in place under the lines already printed; elsewhere only whole lines are written, so a log
// file or a pipe gets no carriage returns or escape codes.

export function human(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = bytes;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${units[u]}`;
}

export function percent(part, whole) {
  return whole > 0 ? `${((100 * part) / whole).toFixed(1)}%` : "0.0%";
}

// A failure text may span lines (a tool's standard error): continuation lines are indented.
export function indentText(text, indent) {
  return text.trimEnd().split("\n").join(`\n${indent}`);
}

export class Display {
  constructor(stream, tty) {
    this.stream = stream;
    this.tty = tty;
    this.shown = false;
    this.lastPlain = 0;
  }

  // A whole line, above the status line.
  line(text) {
    this.#erase();
    this.stream.write(`${text}\n`);
    this.#draw();
  }

  // The status line: redrawn in place on a terminal. Elsewhere it becomes a plain line at most
  // once every `plainEveryMs` (never when that is Infinity).
  status(text, plainEveryMs = Infinity) {
    if (this.tty) {
      if (this.shown && text === this.text) return;
      this.text = text;
      this.#erase();
      this.#draw();
      return;
    }
    const now = Date.now();
    if (now - this.lastPlain >= plainEveryMs) {
      this.lastPlain = now;
      this.stream.write(`${text}\n`);
    }
  }

  // Changes the status line without drawing it; the next line() shows it.
  setStatus(text) {
    if (this.tty) this.text = text;
  }

  clear() {
    this.#erase();
    this.text = undefined;
  }

  #erase() {
    if (this.tty && this.shown) {
      this.stream.write("\r\x1b[2K");
      this.shown = false;
    }
  }

  #draw() {
    if (!this.tty || this.text === undefined) return;
    const width = Math.max((this.stream.columns || 80) - 1, 10);
    const t = this.text.length > width ? `${this.text.slice(0, width - 1)}…` : this.text;
    this.stream.write(t);
    this.shown = true;
  }
}

export function bar(done, total, width = 24) {
  const filled = total > 0 ? Math.round((done / total) * width) : width;
  return `[${"#".repeat(filled)}${"-".repeat(width - filled)}]`;
}

export function elapsed(ms) {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
