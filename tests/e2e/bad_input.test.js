// Bad input end to end: corrupt PNGs of a conformance-style set, truncated and garbage JPEGs,
// zero-byte files, a GIF of thousands of frames, headers claiming enormous dimensions, and file
// names with spaces, quotes, leading dashes, line breaks and bytes that are not UTF-8. Every bad
// file ends with a FAILED event carrying a text, or its thumbnail is the placeholder (with a WARN
// line naming the file); originals stay byte for byte; the back-end stays up and its memory bounded.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoDir, startBackend } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { corruptPngs, gif, jpeg, jpegClaiming, png, pngHeaderOnly } from "./lib/bad_images.js";
import { compressAll } from "./lib/runs.js";

let be;
let client;
let dir;
const placeholder = readFileSync(join(repoDir, "app/web/assets/no-thumbnail.png"));

before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  dir = mkdtempSync(join(tmpdir(), "quorv-e2e-bad-"));
});
after(async () => {
  await be?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function get(path) {
  const r = await fetch(be.baseUrl + path);
  return { status: r.status, type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) };
}

function peakRssMB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "latin1").match(/VmHWM:\s+(\d+) kB/);
  return Number(m[1]) / 1024;
}

test("corrupt, truncated, empty and oversized images fail or get the placeholder; originals stay intact", async () => {
  const good = jpeg(96, 64);
  const garbage = Buffer.alloc(5000);
  for (let i = 0; i < garbage.length; i++) garbage[i] = (i * 7919 + 13) & 0xff;
  const files = {
    ...corruptPngs(),
    "zero.jpg": Buffer.alloc(0),
    "zero.png": Buffer.alloc(0),
    "three-bytes.gif": Buffer.from("GIF"),
    "truncated-half.jpg": good.subarray(0, good.length >> 1),
    "truncated-header.jpg": good.subarray(0, 40),
    "garbage-after-soi.jpg": Buffer.concat([Buffer.from([0xff, 0xd8]), garbage]),
    "garbage.png": garbage,
    "garbage-after-header.gif": Buffer.concat([Buffer.from("GIF89a"), garbage]),
    "bomb.png": pngHeaderOnly(60000, 60000),
    "bomb.jpg": jpegClaiming(60000, 60000),
    "bomb-screen.gif": gif(1, 1, 1, { screen: [65000, 65000] }),
    "frames-3000.gif": gif(16, 16, 3000),
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dir, name), bytes);

  const run = await compressAll(client, [dir], {});
  assert.equal(run.images.length, Object.keys(files).length);

  const outcome = {};
  for (const [name, bytes] of Object.entries(files)) {
    const path = join(dir, name);
    const r = run.byPath.get(path);
    assert.ok(r, `${name} was not included`);
    const thumb = await get(`/image/${r.id}/thumbnail`);
    assert.equal(thumb.status, 200, name);
    assert.equal(thumb.type, "image/png", name);
    const isPlaceholder = thumb.body.equals(placeholder);
    outcome[name] = `${r.status}${isPlaceholder ? " +placeholder" : ""}`;
    if (r.status === "FAILED") {
      assert.ok(r.error.length > 0, `${name}: FAILED without a text`);
      assert.ok(readFileSync(path).equals(bytes), `${name}: changed after a failed compression`);
    } else {
      const original = await get(`/image/${r.id}/original`);
      assert.ok(original.body.equals(bytes), `${name}: the original is gone`);
    }
    if (isPlaceholder) {
      assert.ok(be.output().includes(`thumbnail "${path}"`), `${name}: no WARN line for its placeholder`);
    }
  }
  // Every broken file ends with a FAILED event or the placeholder; the many-frame GIF is valid.
  for (const [name, o] of Object.entries(outcome)) {
    if (name !== "frames-3000.gif") assert.match(o, /FAILED|placeholder/, name);
  }
  // Those whose fate is certain: nothing to detect, a header too large for a thumbnail, a GIF
  // whose thousands of frames are fine for both the optimiser and the thumbnail.
  for (const name of ["zero.jpg", "zero.png", "three-bytes.gif", "garbage.png"]) {
    assert.equal(run.byPath.get(join(dir, name)).error, "FORMAT_NOT_SUPPORTED", name);
  }
  for (const name of ["bomb.png", "bomb.jpg", "bomb-screen.gif"]) {
    assert.match(outcome[name], /placeholder/, name);
    assert.equal(outcome[name].split(" ")[0], "FAILED", name);
  }
  assert.equal(outcome["frames-3000.gif"], "SUCCESS");
  // No temporary names left behind beside the images.
  assert.deepEqual(readdirSync(dir).sort(), Object.keys(files).sort());

  assert.ok(be.alive());
  assert.equal((await get("/info")).status, 200);
  const peak = peakRssMB(be.proc.pid);
  assert.ok(peak < 1024, `peak resident memory ${peak.toFixed(0)} MB`);
});

test("names with spaces, quotes, leading dashes, line breaks and non-UTF-8 bytes compress in place and into a folder", async () => {
  const names = [
    " lead and trail .png",
    'quo"te.png',
    "apos'trophe.jpg",
    "-dash.png",
    "--output=x.png",
    "-o.jpg",
    "line\nbreak.gif",
    "semi;colon $(x) `y`.png",
  ];
  const nonUtf8 = Buffer.concat([Buffer.from("bad-"), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from(".png")]);
  for (const layout of [
    { sub: "in-place", options: {} },
    { sub: "to-folder", options: { outputDir: join(dir, "-out 'dir\""), format: "webp_lossy" } },
  ]) {
    const d = join(dir, layout.sub);
    mkdirSync(d);
    if (layout.options.outputDir) mkdirSync(layout.options.outputDir);
    const made = new Map();
    for (const [i, n] of names.entries()) {
      const bytes = n.endsWith(".jpg") ? jpeg(80, 60, i + 1) : n.endsWith(".gif") ? gif(40, 30, 4) : png(80, 60, i + 1);
      writeFileSync(join(d, n), bytes);
      made.set(n, bytes);
    }
    const raw = png(70, 50, 99);
    writeFileSync(Buffer.concat([Buffer.from(d + "/"), nonUtf8]), raw);

    let run;
    try {
      run = await compressAll(client, [d], layout.options);
    } catch (e) {
      console.log(be.output().slice(-6000)); // what the back-end was doing
      throw e;
    }
    assert.equal(run.images.length, names.length + 1, layout.sub);
    for (const [n, bytes] of made) {
      const r = run.byPath.get(join(d, n));
      assert.ok(r, `${layout.sub}: ${JSON.stringify(n)} not included`);
      assert.equal(r.status, "SUCCESS", `${layout.sub}: ${JSON.stringify(n)}: ${r.error}`);
      const thumb = await get(`/image/${r.id}/thumbnail`);
      assert.equal(thumb.status, 200);
      assert.ok(!thumb.body.equals(placeholder), `${layout.sub}: ${JSON.stringify(n)} got the placeholder`);
      assert.ok((await get(`/image/${r.id}/original`)).body.equals(bytes), `${layout.sub}: ${JSON.stringify(n)}`);
      assert.equal((await get(`/image/${r.id}/compressed`)).status, 200);
    }
    // The name that is not UTF-8 reaches the client made valid; the image itself is compressed.
    const odd = run.images.find((i) => i.path.startsWith(join(d, "bad-")));
    assert.ok(odd, `${layout.sub}: the non-UTF-8 name was not included`);
    const r = run.byId.get(String(odd.id));
    assert.equal(r.status, "SUCCESS", `${layout.sub}: non-UTF-8 name: ${r.error}`);
    assert.ok((await get(`/image/${odd.id}/original`)).body.equals(raw));
    // Nothing but the images (and, in place, their results under the same names) in the folder.
    assert.equal(readdirSync(d).length, names.length + 1, layout.sub);
  }
  assert.ok(be.alive());
});
