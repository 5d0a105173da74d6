// The perceptual score on the wire, in both payload forms: CompressSync and CompressProgress carry
// it when asked for (and only then), the Images listing keeps the last one, a target score is met
// or refused with its fixed texts, and a lossless result scores 100.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { startBackend } from "./lib/backend.js";
import { CompressSyncRequestSchema, CompressSyncResponseSchema, makeClient } from "./lib/client.js";
import { frame, rawCall } from "./lib/grpcweb.js";
import { START, SUCCESS, include, makeImageTree, subscribeProgress } from "./lib/task_images.js";

let be;
let client;
let work;
let template;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-score-"));
  template = makeImageTree(join(work, "template"));
});
after(async () => {
  await be?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

let copies = 0;
// A copy of one template image in a folder of its own, and an empty output folder beside it.
function copyOf(index) {
  const dir = join(work, `c${++copies}`);
  mkdirSync(join(dir, "out"), { recursive: true });
  const path = join(dir, basename(template.images[index]));
  cpSync(template.images[index], path);
  return { path, out: join(dir, "out") };
}

// CompressSync in the text payload form, decoded by hand: { status, response }.
async function compressSyncText(request) {
  const body = toBinary(CompressSyncRequestSchema, create(CompressSyncRequestSchema, request));
  const r = await rawCall(be.baseUrl, "/Service/CompressSync", frame(0, body), { text: true, ms: 60000 });
  const response = r.messages.length ? fromBinary(CompressSyncResponseSchema, r.messages[0]) : null;
  return { status: r.status, response };
}

test("CompressSync: a score only when asked for, the same in both payload forms", async () => {
  for (const index of [0, 1, 2]) {
    const plain = copyOf(index);
    const r0 = await client.compressSync({ path: plain.path, options: { outputDir: plain.out } });
    assert.equal(r0.score, undefined, `${plain.path}: no score unasked`);

    const bin = copyOf(index);
    const r1 = await client.compressSync({ path: bin.path, options: { outputDir: bin.out, score: true } });
    assert.equal(typeof r1.score, "number", bin.path);
    assert.ok(r1.score > 0 && r1.score < 100, `${bin.path}: score ${r1.score}`);

    const txt = copyOf(index);
    const r2 = await compressSyncText({ path: txt.path, options: { outputDir: txt.out, score: true } });
    assert.equal(r2.status.code, 0, r2.status.message);
    // Same input, same tool, same result: the same score.
    assert.equal(r2.response.score, r1.score);
    assert.equal(r2.response.compressedSize, r1.compressedSize);
  }
});

test("CompressSync with a target score: the result reaches it and is measured", async () => {
  for (const index of [0, 1]) {
    for (const target of [70, 90]) {
      const c = copyOf(index);
      const r = await client.compressSync({ path: c.path, options: { outputDir: c.out, targetScore: target } });
      assert.ok(r.score >= target, `${c.path} target ${target}: score ${r.score}`);
      assert.equal(r.compressedSize, BigInt(statSync(r.compressedPath).size));
    }
  }
  // A higher target never gives a smaller file.
  const low = copyOf(0);
  const high = copyOf(0);
  const a = await client.compressSync({ path: low.path, options: { outputDir: low.out, targetScore: 60 } });
  const b = await client.compressSync({ path: high.path, options: { outputDir: high.out, targetScore: 95 } });
  assert.ok(a.compressedSize <= b.compressedSize, `${a.compressedSize} > ${b.compressedSize}`);
});

test("A bad target score fails with its text, in both payload forms, and leaves no output", async () => {
  const cases = [
    [{ targetScore: 80, targetSize: 5000n }, "targetScore and targetSize cannot be combined"],
    [{ targetScore: 100.5 }, "targetScore must be in (0, 100]"],
    [{ targetScore: -3 }, "targetScore must be in (0, 100]"],
  ];
  for (const [options, text] of cases) {
    const c = copyOf(0);
    await assert.rejects(
      client.compressSync({ path: c.path, options: { outputDir: c.out, ...options } }),
      (e) => e.rawMessage === text,
    );
    const t = await compressSyncText({ path: c.path, options: { outputDir: c.out, ...options } });
    assert.equal(t.status.code, 2);
    assert.equal(t.status.message, text);
    assert.throws(() => statSync(join(c.out, basename(c.path))));
  }
});

test("Compress: SUCCESS events carry the score, Images keeps it, a lossless result scores 100", async () => {
  const dir = join(work, "managed");
  cpSync(template.root, dir, { recursive: true });
  const out = join(work, "managed-out");
  mkdirSync(out);
  // A 16-bit gradient: its lossless WebP is far smaller than the PNG.
  execFileSync("convert", ["-size", "256x256", "gradient:#204080-#f0e0a0", "-depth", "16", join(dir, "g16.png")]);
  // A dithered gradient, which gifsicle makes smaller (the plasma GIF of the tree comes out larger).
  const ditherArgs = ["-size", "240x180", "gradient:#ff8000-#0040c0", "-ordered-dither", "o8x8,8"];
  execFileSync("convert", [...ditherArgs, join(dir, "g.gif")]);
  const { final } = await include(client, [dir]);
  const idOf = (rel) => final.images.find((i) => i.path === join(dir, rel)).id;
  const [jpg, png, gif, probe, gradient] = ["a.jpg", "b.png", "g.gif", "sub/d.jpeg", "g16.png"].map(idOf);
  const progress = await subscribeProgress(client, probe);
  try {
    await client.compress({ ids: [jpg, gif], options: { outputDir: out, score: true } });
    await client.compress({ ids: [gradient], options: { outputDir: out, format: "webp_lossless", score: true } });
    await progress.waitEnded([jpg, gif, gradient]);
    const end = (id) => progress.of(id).find((e) => e.status !== START);
    for (const id of [jpg, gif]) {
      assert.equal(end(id).status, SUCCESS, end(id).error);
      assert.ok(end(id).score > 0 && end(id).score <= 100, `${id}: ${end(id).score}`);
    }
    assert.ok(end(jpg).score < 100, `the JPEG is re-encoded: ${end(jpg).score}`);
    assert.equal(end(gradient).status, SUCCESS, end(gradient).error);
    assert.equal(end(gradient).score, 100);

    // A target score together with a target size is refused once with the fixed text, and the
    // image is not queued.
    const refused = await client.compress({ ids: [png], options: { outputDir: out, targetScore: 80, targetSize: 3000n } });
    assert.deepEqual([refused.success, refused.error], [false, "targetScore and targetSize cannot be combined"]);
    assert.deepEqual((await client.images({})).waiting, []);

    const list = await client.images({});
    const byId = new Map(list.images.map((i) => [i.id, i]));
    assert.equal(byId.get(jpg).score, end(jpg).score);
    assert.equal(byId.get(gif).score, end(gif).score);
    assert.equal(byId.get(gradient).score, 100);
    // Not compressed: no score.
    assert.equal(byId.get(png).score, undefined);
  } finally {
    await progress.close();
  }
});
