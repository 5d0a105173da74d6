// Command line of quorv-cli: turns argv into a plain settings object, or throws UsageError with a
// one-line reason. Reads nothing but its arguments and the environment (for the default cache
// directory); the caller checks the paths on disk.
import { homedir } from "node:os";
import { join } from "node:path";

export class UsageError extends Error {}

export const usage = `Usage: quorv-cli [options] PATH...
       quorv-cli [back-end options] --restore PATH...

Adds image files and folders (JPEG, PNG, GIF, WebP, AVIF, HEIC and HEIF, by their names' endings
.jpg .jpeg .png .gif .webp .avif .heic .heif in any case; folders are searched for them) to a
Quorv back-end, compresses the images found there (also those the back-end held already; the ones
it compressed already are listed as such), shows their progress and results, and prints a summary.
A HEIC or HEIF picture is read only to be converted (--format).
The first interrupt (Ctrl-C) takes every waiting image off the back-end's queue at once and lets
the running ones finish; a second stops at once.

  --restore              put back the originals of the images under the PATHs that the back-end
                         compressed in place (their backups in its cache directory), and report
                         each; nothing is compressed

Back-end (one of):
  (default)              start a back-end of its own on a free port and stop it at the end
  --port N               start a back-end of its own on port N
  --connect HOST:PORT    use a back-end that is already running; its other clients (the desktop
                         front-end, a page) go on receiving their events meanwhile
  --bin-dir DIR          tools directory of an own back-end (default: build/tools of this checkout)
  --cache-dir DIR        backups and thumbnails of an own back-end
                         (default: $QUORV_CACHE_DIR, else $XDG_CACHE_HOME/quorv, else ~/.cache/quorv)

Compression:
  --out DIR              write the results into DIR (created if missing); default: in place,
                         with the originals backed up in the cache directory
  --webp lossy|lossless  convert to WebP; the result is named after the image plus ".webp"
  --format avif|jxl|jpg  convert to lossy AVIF, to lossless JPEG XL (a JPEG is recompressed so that
                         the very same JPEG can be rebuilt from it), or to JPEG (for pictures that
                         are not JPEG and have no transparency); the result is named after the
                         image plus ".avif", ".jxl" or ".jpg". --target-size and --target-score
                         search the AVIF quality; a JPEG XL always scores 100
  --target-size SIZE     largest result wanted: bytes (200000), with a suffix: KB or MB (200KB,
                         1.5MB; powers of 1000), KiB, MiB, K or M (200KiB, 200K; powers of 1024),
                         or a share of each image's own size (60%)
  --width W --height H   with --target-size: dimensions to shrink to (both needed)
  --score                print each result's perceptual score (SSIMULACRA 2.1, 100 = identical)
  --target-score N       smallest result whose score is at least N (0 < N <= 100; 80: very high
                         quality, 90: visually lossless); implies --score

  --raw-errors           under each failure's short sentence, the back-end's own text as it
                         sent it (a code, or a tool's exit status and standard error)
  -h, --help             this text

Exit status: 0 when every image was compressed, 1 when any failed or the back-end could not be used,
2 on a bad command line, 130 when interrupted.
`;

function defaultCacheDir(env) {
  if (env.QUORV_CACHE_DIR) return env.QUORV_CACHE_DIR;
  return join(env.XDG_CACHE_HOME || join(homedir(), ".cache"), "quorv");
}

const positive = (name, text) => {
  if (!/^[0-9]+$/.test(text) || BigInt(text) === 0n || BigInt(text) > BigInt(Number.MAX_SAFE_INTEGER)) {
    throw new UsageError(`${name} needs a positive whole number, not ${JSON.stringify(text)}`);
  }
  return Number(text);
};

// "200000", "200KB", "1.5MB" (powers of 1000), "200K", "200KiB", "1.5M", "1.5MiB" (powers of 1024)
// -> { bytes }; "60%" -> { percent }. Suffixes in any case.
export function parseTargetSize(text) {
  const pct = /^([0-9]+(?:\.[0-9]+)?)%$/.exec(text);
  if (pct) {
    const percent = Number(pct[1]);
    if (!(percent > 0 && percent < 100)) throw new UsageError(`--target-size ${text}: a share must lie between 0% and 100%`);
    return { percent };
  }
  const m = /^([0-9]+(?:\.[0-9]+)?) ?(|b|k|kb|kib|m|mb|mib)$/i.exec(text);
  if (!m) {
    throw new UsageError(`--target-size needs bytes, a KB, MB, KiB, MiB, K or M suffix, or a percentage, not ${JSON.stringify(text)}`);
  }
  const unit = { "": 1, b: 1, k: 1024, kb: 1000, kib: 1024, m: 1024 * 1024, mb: 1000 * 1000, mib: 1024 * 1024 }[m[2].toLowerCase()];
  const bytes = Math.floor(Number(m[1]) * unit);
  if (!(bytes >= 1) || !Number.isSafeInteger(bytes) || (unit === 1 && m[1].includes("."))) {
    throw new UsageError(`--target-size ${text}: not a positive whole number of bytes`);
  }
  return { bytes };
}

// Returns { help: true } or the settings; throws UsageError.
export function parseArgs(argv, env = process.env) {
  const o = {
    connect: null,
    port: null,
    out: null,
    webp: null,
    format: null,
    target: null,
    width: null,
    height: null,
    binDir: null,
    cacheDir: null,
    rawErrors: false,
    restore: false,
    score: false,
    targetScore: null,
    paths: [],
  };
  const takesValue = {
    "--connect": "connect",
    "--port": "port",
    "--out": "out",
    "--webp": "webp",
    "--format": "format",
    "--target-size": "target",
    "--width": "width",
    "--height": "height",
    "--bin-dir": "binDir",
    "--cache-dir": "cacheDir",
    "--target-score": "targetScore",
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--") {
      o.paths.push(...argv.slice(i + 1));
      break;
    }
    if (arg === "-h" || arg === "--help") return { help: true };
    if (arg === "--raw-errors") {
      o.rawErrors = true;
      continue;
    }
    if (arg === "--score") {
      o.score = true;
      continue;
    }
    if (arg === "--restore") {
      o.restore = true;
      continue;
    }
    if (!arg.startsWith("-") || arg === "-") {
      o.paths.push(arg);
      continue;
    }
    const eq = arg.indexOf("=");
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const key = takesValue[name];
    if (!key) throw new UsageError(`unknown option ${name}`);
    let value;
    if (eq > 0) value = arg.slice(eq + 1);
    else if (i + 1 < argv.length) value = argv[++i];
    else throw new UsageError(`${name} needs a value`);
    if (value === "") throw new UsageError(`${name} needs a value`);
    if (o[key] !== null) throw new UsageError(`${name} given twice`);
    o[key] = value;
  }

  if (o.paths.length === 0) throw new UsageError("no PATH given");
  if (o.restore) {
    const given = ["out", "webp", "format", "target", "width", "height", "targetScore"].filter((k) => o[k] !== null);
    if (given.length || o.score) throw new UsageError("--restore takes no compression options");
  }
  if (o.connect !== null) {
    if (o.port !== null) throw new UsageError("--connect and --port exclude each other");
    if (o.binDir !== null || o.cacheDir !== null) {
      throw new UsageError("--bin-dir and --cache-dir are for a back-end of its own, not with --connect");
    }
    const url = /^https?:\/\//.test(o.connect) ? o.connect : `http://${o.connect}`;
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      throw new UsageError(`--connect needs HOST:PORT, not ${JSON.stringify(o.connect)}`);
    }
    if (!parsed.port || parsed.pathname !== "/" || parsed.search || parsed.hash) {
      throw new UsageError(`--connect needs HOST:PORT, not ${JSON.stringify(o.connect)}`);
    }
    o.connect = parsed.origin;
  }
  if (o.port !== null) {
    o.port = positive("--port", o.port);
    if (o.port > 65535) throw new UsageError(`--port ${o.port} is not a port`);
  }
  if (o.webp !== null && o.webp !== "lossy" && o.webp !== "lossless") {
    throw new UsageError(`--webp takes lossy or lossless, not ${JSON.stringify(o.webp)}`);
  }
  if (o.format !== null && !["avif", "jxl", "jpg"].includes(o.format)) {
    throw new UsageError(`--format takes avif, jxl or jpg, not ${JSON.stringify(o.format)}`);
  }
  if (o.format !== null && o.webp !== null) throw new UsageError("--format and --webp cannot be combined");
  if (o.target !== null) o.target = parseTargetSize(o.target);
  if (o.target !== null && (o.format === "jxl" || o.format === "jpg")) {
    throw new UsageError(`--format ${o.format} and --target-size cannot be combined: only an AVIF result is searched`);
  }
  if (o.target !== null && o.webp !== null) {
    // A target-size compression keeps the image's own format; the ".webp" name would be a lie.
    throw new UsageError("--webp and --target-size cannot be combined: a target-size result keeps its own format");
  }
  if ((o.width === null) !== (o.height === null)) throw new UsageError("--width and --height go together");
  if (o.width !== null) {
    if (o.target === null) throw new UsageError("--width and --height only act with --target-size");
    o.width = positive("--width", o.width);
    o.height = positive("--height", o.height);
  }
  if (o.targetScore !== null) {
    const n = Number(o.targetScore);
    if (!/^\d+(\.\d+)?$/.test(o.targetScore) || !(n > 0 && n <= 100)) {
      throw new UsageError(`--target-score takes a number above 0 and at most 100, not ${JSON.stringify(o.targetScore)}`);
    }
    if (o.target !== null) throw new UsageError("--target-score and --target-size cannot be combined");
    if (o.format === "jpg") throw new UsageError("--format jpg and --target-score cannot be combined: only an AVIF result is searched");
    o.targetScore = n;
    o.score = true;
  }
  if (o.connect === null) o.cacheDir ??= defaultCacheDir(env);
  return o;
}
