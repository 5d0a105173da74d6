// The short sentences the terminal client and the page show for the back-end's failure texts
// (clients/page/failures.js), on texts as the back-end sends them: its fixed codes, tool runs
// ("<outcome>|<standard error>"), a tool's standard error alone, and texts it passes through.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeFailure } from "../../clients/page/failures.js";

test("each fixed code and tool failure reads as a short sentence; the raw text is kept beside it", () => {
  const cases = [
    // [raw, { path, toFormat }, short]
    ["COMPRESS_LARGER", {}, "not smaller than the original: the original was kept"],
    ["FORMAT_NOT_SUPPORTED", { path: "/p/x.jpg" }, "not a JPEG, PNG or GIF inside: left as it was"],
    ["ALREADY_COMPRESSED", {}, "compressed already: restore it to compress it again"],
    [
      "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,123456",
      { path: "/p/a.jpg" },
      "the target size cannot be met: the closest result was 123,456 bytes",
    ],
    [
      "exit status 25|  error: Read error (libpng failed)\n  error: cannot decode image a.png\n",
      { path: "/p/a.png" },
      "pngquant could not read this PNG: Read error (libpng failed)",
    ],
    [
      "exit status 1|gifsicle:/p/c.gif:#0: read error: unknown block type 98 at file offset 13\ngifsicle:/p/c.gif: file not in GIF format\n",
      { path: "/p/c.gif" },
      "gifsicle could not read this GIF: read error: unknown block type 98 at file offset 13",
    ],
    // A tool that exited 0 with a message the back-end does not let pass.
    ["Premature end of JPEG file\n", { path: "/p/b.jpeg" }, "mozjpeg could not read this JPEG: Premature end of JPEG file"],
    // Into WebP the converter is the tool, whatever the kind of input.
    ["exit status 255|Error! Could not process file /p/d.png\n", { path: "/p/d.png", toFormat: "webp_lossy" }, "cwebp failed on this PNG (exit status 255): Error! Could not process file /p/d.png"],
    ["signal: killed|", { path: "/p/e.gif", toFormat: "webp_lossless" }, "gif2webp was killed before it finished"],
    // A warning before the failure: the failure is what is shown.
    [
      "exit status 1|GIF decode warning: invalid background color index. Assuming white background.\nERROR (WEBP_MUX_NOT_FOUND): Could not fetch loop count.\nGIFLib Error 0: Unknown error\n",
      { path: "/p/e.gif", toFormat: "webp_lossy" },
      "gif2webp could not read this GIF: ERROR (WEBP_MUX_NOT_FOUND): Could not fetch loop count.",
    ],
    // So it is for the newer formats; an input of a newer kind is named by its kind.
    ["exit status 1|ERROR: Failed to encode image\n", { path: "/p/g.heic", toFormat: "avif" }, "avifenc failed on this HEIC (exit status 1): Failed to encode image"],
    ["signal: killed|", { path: "/p/h.jpg", toFormat: "jxl" }, "cjxl was killed before it finished"],
    ["rename /out/i.webp.jpg /out/i.webp.jpg: no such file or directory", { path: "/p/i.webp", toFormat: "jpg" }, "mozjpeg finished without writing a result"],
    ["signal: segmentation fault (core dumped)|", { path: "/p/big.png" }, "pngquant crashed (segmentation fault (core dumped))"],
    // A tool that names itself wins over the guess by kind: advdef runs after pngquant.
    ["exit status 1|advdef: Error compressing /p/f.png\n", { path: "/p/f.png" }, "advdef failed on this PNG (exit status 1): Error compressing /p/f.png"],
    ["fork/exec /opt/tools/cjpeg-mod: no such file or directory", { path: "/p/a.jpg" }, "the tool cjpeg-mod could not be started: no such file or directory"],
    ["rename /out/a.gif /out/a.gif: no such file or directory", { path: "/p/a.gif" }, "gifsicle finished without writing a result"],
    ["the tool wrote no result for /p/a.gif", { path: "/p/a.gif" }, "gifsicle finished without writing a result"],
    // cjxl's failure lines as the back-end keeps them.
    [
      "exit status 1|Failed to read GIF: Wrong record type detected\nCodecs failed to decode input.\n",
      { path: "/p/a.gif", toFormat: "jxl" },
      "cjxl could not read this GIF: Failed to read GIF: Wrong record type detected",
    ],
    // The kinds the back-end decodes itself: a format code or a decoder's failure is about the file
    // or the conversion asked for, never about JPEG, PNG or GIF, nor the tool that was to follow.
    ["FORMAT_NOT_SUPPORTED", { path: "/p/x.heic", toFormat: "jxl" }, "this HEIC cannot be converted to JPEG XL: left as it was"],
    ["FORMAT_NOT_SUPPORTED", { path: "/p/x.webp" }, "not a JPEG, PNG, GIF, WebP, AVIF or HEIC inside: left as it was"],
    ["unsupported format for webp compressions", { path: "/p/x.avif", toFormat: "webp_lossy" }, "this AVIF cannot be converted to WebP: left as it was"],
    ["heif: Invalid input: No 'meta' box", { path: "/p/a.avif", toFormat: "jpg" }, "the picture in this AVIF could not be read: Invalid input: No 'meta' box"],
    [
      "heif: Unsupported file-type: Unspecified: File does not include any supported brands.\n",
      { path: "/p/b.heic", toFormat: "jxl" },
      "the picture in this HEIC could not be read: Unsupported file-type: Unspecified: File does not include any supported brands.",
    ],
    ["gif: Failed to read from given file", { path: "/p/c.gif", toFormat: "" }, "the picture in this GIF could not be read: Failed to read from given file"],
  ];
  for (const [raw, ctx, short] of cases) {
    assert.deepEqual(describeFailure(raw, ctx), { short, raw }, raw);
  }
});

test("texts that already read well pass unchanged", () => {
  for (const raw of [
    "open /p/a.jpg: no such file or directory",
    "rename /p/x.png /q/x.png: permission denied",
    "compression abandoned",
    "the output folder /out does not exist",
    // A decoder's word about a result is not about the picture read.
    "webp: the result cannot be read",
    "",
    // Standard error of unknown meaning, without a tool's outcome, is not made into a tool failure.
    "something else happened",
  ]) {
    assert.deepEqual(describeFailure(raw, { path: "/p/a.jpg" }), { short: raw, raw }, raw);
  }
});
