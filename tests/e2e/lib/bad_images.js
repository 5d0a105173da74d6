// Image files made by the robustness tests, so that none has to be committed and no image program
// beyond the tools directory is needed: PNGs (whole, and the corrupt kinds of a conformance set: bad
// CRC, bad chunk length, truncated), GIFs with any number of frames, JPEGs encoded by the tools
// directory's own JPEG encoder from a PPM, and files whose headers claim enormous dimensions.
//
//   writeFileSync(p, png(64, 48));
//   const j = jpeg(64, 48);                     // runs <tools>/cjpeg-mod
//   const bomb = pngHeaderOnly(60000, 60000);
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { toolsDir } from "./backend.js";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

export function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

function ihdr(w, h, colorType = 2) {
  const d = Buffer.alloc(13);
  d.writeUInt32BE(w, 0);
  d.writeUInt32BE(h, 4);
  d[8] = 8; // bit depth
  d[9] = colorType;
  return pngChunk("IHDR", d);
}

// Deterministic pseudo-random bytes (xorshift), so that noisy pictures do not compress away.
function noise(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) & 0xff;
  };
}

// RGB pixels: a gradient with some noise; `seed` varies the picture.
export function rgbPixels(w, h, seed = 1, amount = 24) {
  const rnd = noise(seed);
  const px = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 3;
      px[i] = (x * 255) / Math.max(1, w - 1) + (rnd() % amount);
      px[i + 1] = (y * 255) / Math.max(1, h - 1) + (rnd() % amount);
      px[i + 2] = (((x >> 4) + (y >> 4)) & 1) * 160 + (rnd() % amount);
    }
  return px;
}

export function png(w, h, seed = 1) {
  const px = rgbPixels(w, h, seed);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) px.copy(raw, y * (w * 3 + 1) + 1, y * w * 3, (y + 1) * w * 3);
  return Buffer.concat([PNG_SIGNATURE, ihdr(w, h), pngChunk("IDAT", deflateSync(raw)), pngChunk("IEND", Buffer.alloc(0))]);
}

// The corrupt kinds of a PNG conformance set, made from one whole PNG: { fileName: bytes }.
export function corruptPngs(w = 64, h = 48) {
  const good = png(w, h, 7);
  const idat = good.indexOf("IDAT") - 4; // start of the IDAT chunk (its length field)
  const idatLen = good.readUInt32BE(idat);
  const flip = (at) => {
    const b = Buffer.from(good);
    b[at] ^= 0xff;
    return b;
  };
  const withLength = (n) => {
    const b = Buffer.from(good);
    b.writeUInt32BE(n >>> 0, idat);
    return b;
  };
  return {
    "ihdr-bad-crc.png": flip(8 + 8 + 13), // first byte of IHDR's CRC
    "idat-bad-crc.png": flip(idat + 8 + idatLen),
    "idat-bad-data.png": flip(idat + 8 + Math.floor(idatLen / 2)), // the CRC no longer matches either
    "idat-length-past-end.png": withLength(idatLen + 100000),
    "idat-length-huge.png": withLength(0x7fffffff),
    "idat-length-short.png": withLength(Math.max(0, idatLen - 10)),
    "truncated-in-idat.png": good.subarray(0, idat + 8 + Math.floor(idatLen / 2)),
    "truncated-after-signature.png": good.subarray(0, 8),
    "truncated-in-ihdr.png": good.subarray(0, 20),
    "no-iend.png": good.subarray(0, good.length - 12),
    "bad-signature.png": Buffer.concat([Buffer.from("\x89PNX", "latin1"), good.subarray(4)]),
  };
}

// A PNG whose header claims w × h and whose data holds one row: a dimension bomb.
export function pngHeaderOnly(w, h) {
  const raw = Buffer.alloc(w * 3 + 1);
  return Buffer.concat([PNG_SIGNATURE, ihdr(w, h), pngChunk("IDAT", deflateSync(raw)), pngChunk("IEND", Buffer.alloc(0))]);
}

// A GIF of `frames` frames of w × h with a 4-colour global table, on a w × h screen or, with
// `screen` = [W, H], on a larger one. Pixels are coded with a clear code before each, which keeps
// the LZW code width at 3 bits: simple and valid.
export function gif(w, h, frames = 1, { screen = [w, h], delay = 2 } = {}) {
  const out = [];
  const u16 = (n) => [n & 0xff, (n >> 8) & 0xff];
  out.push(...Buffer.from("GIF89a"), ...u16(screen[0]), ...u16(screen[1]), 0x81, 0, 0);
  out.push(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255);
  if (frames > 1) out.push(0x21, 0xff, 11, ...Buffer.from("NETSCAPE2.0"), 3, 1, 0, 0, 0);
  for (let f = 0; f < frames; f++) {
    out.push(0x21, 0xf9, 4, 0, ...u16(delay), 0, 0);
    out.push(0x2c, 0, 0, 0, 0, ...u16(w), ...u16(h), 0);
    out.push(2); // LZW minimum code size
    const bytes = [];
    let acc = 0;
    let bits = 0;
    const put = (code) => {
      acc |= code << bits;
      bits += 3;
      while (bits >= 8) {
        bytes.push(acc & 0xff);
        acc >>= 8;
        bits -= 8;
      }
    };
    for (let i = 0; i < w * h; i++) {
      put(4); // clear
      put((i + f) % 4);
    }
    put(5); // end of information
    if (bits > 0) bytes.push(acc & 0xff);
    for (let i = 0; i < bytes.length; i += 255) {
      const block = bytes.slice(i, i + 255);
      out.push(block.length, ...block);
    }
    out.push(0);
  }
  out.push(0x3b);
  return Buffer.from(out);
}

// A JPEG of w × h encoded by the tools directory's JPEG encoder from a PPM.
export function jpeg(w, h, seed = 1, quality = 95) {
  const dir = mkdtempSync(join(tmpdir(), "quorv-e2e-jpeg-"));
  try {
    const ppm = join(dir, "in.ppm");
    writeFileSync(ppm, Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), rgbPixels(w, h, seed)]));
    return execFileSync(join(toolsDir, "cjpeg-mod"), ["-quality", String(quality), ppm], {
      maxBuffer: 256 << 20,
      stdio: ["ignore", "pipe", "ignore"],
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A JPEG whose frame header is patched to claim w × h: a dimension bomb.
export function jpegClaiming(w, h) {
  const b = Buffer.from(jpeg(16, 16));
  for (let i = 2; i + 9 < b.length; i++) {
    if (b[i] === 0xff && b[i + 1] >= 0xc0 && b[i + 1] <= 0xc2) {
      b.writeUInt16BE(h, i + 5);
      b.writeUInt16BE(w, i + 7);
      return b;
    }
  }
  throw new Error("no frame header in the encoder's JPEG");
}
