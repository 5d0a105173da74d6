// Task images end to end with the real tools: Include of a folder tree with progress, Compress with
// every option set and its progress events, the files on disk, the image route's three kinds,
// Restore back to the original bytes, and Remove with its cache files.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  chmodSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { startBackend, toolsDir } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import {
  FAILED,
  START,
  SUCCESS,
  cacheName,
  contentTypeOf,
  getImage,
  include,
  isPNG,
  isWebP,
  makeImageTree,
  subscribeProgress,
} from "./lib/task_images.js";

let be;
let client;
let work;
let template;
let probeId;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-images-"));
  template = makeImageTree(join(work, "template"));
  // The image that proves a CompressProgress subscription is held (see subscribeProgress).
  const probe = join(work, "probe");
  cpSync(template.images[4], join(probe, "probe.png"), { recursive: true });
  probeId = (await include(client, [probe])).final.images[0].id;
});
after(async () => {
  await be?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A fresh copy of the image tree; returns it with the original bytes of each image.
let copies = 0;
function freshTree() {
  const root = join(work, `tree${++copies}`);
  cpSync(template.root, root, { recursive: true });
  const images = template.images.map((p) => join(root, p.slice(template.root.length + 1)));
  return { root, images, originals: new Map(images.map((p) => [p, readFileSync(p)])) };
}

test("Include: progress, then the new images in path order with consecutive identifiers; again adds none", async () => {
  const tree = freshTree();
  const first = await include(client, [tree.root]);
  const { final } = first;
  assert.equal(final.done, true);
  assert.equal(final.included, 5n);
  assert.deepEqual(
    final.images.map((i) => i.path),
    tree.images,
  );
  const ids = final.images.map((i) => i.id);
  for (let k = 1; k < ids.length; k++) assert.equal(ids[k], ids[0] + BigInt(k));
  for (const info of final.images) {
    assert.equal(info.originalSize, BigInt(statSync(info.path).size));
    assert.equal(info.compressedSize, 0n);
  }
  // The latest name found: discovery goes depth first in byte order, so e.PNG comes last.
  assert.equal(final.sampleName, "e.PNG");
  for (const p of first.progress) {
    assert.equal(p.done, false);
    assert.equal(p.images.length, 0);
  }

  const again = await include(client, [tree.root, join(tree.root, "sub")]);
  assert.equal(again.final.included, 0n);
  assert.equal(again.final.images.length, 0);
  assert.equal(again.final.done, true);
  // An empty list of paths: the final message alone.
  const none = await include(client, []);
  assert.deepEqual(none.progress, []);
  assert.equal(none.final.included, 0n);
  assert.equal(none.final.sampleName, "");
  assert.equal(none.final.done, true);
  await client.remove({ ids });
});

// Ticks come while the walk goes on, also while another image is being compressed and was just
// removed (neither holds up the Include): the stand-in encoder of that compression runs until the
// test has seen the first tick. The walk of 20,000 files can end before the first 50 ms tick on a
// fast machine; then the test tries again with a fresh folder.
test("Include of a large folder reports progress every 50 ms until the final message", async () => {
  const n = 20000;
  const bin = join(work, "held-bin");
  mkdirSync(bin);
  for (const t of ["pngquant-mod", "advdef", "advpng", "gifsicle", "cwebp", "gif2webp"]) {
    symlinkSync(join(toolsDir, t), join(bin, t));
  }
  const started = join(work, "encoder-started");
  const go = join(work, "encoder-go");
  writeFileSync(join(bin, "cjpeg-mod"), `#!/bin/sh\ntouch '${started}'\nwhile [ ! -e '${go}' ]; do sleep 0.02; done\nexit 1\n`);
  chmodSync(join(bin, "cjpeg-mod"), 0o755);
  const held = await startBackend({ args: ["-binDir", bin] });
  try {
    const c = makeClient(held.baseUrl);
    const holdDir = join(work, "held");
    cpSync(template.images.find((p) => p.endsWith(".jpg")), join(holdDir, "hold.jpg"), { recursive: true });
    const [hold] = (await include(c, [holdDir])).final.images;
    await c.compress({ ids: [hold.id] });
    for (let i = 0; !existsSync(started); i++) {
      assert.ok(i < 3000, "the stand-in encoder never started");
      await new Promise((ok) => setTimeout(ok, 20));
    }
    const removing = c.remove({ ids: [hold.id] });

    let r;
    let dir;
    for (let attempt = 1; ; attempt++) {
      dir = join(work, `many-${attempt}`);
      cpSync(template.images[4], join(dir, "seed.png"), { recursive: true });
      for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}.jpg`), "");
      const messages = [];
      let released = false;
      for await (const m of c.include({ paths: [dir] })) {
        messages.push(m);
        if (!m.done && !released) {
          writeFileSync(go, "");
          released = true;
        }
      }
      if (released) {
        r = { progress: messages.slice(0, -1), final: messages.at(-1) };
        break;
      }
      assert.ok(attempt < 5, "no walk lasted until the first tick");
    }
    await removing;
    assert.equal(r.final.done, true);
    assert.equal(r.final.included, BigInt(n + 1));
    let last = 0n;
    for (const p of r.progress) {
      assert.equal(p.done, false);
      assert.ok(p.included >= last && p.included <= BigInt(n + 1), `${p.included} after ${last}`);
      // A tick can come before the first name is taken: nothing counted, no name yet.
      if (p.included === 0n) assert.equal(p.sampleName, "");
      else assert.match(p.sampleName, /^(f\d{5}\.jpg|seed\.png)$/);
      last = p.included;
    }
    const ids = r.final.images.map((i) => i.id);
    // Found again, counted again in progress, but nothing new.
    const again = await include(c, [dir]);
    assert.equal(again.final.included, 0n);
    if (again.progress.length > 0) assert.ok(again.progress.at(-1).included > 0n);
    await c.remove({ ids });
    assert.equal((await getImage(held.baseUrl, ids[0], "original")).status, 404);
  } finally {
    writeFileSync(go, "");
    await held.stop();
  }
});

const optionSets = [
  { name: "in place, options absent", options: undefined, inPlace: true },
  { name: "into an output folder", options: (o) => ({ outputDir: o }) },
  { name: "WebP lossy in place", options: () => ({ format: "webp_lossy" }), inPlace: true, webp: true },
  // Lossless WebP of a lossy JPEG is larger: here the PNG is the one that must shrink.
  {
    name: "WebP lossless into a folder",
    options: (o) => ({ outputDir: o, format: "webp_lossless" }),
    webp: true,
    mustShrink: /b\.png$/,
  },
  { name: "target size", options: (o) => ({ outputDir: o, targetSize: 12000n }) },
  {
    name: "target size with dimensions",
    options: (o) => ({ outputDir: o, targetSize: 9000n, targetWidth: 120n, targetHeight: 90n }),
  },
];

for (const set of optionSets) {
  test(`Compress ${set.name}: events, files, image route, Restore and Remove`, async () => {
    const tree = freshTree();
    // The front-end makes the output folder; the back-end writes into it as it is.
    const outDir = join(tree.root, "..", `${basename(tree.root)}-out`);
    mkdirSync(outDir);
    const options = set.options?.(outDir);
    const { final } = await include(client, [tree.root]);
    const ids = final.images.map((i) => i.id);
    const pathOf = new Map(final.images.map((i) => [i.id, i.path]));
    const outputOf = (id) => {
      const p = pathOf.get(id);
      const dir = options?.outputDir;
      return (dir ? join(dir, basename(p)) : p) + (set.webp ? ".webp" : "");
    };

    const progress = await subscribeProgress(client, probeId);
    await client.compress(options === undefined ? { ids } : { ids, options });
    await progress.waitEnded(ids);

    const succeeded = [];
    for (const id of ids) {
      const evs = progress.of(id);
      assert.equal(evs.length, 2, `events of ${id}: ${JSON.stringify(evs.map((e) => e.status))}`);
      assert.equal(evs[0].status, START);
      assert.ok(evs[1].status === SUCCESS || evs[1].status === FAILED);
      const path = pathOf.get(id);
      const original = tree.originals.get(path);
      const out = outputOf(id);
      const got = await getImage(be.baseUrl, id, "original");
      assert.equal(got.status, 200, `original of ${path}`);
      assert.ok(got.body.equals(original), `original of ${path} is the original's bytes`);

      const compressed = await getImage(be.baseUrl, id, "compressed");
      if (evs[1].status === SUCCESS) {
        succeeded.push(id);
        const bytes = readFileSync(out);
        assert.equal(evs[1].compressedSize, BigInt(bytes.length), out);
        assert.ok(bytes.length < original.length, `${out} is smaller`);
        assert.equal(compressed.status, 200);
        assert.ok(compressed.body.equals(bytes), `compressed of ${path} is ${out}`);
        assert.equal(compressed.type, contentTypeOf(out));
        if (set.webp) assert.ok(isWebP(bytes), `${out} is WebP`);
        if (options?.targetSize) assert.ok(bytes.length <= Number(options.targetSize), `${out}: ${bytes.length} bytes`);
        // Converted in place, the original file gives way to the .webp.
        if (set.webp && set.inPlace) assert.ok(!existsSync(path));
        if (!set.inPlace) assert.ok(readFileSync(path).equals(original), `${path} untouched`);
      } else {
        assert.ok(evs[1].error.length > 0);
        assert.equal(compressed.status, 404);
        assert.ok(readFileSync(path).equals(original), `${path} untouched after ${evs[1].error}`);
        // A result that is not smaller stays where it was written when that is not the image itself.
        if (out !== path && evs[1].error !== "COMPRESS_LARGER") assert.ok(!existsSync(out), `no ${out} after ${evs[1].error}`);
      }
      const thumb = await getImage(be.baseUrl, id, "thumbnail");
      assert.equal(thumb.status, 200);
      assert.equal(thumb.type, "image/png");
      assert.ok(isPNG(thumb.body));
      assert.ok(existsSync(join(be.cacheDir, "thumbnail", cacheName(path))));
    }
    // The JPEGs at least get smaller with every option set but one.
    const mustShrink = ids.filter((id) => (set.mustShrink ?? /\.jpe?g$/).test(pathOf.get(id)));
    assert.ok(mustShrink.length > 0);
    assert.deepEqual(
      mustShrink.filter((id) => succeeded.includes(id)),
      mustShrink,
      JSON.stringify(ids.map((id) => [pathOf.get(id), progress.of(id)[1].error])),
    );

    // Compressing a compressed image again fails, and says why.
    await client.compress({ ids: [succeeded[0]] });
    await progress.waitEvents(succeeded[0], 4);
    const again = progress.of(succeeded[0]).slice(2);
    await progress.close();
    assert.deepEqual(
      again.map((e) => [e.status, e.error]),
      [
        [START, ""],
        [FAILED, "ALREADY_COMPRESSED"],
      ],
    );

    await client.restore({ ids });
    for (const id of ids) {
      const path = pathOf.get(id);
      assert.ok(readFileSync(path).equals(tree.originals.get(path)), `${path} restored byte for byte`);
      if (outputOf(id) !== path && succeeded.includes(id)) {
        assert.ok(!existsSync(outputOf(id)), `${outputOf(id)} gone after restore`);
      }
      assert.equal((await getImage(be.baseUrl, id, "compressed")).status, 404);
      assert.ok(!existsSync(join(be.cacheDir, "backup", cacheName(path))), `backup of ${path} gone`);
    }

    await client.remove({ ids });
    for (const id of ids) {
      const path = pathOf.get(id);
      for (const kind of ["original", "compressed", "thumbnail"]) {
        assert.equal((await getImage(be.baseUrl, id, kind)).status, 404);
      }
      assert.ok(!existsSync(join(be.cacheDir, "thumbnail", cacheName(path))), `thumbnail of ${path} gone`);
      assert.ok(!existsSync(join(be.cacheDir, "backup", cacheName(path))));
    }

    // The handlers' diagnostic lines carry the requests in compact text form.
    const idList = ids.map((id) => `ids:${id} `).join("");
    const shown = options === undefined ? "options:<> " : "options:<";
    assert.ok(be.output().includes(`Compress ${idList}${shown}`), "Compress line");
    assert.ok(be.output().includes(`Restore ${idList}\n`), "Restore line");
    assert.ok(be.output().includes(`Remove ${idList}\n`), "Remove line");
  });
}

test("the process has survived all of the above", async () => {
  assert.ok(be.alive());
  assert.equal((await fetch(`${be.baseUrl}/info`)).status, 200);
});
