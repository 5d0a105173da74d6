#!/usr/bin/env node
// The corpus sweep: the built back-end over a folder of images in every mode, each outcome checked
// with readers that are not the back-end's (lib/readers.js). Works on copies in a scratch folder.
//
//   node tests/corpus/sweep.mjs [--list FILE] [--backends N] [--window N] [--modes a,b]
//                               [--timeout S] [--json FILE] [--keep] [PATH...]
//
// PATHs are files or folders (walked for image files); --list names a file of paths, one a line,
// relative to the repository (a line that starts with '#' is a comment). Prints a table by format and mode (ok,
// refused with a sentence, wrong) and every wrong result with its reason; exit status 1 when any
// result is wrong, 2 on a bad command line.
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describeFailure } from "../../clients/page/failures.js";
import { cacheDirFor, Lane } from "./lib/lane.js";
import { Exiftool, gifFirstFrame, header, heifNclx, magicFormat, meanDiff, openBrobBoxes, pngChunks, pngFileGamma, render, run, setReaderJobs, sha256, transparent } from "./lib/readers.js";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// Every mode. `format` is the conversion asked for; `out` whether the result goes to an output
// folder; `smaller` whether a success promises a smaller file; `lossy` picks the picture threshold.
const TARGET_SCORE = 85;
const MODES = {
  inplace: { format: "", out: false, smaller: true, lossy: true },
  out: { format: "", out: true, smaller: true, lossy: true },
  webp_lossy: { format: "webp_lossy", out: true, lossy: true },
  webp_lossless: { format: "webp_lossless", out: true, lossy: false },
  avif: { format: "avif", out: true, lossy: true },
  jxl: { format: "jxl", out: true, lossy: false },
  jpg: { format: "jpg", out: true, lossy: true },
  target_size: { format: "", out: true, lossy: true, targetShare: 0.5 },
  target_score: { format: "", out: true, lossy: true, targetScore: TARGET_SCORE },
};

// Mean absolute difference (8-bit units, RGBA premultiplied; sizes below) between the original's
// rendering and the result's above which the result shows another picture. Measured over the
// corpus: lossless results (webp_lossless, jxl) stay under 2.4 for 99 % of files; lossy results of
// correct pictures stay under 9.5 at 32 pixels (palette quantisation of dithered pictures is the
// most); a wrong gamma differs by 13 to 47, a wrong turn by 38 to 56, another frame or screen by
// 25 to 96.
const LIMIT = { lossy: 12, lossless: 3 };
// Pictures of at most 256 pixels (4x4, 8x8 test images): one pixel's chroma, halved by 4:2:0
// subsampling, moves their mean by tens.
const TINY = 256;
const TINY_LIMIT = { lossy: 50, lossless: 12 };
// The size of the renderings compared (the longer side, at most): a lossless result must match
// pixel for pixel at 256; a lossy one is compared at 32, where the noise of the encoder averages
// out (a re-encoded noise pattern differs by 15 to 20 at 256) and a wrong gamma, turn or frame
// stays as large as it was.
const BOX = { lossless: 256, lossy: 32 };

// The EXIF tags a photographer cares about; each one the original has must come through unchanged.
const PHOTO_TAGS = ["Make", "Model", "DateTimeOriginal", "ExposureTime", "FNumber", "ISO", "FocalLength", "LensModel", "GPSLatitude", "GPSLongitude", "Artist", "Copyright"];

const IMAGE_EXT = /\.(jpe?g|png|gif|webp|avif|heic|heif)$/i;

// --timeout: a run without its result after this many seconds is a hang. The default is ten
// minutes: the lossless JPEG XL of a 24-megapixel picture takes cjxl on its one thread three and a
// half minutes on a loaded machine.
function parse(argv) {
  const o = { backends: 2, window: 2, timeout: 600, modes: Object.keys(MODES), paths: [], keep: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === "--list") o.list = val();
    else if (a === "--known") o.known = val();
    else if (a === "--backends") o.backends = Number(val());
    else if (a === "--window") o.window = Number(val());
    else if (a === "--timeout") o.timeout = Number(val());
    else if (a === "--modes") o.modes = val().split(",");
    else if (a === "--json") o.json = val();
    else if (a === "--keep") o.keep = true;
    else if (a === "--core") o.core = val();
    else if (a === "--tools") o.tools = val();
    else if (a.startsWith("--")) throw new Error(`unknown option ${a}`);
    else o.paths.push(a);
  }
  for (const m of o.modes) if (!MODES[m]) throw new Error(`unknown mode ${m} (modes: ${Object.keys(MODES).join(", ")})`);
  if (!(o.backends >= 1 && o.window >= 1 && o.timeout > 0)) throw new Error("--backends, --window and --timeout take positive numbers");
  if (!o.list && o.paths.length === 0) throw new Error("no files: give --list FILE or paths");
  return o;
}

function walk(p, out) {
  const st = statSync(p);
  if (st.isDirectory()) {
    for (const e of readdirSync(p).sort()) walk(join(p, e), out);
  } else if (st.isFile() && IMAGE_EXT.test(p)) {
    out.push(p);
  }
}

function files(o) {
  const out = [];
  if (o.list) {
    for (const line of readFileSync(o.list, "utf8").split("\n")) {
      // Names may hold "#" ("issue#202.png"): only a line that starts with it is a comment.
      const l = line.trim();
      if (l && !l.startsWith("#")) out.push(resolve(repo, l));
    }
  }
  for (const p of o.paths) walk(resolve(p), out);
  return [...new Set(out)];
}

// What is known of an original before any run: its bytes, what the readers make of it.
async function study(path, exiftool) {
  const buf = readFileSync(path);
  const f = { path, size: buf.length, sha: sha256(buf), magic: magicFormat(buf) };
  f.kind = f.magic || (path.match(IMAGE_EXT)?.[1].toLowerCase().replace("jpeg", "jpg").replace("heif", "heic") ?? "?");
  f.header = await header(path);
  f.exif = await exiftool.exif(path);
  if (f.magic === "avif" || f.magic === "heic") f.nclx = heifNclx(buf);
  if (f.magic === "gif") f.gifFrame = gifFirstFrame(buf);
  if (f.magic === "png") {
    f.png = pngChunks(buf);
    f.gamma = pngFileGamma(f.png);
  }
  f.renders = new Map();
  return f;
}

// The original's rendering at w x h, made once per size.
function originalRender(f, w, h, scratch) {
  const k = `${w}x${h}`;
  const shown = { shownWidth: f.header.shownWidth, shownHeight: f.header.shownHeight };
  if (!f.renders.has(k)) f.renders.set(k, render(f.path, w, h, scratch, { gamma: f.gamma, icc: f.header.icc, ...shown }));
  return f.renders.get(k);
}

function fitBox(w, h, box = BOX.lossless) {
  const s = Math.min(1, box / Math.max(w, h));
  return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s))];
}

// The name the back-end gives a result: the image's name, plus the new extension of a conversion.
function resultName(name, mode) {
  const m = MODES[mode];
  if (m.format.startsWith("webp")) return `${name}.webp`;
  if (m.format === "avif") return `${name}.avif`;
  if (m.format === "jxl") return `${name}.jxl`;
  if (m.format === "jpg") return /\.jpe?g$/i.test(name) ? name : `${name}.jpg`;
  return name;
}

const claimedFormat = (f, mode) => {
  const fmt = MODES[mode].format;
  if (fmt.startsWith("webp")) return "webp";
  return fmt || f.magic;
};

// The copy's own permission bits and date, set so that a result that lost them shows it.
const MODE_BITS = 0o640;
const MTIME = new Date("2001-02-03T04:05:06Z");

// A failure text a person can read: a sentence, not a code, a banner, binary or nothing.
function textProblem(short, readable) {
  if (!short.trim()) return "the failure text is empty";
  if (/[\u0000-\u0008\u000b-\u001f\u007f\ufffd]/.test(short)) return "the failure text holds binary";
  if (/^[A-Z0-9_,]+$/.test(short.trim())) return "the failure text is a bare code";
  if (/\b(encoder|decoder) v?\d+\.\d+|copyright|usage:|^\s*(cjxl|avifenc|cwebp|gif2webp|pngquant|gifsicle|cjpeg)\s+v?\d/i.test(short)) {
    return "the failure text is a tool's banner";
  }
  if (short.trim().split(/\s+/).length < 3) return "the failure text is not a sentence";
  // A tool's warning given as the reason for a picture that libvips reads: not why it failed
  // (of a broken file the warning may well name what is broken).
  if (readable && /^([\w ]+: )?(\S+ )?warning\b|: warning: |\bdecode warning\b/i.test(short.trim())) {
    return "the failure text is a tool's warning about a picture that reads fine";
  }
  if (short.length > 400) return "the failure text is a whole tool log";
  return null;
}

const listing = (d) => (existsSync(d) ? readdirSync(d).sort() : []);

// The file at `p` as the original was: bytes, permission bits, date.
function sameAsOriginal(p, f) {
  if (!existsSync(p)) return "the original is gone";
  const buf = readFileSync(p);
  if (sha256(buf) !== f.sha) return `the original changed (${f.size} → ${buf.length} bytes)`;
  const st = statSync(p);
  if ((st.mode & 0o7777) !== MODE_BITS) return `the original's permission bits changed to ${(st.mode & 0o7777).toString(8)}`;
  if (Math.floor(st.mtimeMs / 1000) !== MTIME.getTime() / 1000) return `the original's modification time changed to ${st.mtime.toISOString()}`;
  return null;
}

async function checkFailure(f, mode, r, { src, inDir, outDir, name }) {
  const wrong = [];
  const orig = sameAsOriginal(src, f);
  if (orig) wrong.push(`failed, and ${orig}`);
  const left = listing(inDir).filter((n) => n !== name);
  if (left.length) wrong.push(`failed, and left ${left.join(", ")} beside the original`);
  if (outDir) {
    const out = listing(outDir).filter((n) => !(r.error === "COMPRESS_LARGER" && n === resultName(name, mode)));
    if (out.length) wrong.push(`failed, and left ${out.join(", ")} in the output folder`);
  }
  const { short } = describeFailure(r.error, { path: src, toFormat: MODES[mode].format });
  const p = textProblem(short, !f.header.error);
  if (p) wrong.push(`${p}: ${JSON.stringify(short.slice(0, 200))}`);
  // The text names a kind the file is not.
  if (/not a JPEG, PNG or GIF inside/.test(short) && ["jpg", "png", "gif", "webp", "avif", "heic"].includes(f.magic) && !f.header.error) {
    wrong.push(`the failure text says "not a JPEG, PNG or GIF inside" of a readable ${f.magic.toUpperCase()}`);
  }
  const missing = /^open (.+): no such file or directory$/.exec(r.error);
  if (missing && (missing[1] === src || basename(missing[1]) === name)) {
    wrong.push(`the failure text says the image does not exist: ${JSON.stringify(r.error)}`);
  }
  return { status: wrong.length ? "wrong" : "refused", wrong, short };
}

async function checkSuccess(f, mode, r, ctx, exiftool, scratch) {
  const { src, inDir, outDir, name } = ctx;
  const m = MODES[mode];
  const wrong = [];
  const resName = resultName(name, mode);
  const resPath = join(outDir ?? inDir, resName);
  if (outDir) {
    const orig = sameAsOriginal(src, f);
    if (orig) wrong.push(`succeeded into the output folder, and ${orig}`);
    const left = listing(inDir).filter((n) => n !== name);
    if (left.length) wrong.push(`left ${left.join(", ")} beside the original`);
    const out = listing(outDir).filter((n) => n !== resName);
    if (out.length) wrong.push(`left ${out.join(", ")} in the output folder`);
  } else {
    const left = listing(inDir).filter((n) => n !== resName);
    if (left.length) wrong.push(`left ${left.join(", ")} beside the result`);
  }
  if (!existsSync(resPath)) {
    wrong.push(`reported success, but there is no ${resName}`);
    return { status: "wrong", wrong };
  }
  const buf = readFileSync(resPath);
  const st = statSync(resPath);
  if (buf.length !== r.size) wrong.push(`reported ${r.size} bytes, the file has ${buf.length}`);
  if (buf.length === 0) wrong.push("the result is an empty file");
  const magic = magicFormat(buf);
  const claimed = claimedFormat(f, mode);
  if (magic !== claimed) wrong.push(`the result is ${magic || "not an image"} inside, not ${claimed}`);
  if (m.smaller && buf.length >= f.size) wrong.push(`the result (${buf.length} bytes) is not smaller than the original (${f.size})`);
  if (m.targetShare) {
    const target = Math.max(1, Math.floor(f.size * m.targetShare));
    if (buf.length > target) wrong.push(`the result (${buf.length} bytes) is larger than the target size ${target}`);
  }
  if (m.targetScore && !(r.score >= m.targetScore)) wrong.push(`the score ${r.score?.toFixed(2) ?? "(none)"} is under the target ${m.targetScore}`);
  if ((st.mode & 0o7777) !== MODE_BITS) wrong.push(`the result's permission bits are ${(st.mode & 0o7777).toString(8)}, not ${MODE_BITS.toString(8)}`);
  if (Math.floor(st.mtimeMs / 1000) !== MTIME.getTime() / 1000) wrong.push(`the result's modification time is ${st.mtime.toISOString()}, not the original's`);

  // The picture.
  const h = await header(resPath);
  if (h.error) {
    wrong.push(`the result does not decode: ${h.error}`);
  } else if (f.header.error) {
    ctx.notCompared = `libvips cannot read the original: ${f.header.error}`;
  } else {
    const ow = f.header.shownWidth;
    const oh = f.header.shownHeight;
    let cw = ow;
    let ch = oh;
    if (m.targetShare) {
      // The search may shrink the picture; its shape stays.
      if (h.shownWidth > ow || h.shownHeight > oh) wrong.push(`the result is ${h.shownWidth}x${h.shownHeight}, larger than the original's ${ow}x${oh}`);
      // Each side is a truncated product of the same scale: one side may be a pixel short of the
      // other's share (a 130 x 30 picture shrunk to 12 x 2.77 is 12 x 2).
      else if (Math.abs(h.shownHeight - (h.shownWidth * oh) / ow) > 1.01 && Math.abs(h.shownWidth - (h.shownHeight * ow) / oh) > 1.01) {
        wrong.push(`the result is ${h.shownWidth}x${h.shownHeight}, another shape than the original's ${ow}x${oh}`);
      }
      cw = h.shownWidth;
      ch = h.shownHeight;
    } else if (h.shownWidth !== ow || h.shownHeight !== oh) {
      wrong.push(`the result shows ${h.shownWidth}x${h.shownHeight}, the original ${ow}x${oh}`);
    }
    if (wrong.length === 0 || !wrong.some((w) => w.startsWith("the result shows") || w.includes("another shape"))) {
      const blind = notComparable(f, h);
      if (blind) ctx.notCompared = blind;
      // A lossy result is compared at half its size at most: at its own size nothing averages
      // the encoder's noise out (a 32 x 32 black-and-white drawing at JPEG quality 67 differs by
      // 13, at 16 x 16 by 3), while a wrong gamma, turn or frame stays as large.
      const box = m.lossy ? Math.min(BOX.lossy, Math.ceil(Math.max(cw, ch) / 2)) : BOX.lossless;
      const [bw, bh] = blind ? [0, 0] : fitBox(cw, ch, box);
      if (!blind) {
      const a = await originalRender(f, bw, bh, scratch);
      const b = await renderResult(resPath, buf, magic, h, bw, bh, scratch);
      if (b.error) wrong.push(`the result does not render: ${b.error}`);
      else if (a.error) ctx.notCompared = `the original does not render: ${a.error}`;
      else {
        const d = meanDiff(a, b, { opaqueOnly: transparent(a) && !transparent(b) && magic === "jpg" });
        const limits = cw * ch <= TINY ? TINY_LIMIT : LIMIT;
        const limit = m.lossy ? limits.lossy : limits.lossless;
        ctx.diff = d;
        if (d !== null && d > limit) wrong.push(`another picture: mean difference ${d.toFixed(1)} (limit ${limit})`);
      }
      }
    }
    // Colour: a profile the original had is kept (a GIF cannot hold one).
    // An sRGB profile may go (without a profile the picture is taken as sRGB), and so may one that
    // does not decode (exiftool reads no description from it: "Error inflating iCCP").
    const described = f.exif.ProfileDescription !== undefined;
    if (f.header.icc && !h.icc && magic !== "gif" && described && !/srgb/i.test(String(f.exif.ProfileDescription))) {
      const a = await originalRender(f, ...fitBox(f.header.shownWidth, f.header.shownHeight), scratch);
      if (!a.profileBroken) wrong.push("the original's ICC profile is gone");
    }
  }
  // EXIF a photographer cares about.
  if (magic !== "gif") {
    let exifPath = resPath;
    const opened = magic === "jxl" ? openBrobBoxes(buf) : null;
    if (opened) {
      exifPath = join(scratch, `open-${process.pid}-${Math.random().toString(36).slice(2)}.jxl`);
      writeFileSync(exifPath, opened);
    }
    const ex = await exiftool.exif(exifPath);
    if (opened) rmSync(exifPath, { force: true });
    const lost = PHOTO_TAGS.filter((t) => f.exif[t] !== undefined && String(ex[t]) !== String(f.exif[t]));
    if (lost.length) wrong.push(`EXIF lost or changed: ${lost.join(", ")}`);
  }
  // PNG colour and text chunks, PNG to PNG.
  if (f.png && magic === "png") {
    const c = pngChunks(buf);
    const colour = Object.keys(f.png.colour).filter((k) => !c.colour[k] || !c.colour[k].equals(f.png.colour[k]));
    // A gAMA or cHRM of sRGB's own values beside an sRGB chunk says nothing more than sRGB.
    if (colour.length) wrong.push(`PNG colour chunks lost or changed: ${colour.join(", ")}`);
    const text = [...new Set(f.png.text.filter((k) => k !== "XML:com.adobe.xmp"))].filter((k) => !c.text.includes(k));
    if (text.length) wrong.push(`PNG text chunks lost: ${text.join(", ")}`);
  }
  // A JPEG XL made of a JPEG holds that JPEG.
  if (m.format === "jxl" && f.magic === "jpg" && magic === "jxl") {
    const back = join(scratch, `back-${process.pid}-${Math.random().toString(36).slice(2)}.jpg`);
    const d = await run("djxl", [resPath, back]);
    if (d.code !== 0) wrong.push(`djxl cannot rebuild a JPEG from the result: ${d.stderr.trim().split("\n").pop()}`);
    else if (sha256(readFileSync(back)) !== f.sha) wrong.push("the JPEG that djxl rebuilds from the result is not the original");
    rmSync(back, { force: true });
  }
  return { status: wrong.length ? "wrong" : "ok", wrong };
}

// In place, after the restore: the original is back as it was, alone.
function checkRestore(f, r, { src, inDir, name }, checked) {
  const wrong = [...checked.wrong];
  if (!r.restored) wrong.push(`the restore failed: ${r.restoreError ?? "no answer"}`);
  else {
    const back = sameAsOriginal(src, f);
    if (back) wrong.push(`after the restore, ${back}`);
    const left = listing(inDir).filter((n) => n !== name);
    if (left.length) wrong.push(`after the restore, ${left.join(", ")} lie beside the original`);
  }
  return { status: wrong.length ? "wrong" : "ok", wrong };
}

// Originals whose picture the readers here cannot show as a viewer does.
function notComparable(f, h) {
  // An APNG whose default image is not a frame of its animation: an APNG viewer shows the
  // animation, libvips the default image.
  if (f.png?.types.includes("acTL")) {
    const idat = f.png.types.indexOf("IDAT");
    const fctl = f.png.types.indexOf("fcTL");
    if (fctl < 0 || fctl > idat) return "an APNG whose default image is not in its animation";
  }
  // A PNG's cICP, or a cHRM without an sRGB or iCCP chunk: the rendering here applies neither.
  const c = f.png?.colour;
  if (c && (c.cICP || (c.cHRM && !c.sRGB && !c.iCCP))) return "a PNG with cICP or cHRM colour";
  // A HEIF picture described by code points other than BT.709's primaries and an sRGB-like
  // transfer (BT.2020, P3; linear, PQ, HLG) and no ICC profile: libvips 8.14 ignores the nclx box
  // ("heifload: ignoring nclx profile") and shows the samples as sRGB, while a result made in
  // another colour space shows the picture's own colours.
  const n = f.nclx;
  if (n && !f.header.icc && (![1, 2].includes(n.primaries) || ![1, 2, 6, 13, 14, 15].includes(n.transfer))) {
    return "an AVIF or HEIC whose nclx colour libvips ignores";
  }
  // A GIF without transparency whose first frame leaves part of its screen uncovered: libvips
  // paints that part with black, viewers leave it transparent (and so do the results).
  const g = f.gifFrame;
  if (g && f.header.bands === 3 && (g.left > 0 || g.top > 0 || g.left + g.width < f.header.width || g.top + g.height < f.header.height)) {
    return "a GIF whose first frame leaves part of its screen uncovered";
  }
  // A CMYK JPEG without a profile: libvips converts it with a press profile of its own, viewers
  // (and the conversions) by the plain inversion.
  if (f.magic === "jpg" && f.header.interpretation === "cmyk" && !f.header.icc) return "a CMYK JPEG without a profile";
  // A GIF's ICC profile (an application extension), which libvips does not apply but a result's
  // own profile would be.
  if (f.magic === "gif" && f.exif.ProfileDescription !== undefined && h.icc) return "a GIF with an ICC profile";
  return null;
}

// The result as a viewer shows it. A JPEG XL goes through djxl (its first frame, as a PNG with
// the profile of the picture): libvips 8.14 gives an animation's last frame.
async function renderResult(path, buf, magic, h, w, hh, scratch) {
  if (magic !== "jxl") {
    const gamma = magic === "png" ? pngFileGamma(pngChunks(buf)) : null;
    return render(path, w, hh, scratch, { gamma, icc: h.icc, shownWidth: h.shownWidth, shownHeight: h.shownHeight });
  }
  const png = join(scratch, `djxl-${process.pid}-${Math.random().toString(36).slice(2)}.png`);
  try {
    // djxl 0.7 writes the samples of a picture of fewer than 8 bits unscaled (1-bit as 0 and 1):
    // those are asked for at 8 bits. (At 8 bits a 16-bit linear picture comes out wrong.)
    const info = await run("jxlinfo", [path]);
    const bits = Number(/(\d+)-bit/.exec(String(info.stdout))?.[1] ?? 8);
    const d = await run("djxl", [path, png, ...(bits < 8 ? ["--bits_per_sample=8"] : [])]);
    // djxl cannot write every picture as a PNG ("Alpha bit depth does not match image bit
    // depth"): libvips reads those, right for a single frame.
    if (d.code !== 0) return render(path, w, hh, scratch, { icc: h.icc, shownWidth: h.shownWidth, shownHeight: h.shownHeight });
    const ph = await header(png);
    if (ph.error) return { error: `djxl's PNG: ${ph.error}` };
    const shown = { shownWidth: ph.shownWidth, shownHeight: ph.shownHeight };
    return await render(png, w, hh, scratch, { gamma: pngFileGamma(pngChunks(readFileSync(png))), icc: ph.icc, ...shown });
  } finally {
    rmSync(png, { force: true });
  }
}

function optionsFor(mode, outDir) {
  const m = MODES[mode];
  return (originalSize) => ({
    outputDir: outDir ?? "",
    format: m.format,
    targetSize: m.targetShare ? BigInt(Math.max(1, Math.floor(originalSize * m.targetShare))) : 0n,
    targetWidth: 0n,
    targetHeight: 0n,
    targetScore: m.targetScore ?? 0,
    score: false,
  });
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`sweep: ${e.message}\n`);
    return 2;
  }
  const core = resolve(o.core ?? process.env.QUORV_CORE ?? join(repo, "build/cmd/core/core"));
  const tools = resolve(o.tools ?? process.env.QUORV_TOOLS_DIR ?? join(repo, "build/tools"));
  if (!existsSync(core)) {
    process.stderr.write(`sweep: no back-end program at ${core}: build it first (bash scripts/build.sh core)\n`);
    return 2;
  }
  const list = files(o);
  const missing = list.filter((p) => !existsSync(p));
  if (missing.length) {
    process.stderr.write(`sweep: ${missing.length} listed files are missing, the first ${missing[0]}\n`);
    return 2;
  }
  const scratch = mkdtempSync(join(process.env.QUORV_SWEEP_TMP || tmpdir(), "quorv-sweep-"));
  const t0 = Date.now();
  const log = (s) => process.stderr.write(`sweep: ${s}\n`);
  setReaderJobs(Math.max(2, o.backends + 1));
  const exiftool = new Exiftool();
  log(`${list.length} files, modes ${o.modes.join(" ")}, ${o.backends} back-ends × ${o.window}; scratch ${scratch}`);

  const studied = new Map();
  const studyOf = (p) => {
    if (!studied.has(p)) studied.set(p, study(p, exiftool));
    return studied.get(p);
  };

  // The work: every file in every mode, one mode after another so that a file's studies are reused.
  const jobs = [];
  for (const p of list) for (const mode of o.modes) jobs.push({ path: p, mode, tries: 0 });
  const results = [];
  const pending = new Map(list.map((p) => [p, o.modes.length]));
  let n = 0;
  const lanes = Array.from({ length: o.backends }, (_, i) =>
    new Lane({ core, tools, cacheDir: cacheDirFor(scratch, i), timeoutMs: o.timeout * 1000, log }),
  );
  const rel = (p) => relative(repo, p);
  let done = 0;
  let lastShown = Date.now();

  async function one(lane, job) {
    const f = await studyOf(job.path);
    const m = MODES[job.mode];
    const dir = join(scratch, "runs", String(n++));
    const inDir = join(dir, "in");
    const outDir = m.out ? join(dir, "out") : null;
    mkdirSync(inDir, { recursive: true });
    if (outDir) mkdirSync(outDir);
    const name = basename(job.path);
    const src = join(inDir, name);
    copyFileSync(job.path, src);
    chmodSync(src, MODE_BITS);
    utimesSync(src, MTIME, MTIME);
    const ctx = { src, inDir, outDir, name };
    const r = await lane.run(src, optionsFor(job.mode, outDir), {
      restore: job.mode === "inplace",
      onResult: (r) => checkSuccess(f, job.mode, r, ctx, exiftool, scratch),
    });
    let res;
    if (r.requeue && job.tries < 2) {
      job.tries++;
      jobs.push(job);
      return;
    }
    if (r.requeue) res = { status: "wrong", wrong: ["was in flight beside hangs twice"] };
    else if (r.hang) res = { status: "wrong", wrong: [`no result within ${o.timeout} s (a hang)`] };
    else if (r.died) res = { status: "wrong", wrong: [`the back-end died during the run (${r.died})`] };
    else if (r.setup) res = { status: "wrong", wrong: [r.setup] };
    else if (r.notIncluded) res = { status: "wrong", wrong: ["the back-end did not include the file"] };
    else if (r.ok) res = job.mode === "inplace" ? checkRestore(f, r, ctx, r.checked) : r.checked;
    else res = await checkFailure(f, job.mode, r, ctx);
    results.push({ file: rel(job.path), kind: f.kind, mode: job.mode, ...res, error: r.error, size: r.size, original: f.size, diff: ctx.diff, score: r.score, notCompared: ctx.notCompared });
    if (!o.keep) rmSync(dir, { recursive: true, force: true });
    done++;
    // The studies of a file whose every mode has run are let go: renderings take memory.
    const left = (pending.get(job.path) ?? 1) - 1;
    pending.set(job.path, left);
    if (left === 0) studied.delete(job.path);
    if (Date.now() - lastShown > 10000) {
      lastShown = Date.now();
      const wrong = results.filter((x) => x.status === "wrong").length;
      log(`${done}/${jobs.length} runs, ${wrong} wrong, ${Math.round((Date.now() - t0) / 1000)} s`);
    }
  }

  let next = 0;
  const worker = async (lane) => {
    while (next < jobs.length) {
      const job = jobs[next++];
      try {
        await one(lane, job);
      } catch (e) {
        results.push({ file: rel(job.path), kind: "?", mode: job.mode, status: "wrong", wrong: [`the sweep failed on it: ${e.stack}`] });
      }
    }
  };
  // A run given back after a hang is queued at the end, perhaps after the other workers stopped.
  while (next < jobs.length) await Promise.all(lanes.flatMap((lane) => Array.from({ length: o.window }, () => worker(lane))));
  await Promise.all(lanes.map((l) => l.stop()));
  exiftool.close();
  if (!o.keep) rmSync(scratch, { recursive: true, force: true });

  const known = o.known ? knownFaults(o.known) : new Set();
  report(results, o.modes, Date.now() - t0, known);
  if (o.json) writeFileSync(o.json, JSON.stringify(results, null, 1));
  return results.some((r) => r.status === "wrong" && !known.has(`${r.mode} ${r.file}`)) ? 1 : 0;
}

// --known FILE: wrong results known and not mended yet, one "mode path" a line (a line that starts
// with '#' says why). They are listed apart and do not fail the sweep; the list may only shrink.
function knownFaults(file) {
  const known = new Set();
  for (const line of readFileSync(file, "utf8").split("\n")) {
    const t = line.trim();
    if (t && !t.startsWith("#")) known.add(t.replace(/\s+/, " "));
  }
  return known;
}

function report(results, modes, ms, known) {
  const kinds = [...new Set(results.map((r) => r.kind))].sort();
  const cell = (rs) => {
    const c = (s) => rs.filter((r) => r.status === s).length;
    return rs.length ? `${c("ok")}/${c("refused")}/${c("wrong")}` : "-";
  };
  const rows = [["format", ...modes, "all"]];
  for (const k of [...kinds, "all"]) {
    const of = results.filter((r) => k === "all" || r.kind === k);
    rows.push([k, ...modes.map((m) => cell(of.filter((r) => r.mode === m))), cell(of)]);
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  const lines = rows.map((r) => r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  "));
  const out = [];
  out.push("", "ok/refused with a sentence/wrong, by format (as detected) and mode:", ...lines);
  const wrong = results.filter((r) => r.status === "wrong");
  const blind = results.filter((r) => r.status === "ok" && r.notCompared).length;
  if (blind) out.push("", `${blind} successes were not compared with their original picture (an original libvips cannot read, an APNG whose default image is not animated, a PNG with cICP or cHRM, a HEIF picture in a colour space libvips ignores, a GIF whose first frame leaves part of its screen uncovered, a CMYK JPEG without a profile, a GIF with an ICC profile; --json lists them)`);
  const isKnown = (r) => known.has(`${r.mode} ${r.file}`);
  const fresh = wrong.filter((r) => !isKnown(r));
  const old = wrong.filter(isKnown);
  out.push("", `${results.length} runs in ${Math.round(ms / 1000)} s, ${fresh.length} wrong${fresh.length ? ":" : "."}`);
  for (const r of fresh) out.push(`  ${r.mode}  ${r.file}: ${r.wrong.join("; ")}`);
  if (old.length) {
    out.push("", `${old.length} wrong results known and not mended yet (the --known list):`);
    for (const r of old) out.push(`  ${r.mode}  ${r.file}: ${r.wrong.join("; ")}`);
  }
  const seen = new Set(results.filter((r) => r.status === "wrong").map((r) => `${r.mode} ${r.file}`));
  const ran = new Set(results.map((r) => `${r.mode} ${r.file}`));
  const mended = [...known].filter((k) => ran.has(k) && !seen.has(k));
  if (mended.length) out.push("", "known wrong results that are right now (take them off the --known list):", ...mended.map((k) => `  ${k}`));
  process.stdout.write(`${out.join("\n")}\n`);
}

process.exitCode = await main();
