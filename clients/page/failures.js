// Failure texts as a person reads them. The back-end fails an image with a fixed code
// ("COMPRESS_LARGER"), a tool run's outcome and standard error ("exit status 25|  error: …"), or a
// file-system message; the terminal client and the page show a short sentence instead and keep the
// back-end's own text one flag or one click away. Plain JavaScript with no imports: the page bundles
// it as the terminal client loads it. It sits with the page's files, whose changes rebuild the page.
//
//   describeFailure("COMPRESS_LARGER")
//     -> { short: "not smaller than the original: the original was kept", raw: "COMPRESS_LARGER" }
//   describeFailure("exit status 25|  error: Read error (libpng failed)\n", { path: "/p/a.png" })
//     -> { short: "pngquant could not read this PNG: Read error (libpng failed)", raw: … }

const FIXED = {
  COMPRESS_LARGER: "not smaller than the original: the original was kept",
  ALREADY_COMPRESSED: "compressed already: restore it to compress it again",
  FORMAT_NOT_SUPPORTED: "not a JPEG, PNG or GIF inside: left as it was",
  RENAME_FILENAME_FAILED: "could not be moved aside for the tool (is its folder writable, is the file still there?): left as it was",
  NO_QUALITY_FOUND: "no quality meets the target size at these dimensions: nothing was written",
  TARGET_SIZE_REQUIRED: "no target size was given",
  TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND: "no dimensions were found that meet the target size: nothing was written",
  TARGET_SIZE_BINARY_SEARCH_NOT_FOUND: "the target size cannot be met: nothing was written",
  COMPRESS_FILE_FAILED: "compressed, but the result could not be measured",
};

// The size a failed target-size search appends: the last result that was still too large.
const WITH_SIZE = /^([A-Z_]+),(\d+)$/;

const KINDS = { jpg: "JPEG", jpeg: "JPEG", png: "PNG", gif: "GIF", webp: "WebP", avif: "AVIF", heic: "HEIC", heif: "HEIC" };
// Which tool the back-end runs first for an image of this kind, in its own format or into WebP.
const FIRST_TOOL = { JPEG: "mozjpeg", PNG: "pngquant", GIF: "gifsicle", WebP: "cwebp", AVIF: "avifenc" };
// The tool of a conversion, by the format asked for.
const CONVERT_TOOL = { avif: "avifenc", jxl: "cjxl", jpg: "mozjpeg" };
// Tools that name themselves at the start of a line of their standard error.
const NAMED = /^\s*(gifsicle|pngquant|advpng|advdef|cwebp|gif2webp|cjpeg|avifenc|cjxl)\b/im;

// Messages of decoders about their input, whatever the tool.
const UNREADABLE =
  /read error|not in gif format|not an? (jpeg|png|gif)|premature end|corrupt|truncat|cannot decode|can't decode|failed to (read|decode)|invalid|bad (huffman|magic|header|crc|signature)|unexpected end|improper|unsupported/i;

// Kinds the back-end reads itself, decoding them before a tool runs; a format code said of one of
// them is about the content or the conversion asked for, not about JPEG, PNG or GIF.
const OWN_READ = new Set(["WebP", "AVIF", "HEIC"]);
const TARGET_NAME = { webp_lossy: "WebP", webp_lossless: "lossless WebP", avif: "AVIF", jxl: "JPEG XL", jpg: "JPEG" };
// The back-end's own decoders, which read the picture before any tool runs: their failure is the
// file's, whatever tool was to follow. Their messages about a result (adding its metadata) are not.
const DECODER = /^(heif|webp|gif|jxl): (.+)$/s;
const ABOUT_RESULT = /result|cannot add|assemble|not enough memory/i;

const baseName = (p) => p.slice(p.lastIndexOf("/") + 1);

function kindOf(path) {
  const dot = path.lastIndexOf(".");
  return (dot >= 0 && KINDS[path.slice(dot + 1).toLowerCase()]) || "";
}

// The line of a tool's standard error worth showing, without the parts that repeat what the
// sentence already says (the tool's name, the file's path, gifsicle's frame number, "error:").
function detailOf(stderr, path) {
  const lines = stderr
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
  // A tool that warns before it fails (gif2webp: "GIF decode warning: ..." then "ERROR ...") is
  // shown by its failure.
  const line = lines.find((l) => /\berror\b/i.test(l) && !/\bwarning\b/i.test(l)) ?? lines[0];
  if (!line) return "";
  let d = line.replace(/^(gifsicle|pngquant|advpng|advdef|cwebp|gif2webp|cjpeg(-mod)?|avifenc|cjxl)\s*:\s*/i, "");
  if (path && d.startsWith(`${path}:`)) d = d.slice(path.length + 1);
  d = d.replace(/^#\d+:\s*/, "").replace(/^error:\s*/i, "").trim();
  return d;
}

const withDetail = (sentence, detail) => (detail ? `${sentence}: ${detail}` : sentence);

function toolFor(kind, toFormat) {
  if (toFormat.startsWith("webp")) return kind === "GIF" ? "gif2webp" : "cwebp";
  if (CONVERT_TOOL[toFormat]) return CONVERT_TOOL[toFormat];
  return FIRST_TOOL[kind] || "the tool";
}

// `raw` is the back-end's failure text; `path` the image's path and `toFormat` the conversion
// asked for ("webp_lossy", "webp_lossless", "avif", "jxl", "jpg" or ""), which tell the tool and the kind of file;
// `outputDir` the output folder asked for, if any.
export function describeFailure(raw, { path = "", toFormat = "", outputDir = "" } = {}) {
  const text = String(raw ?? "");
  const kind = kindOf(path);
  // Written into an output folder, a result that is not smaller stays there: the original is
  // untouched, but the folder holds the larger file.
  if (text === "COMPRESS_LARGER" && outputDir) {
    return { short: `not smaller than the original: the original is untouched, and the larger result was left in ${outputDir}`, raw: text };
  }
  if (text === "FORMAT_NOT_SUPPORTED" && OWN_READ.has(kind)) {
    const short = TARGET_NAME[toFormat]
      ? `this ${kind} cannot be converted to ${TARGET_NAME[toFormat]}: left as it was`
      : "not a JPEG, PNG, GIF, WebP, AVIF or HEIC inside: left as it was";
    return { short, raw: text };
  }
  const fixed = FIXED[text];
  if (fixed) return { short: fixed, raw: text };
  const sized = WITH_SIZE.exec(text);
  if (sized && FIXED[sized[1]]) {
    const bytes = Number(sized[2]).toLocaleString("en-US");
    return { short: `${FIXED[sized[1]].replace(/: nothing was written$/, "")}: the closest result was ${bytes} bytes`, raw: text };
  }

  // A tool that could not be started: the runner's "fork/exec <program>: <reason>".
  const start = /^fork\/exec (.+?): (.+)$/s.exec(text);
  if (start) {
    return { short: `the tool ${baseName(start[1])} could not be started: ${start[2].trim()}`, raw: text };
  }
  // A tool that ended without its output: the back-end finds no result to take.
  const moved = /^rename (.+) (.+): no such file or directory$/.exec(text);
  if ((moved && moved[1] === moved[2]) || text.startsWith("the tool wrote no result for ")) {
    return { short: `${toolFor(kind, toFormat)} finished without writing a result`, raw: text };
  }
  if (text === "unsupported format for webp compressions" && kind) {
    return { short: `this ${kind} cannot be converted to WebP: left as it was`, raw: text };
  }
  const decoded = DECODER.exec(text.trim());
  if (decoded && !ABOUT_RESULT.test(decoded[2])) {
    const what = kind ? `the picture in this ${kind}` : "the picture";
    return { short: `${what} could not be read: ${decoded[2]}`, raw: text };
  }

  // A tool run: "<outcome>|<standard error>", or standard error alone when the tool exited 0 but
  // wrote more than the warnings the back-end lets pass.
  const bar = text.indexOf("|");
  const outcome = bar >= 0 ? text.slice(0, bar) : "";
  const toolRun = bar >= 0 ? /^(exit status \d+|signal: .+)$/.test(outcome) : false;
  const stderr = toolRun ? text.slice(bar + 1) : text;
  if (!toolRun && !(kind && UNREADABLE.test(stderr))) return { short: text, raw: text };

  const named = NAMED.exec(stderr)?.[1]?.toLowerCase();
  const tool = (named === "cjpeg" ? "mozjpeg" : named) || toolFor(kind, toFormat);
  const what = kind ? `this ${kind}` : "this image";
  const detail = detailOf(stderr, path);

  let short;
  if (outcome === "signal: killed") short = `${tool} was killed before it finished`;
  else if (outcome.startsWith("signal: ")) short = withDetail(`${tool} crashed (${outcome.slice(8)})`, detail);
  else if (UNREADABLE.test(stderr)) short = withDetail(`${tool} could not read ${what}`, detail);
  else if (outcome) short = withDetail(`${tool} failed on ${what} (${outcome})`, detail);
  else short = withDetail(`${tool} reported a problem with ${what}`, detail);
  return { short, raw: text };
}
