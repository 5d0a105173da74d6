// The independent readers of the sweep: libvips (vipsheader, vips thumbnail) for the picture as a
// viewer shows it, exiftool for EXIF, djxl for the JPEG inside a JPEG XL, and a PNG chunk list read
// here. None of them is the back-end's code.
import { execFile, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { brotliDecompressSync } from "node:zlib";

// At most `n` reader processes at a time: the sweep shares the machine with the back-ends.
export function limiter(n) {
  let running = 0;
  const waiting = [];
  const next = () => {
    if (running >= n || waiting.length === 0) return;
    running++;
    const { fn, ok, fail } = waiting.shift();
    fn()
      .then(ok, fail)
      .finally(() => {
        running--;
        next();
      });
  };
  return (fn) =>
    new Promise((ok, fail) => {
      waiting.push({ fn, ok, fail });
      next();
    });
}

let slot = limiter(3);
export const setReaderJobs = (n) => (slot = limiter(n));

// Runs a reader; resolves { code, stdout, stderr } (stdout a Buffer), never rejects.
export function run(cmd, args, { timeoutMs = 60000 } = {}) {
  return slot(
    () =>
      new Promise((ok) => {
        execFile(
          cmd,
          args,
          { encoding: "buffer", maxBuffer: 256 << 20, timeout: timeoutMs, killSignal: "SIGKILL" },
          (err, stdout, stderr) => {
            ok({ code: err ? (err.code ?? err.signal ?? 1) : 0, stdout, stderr: String(stderr) });
          },
        );
      }),
  );
}

export const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

// The colour description of a HEIF file's first nclx colour box (colour primaries, transfer
// characteristics, as the code points of ITU-T H.273), or null when it has none.
export function heifNclx(buf) {
  const at = buf.indexOf("colrnclx", 0, "latin1");
  if (at < 0 || at + 12 > buf.length) return null;
  return { primaries: buf.readUInt16BE(at + 8), transfer: buf.readUInt16BE(at + 10) };
}

// A GIF's logical screen and its first frame's place on it, or null when no frame is found.
export function gifFirstFrame(buf) {
  if (buf.length < 13) return null;
  const screen = { width: buf.readUInt16LE(6), height: buf.readUInt16LE(8) };
  let pos = 13;
  if (buf[10] & 0x80) pos += 3 << ((buf[10] & 7) + 1);
  const skip = (p) => {
    while (p < buf.length && buf[p] !== 0) p += 1 + buf[p];
    return p + 1;
  };
  while (pos < buf.length) {
    if (buf[pos] === 0x21) pos = skip(pos + 2);
    else if (buf[pos] === 0x2c && pos + 9 < buf.length) {
      return { screen, left: buf.readUInt16LE(pos + 1), top: buf.readUInt16LE(pos + 3), width: buf.readUInt16LE(pos + 5), height: buf.readUInt16LE(pos + 7) };
    } else return null;
  }
  return null;
}

// The container a file's first bytes name, whatever its extension says.
export function magicFormat(buf) {
  if (buf.length >= 3 && buf[0] === 0xff && buf[1] === 0xd8 && buf[2] === 0xff) return "jpg";
  if (buf.length >= 8 && buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "png";
  if (buf.length >= 6 && /^GIF8[79]a$/.test(buf.subarray(0, 6).toString("latin1"))) return "gif";
  if (buf.length >= 12 && buf.toString("latin1", 0, 4) === "RIFF" && buf.toString("latin1", 8, 12) === "WEBP") return "webp";
  if (buf.length >= 2 && buf[0] === 0xff && buf[1] === 0x0a) return "jxl";
  if (buf.length >= 12 && buf.subarray(0, 12).equals(Buffer.from([0, 0, 0, 12, 0x4a, 0x58, 0x4c, 0x20, 0x0d, 0x0a, 0x87, 0x0a]))) return "jxl";
  if (buf.length >= 12 && buf.toString("latin1", 4, 8) === "ftyp") {
    const brands = [];
    const boxLen = Math.min(buf.readUInt32BE(0), buf.length);
    brands.push(buf.toString("latin1", 8, 12));
    for (let o = 16; o + 4 <= boxLen; o += 4) brands.push(buf.toString("latin1", o, o + 4));
    if (brands.includes("avif") || brands.includes("avis")) return "avif";
    if (brands.some((b) => ["heic", "heix", "mif1", "msf1", "heim", "heis", "hevc", "hevx"].includes(b))) return "heic";
  }
  return "";
}

// A JPEG XL container with its Brotli-compressed boxes ("brob": the inner type, then the data)
// opened, for exiftool 12.57, which cannot read them. Null when nothing was compressed.
export function openBrobBoxes(buf) {
  if (magicFormat(buf) !== "jxl" || buf[0] === 0xff) return null;
  const parts = [];
  let opened = false;
  for (let o = 0; o + 8 <= buf.length; ) {
    let len = buf.readUInt32BE(o);
    let head = 8;
    if (len === 1) {
      len = Number(buf.readBigUInt64BE(o + 8));
      head = 16;
    } else if (len === 0) len = buf.length - o;
    const type = buf.toString("latin1", o + 4, o + 8);
    if (type === "brob" && len >= head + 4) {
      const data = brotliDecompressSync(buf.subarray(o + head + 4, o + len));
      const box = Buffer.alloc(8);
      box.writeUInt32BE(8 + data.length, 0);
      box.write(buf.toString("latin1", o + head, o + head + 4), 4, "latin1");
      parts.push(box, data);
      opened = true;
    } else {
      parts.push(buf.subarray(o, o + len));
    }
    o += len;
  }
  return opened ? Buffer.concat(parts) : null;
}

// The chunks of a PNG: their types in order, the text keywords, and the colour chunks' bytes.
export function pngChunks(buf) {
  const out = { types: [], text: [], colour: {} };
  let o = 8;
  while (o + 12 <= buf.length) {
    const len = buf.readUInt32BE(o);
    const type = buf.toString("latin1", o + 4, o + 8);
    if (o + 12 + len > buf.length) break;
    const data = buf.subarray(o + 8, o + 8 + len);
    out.types.push(type);
    if (type === "tEXt" || type === "zTXt" || type === "iTXt") {
      const nul = data.indexOf(0);
      out.text.push(data.toString("latin1", 0, nul < 0 ? data.length : nul));
    }
    if (["gAMA", "cHRM", "sRGB", "iCCP", "cICP"].includes(type)) out.colour[type] = data;
    o += 12 + len;
    if (type === "IEND") break;
  }
  return out;
}

// The file gamma a PNG asks its viewer to apply, when it asks for one that is not sRGB's: a gAMA
// without an sRGB, iCCP or cICP chunk beside it (those take precedence in viewers).
export function pngFileGamma(chunks) {
  const g = chunks.colour.gAMA;
  if (!g || g.length !== 4 || chunks.colour.sRGB || chunks.colour.iCCP || chunks.colour.cICP) return null;
  const gamma = g.readUInt32BE(0) / 100000;
  if (!(gamma > 0) || Math.abs(gamma - 1 / 2.2) < 0.01) return null;
  return gamma;
}

// vipsheader -a: the stored size, the EXIF orientation libvips will apply, pages, profile.
export async function header(path) {
  const r = await run("vipsheader", ["-a", path]);
  if (r.code !== 0) return { error: (r.stderr || "vipsheader failed").trim().split("\n")[0] };
  const fields = {};
  for (const line of String(r.stdout).split("\n")) {
    const m = /^([a-z0-9-]+): (.*)$/i.exec(line);
    if (m) fields[m[1]] = m[2];
  }
  const width = Number(fields.width);
  const height = Number(fields.height);
  const orientation = Number(fields.orientation || 1);
  const turned = orientation >= 5 && orientation <= 8;
  return {
    width,
    height,
    shownWidth: turned ? height : width,
    shownHeight: turned ? width : height,
    orientation,
    pages: Number(fields["n-pages"] || 1),
    icc: "icc-profile-data" in fields,
    bands: Number(fields.bands || 0),
    interpretation: fields.interpretation || "",
    loader: fields["vips-loader"] || "",
  };
}

// The picture as a viewer shows it: upright (EXIF orientation, HEIF transforms), converted to sRGB
// from its embedded profile, first frame, scaled to exactly w x h. Returns RGBA bytes with the
// colours premultiplied by alpha, so that the colour under a transparent pixel does not count.
// `icc`: the file has a profile of its own (vipsheader), which is then applied; a file without one
// is sRGB already and its samples are taken as they are (a conversion from libvips's fallback
// profile to its sRGB would shift them). `gamma`: the file gamma of a PNG (pngFileGamma).
//
// libvips scales some formats while decoding them (JPEG, WebP), each decoder its own way, so the
// picture is decoded at its shown size (at most 2048 pixels on the longer side; larger ones at
// 1024) and binned down to w x h here, the same way whatever its format.
export async function render(path, w, h, scratch, { gamma = null, icc = false, shownWidth = w, shownHeight = h } = {}) {
  const out = join(scratch, `render-${process.pid}-${Math.random().toString(36).slice(2)}.v`);
  const colour = icc ? ["--export-profile", "srgb", "--intent", "relative"] : [];
  let [iw, ih] = [shownWidth, shownHeight];
  if (Math.max(iw, ih) > 2048) {
    const s = 1024 / Math.max(iw, ih);
    [iw, ih] = [Math.max(w, Math.round(iw * s)), Math.max(h, Math.round(ih * s))];
  }
  const args = ["thumbnail", path, out, String(iw), "--height", String(ih), "--size", "force"];
  let r = await run("vips", [...args, ...colour]);
  // A profile lcms refuses is ignored, as viewers ignore it.
  let profileBroken = false;
  if (r.code !== 0 && icc) {
    r = await run("vips", args);
    profileBroken = r.code === 0;
  }
  if (r.code !== 0) return { error: (r.stderr || "vips thumbnail failed").trim().split("\n")[0] };
  let buf;
  try {
    buf = readFileSync(out);
  } finally {
    rmSync(out, { force: true });
  }
  const full = fromVips(buf, gamma);
  if (full.error) return full;
  return { ...bin(full, w, h), profileBroken };
}

// Each pixel of the w x h picture: the mean of the pixels of `a` under it, each weighted by the
// share of its area it covers. (Whole pixels to a bin fall one or two to a bin unevenly when the
// sizes differ by less than two: a dithered 32-pixel picture binned to 24 differed by 16 from its
// own Mitchell resize. libvips' own resampler is no way out: it treats a one-band black-and-white
// picture otherwise than the same pixels in RGB.)
function bin(a, w, h) {
  if (a.width === w && a.height === h) return a;
  // For each source index along an axis, the target indices it covers and by how much.
  const spans = (from, to) => {
    const out = [];
    for (let i = 0; i < from; i++) {
      const lo = (i * to) / from;
      const hi = ((i + 1) * to) / from;
      const parts = [];
      for (let t = Math.floor(lo); t < hi && t < to; t++) parts.push([t, Math.min(hi, t + 1) - Math.max(lo, t)]);
      out.push(parts);
    }
    return out;
  };
  const sx = spans(a.width, w);
  const sy = spans(a.height, h);
  const px = new Float32Array(w * h * 4);
  const n = new Float32Array(w * h);
  for (let y = 0; y < a.height; y++) {
    for (const [ty, wy] of sy[y]) {
      for (let x = 0; x < a.width; x++) {
        const i = (y * a.width + x) * 4;
        for (const [tx, wx] of sx[x]) {
          const t = ty * w + tx;
          const k = wx * wy;
          for (let c = 0; c < 4; c++) px[t * 4 + c] += a.px[i + c] * k;
          n[t] += k;
        }
      }
    }
  }
  for (let t = 0; t < w * h; t++) for (let c = 0; c < 4; c++) px[t * 4 + c] /= n[t] || 1;
  return { width: w, height: h, px };
}

const srgbEncode = (l) => (l <= 0.0031308 ? 12.92 * l : 1.055 * Math.pow(l, 1 / 2.4) - 0.055);

// A .v file: a 64-byte header (little-endian here), then the pixels band-interleaved.
function fromVips(buf, gamma) {
  const width = buf.readInt32LE(4);
  const height = buf.readInt32LE(8);
  const bands = buf.readInt32LE(12);
  const fmt = buf.readInt32LE(20);
  const size = { 0: 1, 2: 2 }[fmt];
  if (!size) return { error: `the rendering has band format ${fmt}` };
  const n = width * height;
  const px = new Float32Array(n * 4);
  const at = (i, b) => {
    const o = 64 + (i * bands + b) * size;
    const v = size === 1 ? buf[o] : buf.readUInt16LE(o) / 257;
    return v;
  };
  // A PNG's file gamma as colour-managed viewers apply it: the samples decoded to linear light
  // with it, then encoded for an sRGB screen.
  const conv = (v) => (gamma ? 255 * srgbEncode(Math.pow(v / 255, 1 / gamma)) : v);
  const colours = bands >= 3 ? 3 : 1;
  const hasAlpha = bands === 2 || bands >= 4;
  for (let i = 0; i < n; i++) {
    const a = hasAlpha ? at(i, bands - 1) / 255 : 1;
    for (let c = 0; c < 3; c++) px[i * 4 + c] = conv(at(i, colours === 3 ? c : 0)) * a;
    px[i * 4 + 3] = a * 255;
  }
  return { width, height, px };
}

// Mean absolute difference of two renderings of the same size, in 8-bit units (0..255). With
// `opaqueOnly`, over the pixels that are opaque in `a` alone: a result without transparency (a
// JPEG) shows the transparent parts on a background of its own choosing. Null when there are none.
export function meanDiff(a, b, { opaqueOnly = false } = {}) {
  if (a.px.length !== b.px.length) return Infinity;
  let s = 0;
  let n = 0;
  for (let i = 0; i < a.px.length; i += 4) {
    if (opaqueOnly && a.px[i + 3] < 254.5) continue;
    for (let c = 0; c < 4; c++) s += Math.abs(a.px[i + c] - b.px[i + c]);
    n += 4;
  }
  return n ? s / n : null;
}

// Whether any pixel of a rendering is not opaque.
export const transparent = (a) => {
  for (let i = 3; i < a.px.length; i += 4) if (a.px[i] < 254.5) return true;
  return false;
};

// exiftool kept running (-stay_open), since a start of it costs a third of a second.
export class Exiftool {
  constructor() {
    this.proc = spawn("exiftool", ["-stay_open", "True", "-@", "-"], { stdio: ["pipe", "pipe", "ignore"] });
    this.buf = "";
    this.queue = [];
    this.proc.stdout.on("data", (d) => {
      this.buf += d;
      for (;;) {
        const i = this.buf.indexOf("{ready}\n");
        if (i < 0) break;
        const text = this.buf.slice(0, i);
        this.buf = this.buf.slice(i + 8);
        this.queue.shift()?.(text);
      }
    });
    this.proc.on("exit", () => {
      for (const q of this.queue.splice(0)) q("");
    });
  }

  // The EXIF tags of a file, by name (group EXIF only), as numbers where exiftool gives numbers.
  async exif(path) {
    const text = await new Promise((ok) => {
      this.queue.push(ok);
      this.proc.stdin.write(["-j", "-n", "-EXIF:all", "-ICC_Profile:ProfileDescription", path, "-execute", ""].join("\n"));
    });
    try {
      const [j] = JSON.parse(text);
      delete j.SourceFile;
      return j;
    } catch {
      return {};
    }
  }

  close() {
    this.proc.stdin.end("-stay_open\nFalse\n");
  }
}
