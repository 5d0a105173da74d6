// Option combinations that cannot work, refused by the page before anything is queued, in the
// terms of its own fields; the terminal client refuses the same ones on its command line. The
// back-end would fail each image of the batch one by one instead, or silently ignore a field.
// Plain JavaScript with no imports, like failures.js.
//
//   refusal({ format: "jxl", targetSize: 100n, ... }) -> "a target size cannot be combined with JPEG XL: only an AVIF result is searched"
//   refusal({ format: "", targetSize: 0n, ... })      -> ""

const FORMAT_NAME = { webp_lossy: "WebP", webp_lossless: "lossless WebP", avif: "AVIF", jxl: "JPEG XL", jpg: "JPEG" };

// `o` is the Compress options as the page sends them (sizes as BigInt, the score as a number);
// returns the sentence that refuses them, or "" when they can work.
export function refusal(o) {
  const sized = o.targetSize > 0n;
  const width = o.targetWidth > 0n;
  const height = o.targetHeight > 0n;
  const name = FORMAT_NAME[o.format];
  if (sized && (o.format === "jxl" || o.format === "jpg")) {
    return `a target size cannot be combined with ${name}: only an AVIF result is searched`;
  }
  if (sized && o.format.startsWith("webp")) {
    return `a target size cannot be combined with ${name}: a target-size result keeps its own format`;
  }
  if (width !== height) return "a width and a height go together: give both, or neither";
  if (width && !sized) return "a width and a height only act with a target size";
  if (Number.isNaN(o.targetScore) || o.targetScore < 0 || o.targetScore > 100) {
    return "a target score lies above 0 and at most 100";
  }
  if (o.targetScore > 0) {
    if (sized) return "a target score and a target size cannot be combined: choose one";
    if (o.format === "jpg") return "a target score cannot be combined with JPEG: only an AVIF result is searched";
  }
  return "";
}
