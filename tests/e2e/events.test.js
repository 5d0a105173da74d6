// The Events stream end to end: every subscriber receives every event of a batch (inclusion,
// queuing, start, end, restore, removal), a subscriber that stops reading holds up neither the
// batch nor the others and is ended with RESOURCE_EXHAUSTED; Images gives each image's last
// failure text and the sides of its result; a Compress whose options cannot work is refused once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { Kind, subscribeEvents } from "./lib/events.js";
import { frame } from "./lib/grpcweb.js";
import { include } from "./lib/task_images.js";

let be;
let client;
let work;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-events-"));
});
after(async () => {
  await be?.stop();
  rmSync(work, { recursive: true, force: true });
});

const ended = (e) => e.kind === Kind.SUCCESS || e.kind === Kind.FAILED;
const endsOf = (evs, ids) => new Set(evs.filter((e) => ended(e) && ids.has(e.id)).map((e) => e.id));

function jpeg(path, w, h, seed) {
  execFileSync("convert", ["-seed", String(seed), "-size", `${w}x${h}`, "plasma:fractal", "-quality", "95", path]);
  return path;
}

test("two Events subscribers both receive a batch's events, in one order", async () => {
  const dir = join(work, "two");
  mkdirSync(dir);
  jpeg(join(dir, "a.jpg"), 320, 240, 1);
  jpeg(join(dir, "b.jpg"), 200, 100, 2);
  execFileSync("convert", ["-seed", "3", "-size", "120x90", "plasma:fractal", join(dir, "c.png")]);
  const subs = [await subscribeEvents(client), await subscribeEvents(client)];
  try {
    const images = (await include(client, [dir])).final.images;
    const ids = new Set(images.map((i) => i.id));
    await client.compress({ ids: [...ids] });
    for (const s of subs) await s.until((evs) => endsOf(evs, ids).size === ids.size, 60000, "the batch's ends");

    const seq = (s) => s.events.filter((e) => ids.has(e.id)).map((e) => [Kind[e.kind], e.id]);
    assert.deepEqual(seq(subs[1]), seq(subs[0]));
    const sides = { "a.jpg": [320, 240], "b.jpg": [200, 100], "c.png": [120, 90] };
    for (const im of images) {
      assert.deepEqual(subs[0].of(im.id), ["INCLUDED", "QUEUED", "START", "SUCCESS"], im.path);
      const included = subs[0].events.find((e) => e.id === im.id && e.kind === Kind.INCLUDED);
      assert.deepEqual([included.image.path, included.image.originalSize], [im.path, im.originalSize]);
      const ok = subs[0].events.find((e) => e.id === im.id && e.kind === Kind.SUCCESS);
      const [w, h] = sides[im.path.slice(dir.length + 1)];
      assert.ok(ok.compressedSize > 0n && ok.compressedSize < im.originalSize);
      assert.deepEqual(
        [ok.image.compressedSize, ok.image.width, ok.image.height, ok.image.originalWidth, ok.image.originalHeight],
        [ok.compressedSize, BigInt(w), BigInt(h), BigInt(w), BigInt(h)],
      );
    }

    // A restore and a removal reach both.
    const [first, second] = images;
    await client.restore({ ids: [first.id] });
    await client.remove({ ids: [second.id] });
    for (const s of subs) {
      await s.until((evs) => evs.some((e) => e.kind === Kind.REMOVED && e.id === second.id), 10000, "REMOVED");
      assert.deepEqual(s.of(first.id).slice(4), ["RESTORED"]);
      assert.deepEqual(s.of(second.id).slice(4), ["REMOVED"]);
    }
  } finally {
    for (const s of subs) s.close();
  }
});

test("Images gives the last failure text and the sides of the result (turned by the EXIF orientation)", async () => {
  const dir = join(work, "fields");
  mkdirSync(dir);
  const turned = jpeg(join(dir, "turned.jpg"), 320, 240, 4);
  execFileSync("exiftool", ["-q", "-overwrite_original", "-Orientation=6", "-n", turned]);
  const broken = join(dir, "broken.jpg");
  writeFileSync(broken, "not a jpeg at all");
  const sub = await subscribeEvents(client);
  try {
    const images = (await include(client, [dir])).final.images;
    const byPath = new Map(images.map((i) => [i.path, i]));
    const ids = new Set(images.map((i) => i.id));
    await client.compress({ ids: [...ids] });
    const evs = await sub.until((e) => endsOf(e, ids).size === 2, 60000, "both ends");
    const failure = evs.find((e) => e.kind === Kind.FAILED && e.id === byPath.get(broken).id);
    assert.ok(failure?.error, "the broken file fails");

    const listed = new Map((await client.images({})).images.map((i) => [i.path, i]));
    const t = listed.get(turned);
    assert.deepEqual(
      [t.error, t.width, t.height, t.originalWidth, t.originalHeight],
      ["", 240n, 320n, 240n, 320n],
    );
    const b = listed.get(broken);
    assert.deepEqual([b.error, b.compressedSize, b.width, b.height], [failure.error, 0n, 0n, 0n]);

    // Restored, the result's sides go; the original's stay known.
    await client.restore({ ids: [t.id] });
    const again = (await client.images({})).images.find((i) => i.id === t.id);
    assert.deepEqual([again.compressedSize, again.width, again.height, again.originalWidth], [0n, 0n, 0n, 240n]);
  } finally {
    sub.close();
  }
});

test("a Compress whose options cannot work is refused once with a sentence, and nothing is queued", async () => {
  const dir = join(work, "refused");
  mkdirSync(dir);
  jpeg(join(dir, "a.jpg"), 64, 48, 5);
  const aFile = join(dir, "a.jpg");
  const missing = join(work, "no-such-folder");
  const cases = [
    [{ outputDir: missing }, `the output folder ${missing} does not exist`],
    [{ outputDir: aFile }, `the output folder ${aFile} is not a folder`],
    [{ targetSize: 10000n, targetScore: 80 }, "targetScore and targetSize cannot be combined"],
    [{ format: "jxl", targetSize: 10000n }, "a target size is not searched for a JPEG XL (jxl) result"],
    [{ format: "jpg", targetScore: 80 }, "a target size or score is searched for avif among the conversions, not for jpg"],
    [{ targetScore: 120 }, "targetScore must be in (0, 100]"],
    [{ format: "bmp" }, 'the format "bmp" is not one of webp_lossy, webp_lossless, avif, jxl and jpg'],
  ];
  const sub = await subscribeEvents(client);
  try {
    const [img] = (await include(client, [aFile])).final.images;
    for (const [options, sentence] of cases) {
      const res = await client.compress({ ids: [img.id], options });
      assert.deepEqual([res.success, res.error], [false, sentence], JSON.stringify(options, (k, v) => (typeof v === "bigint" ? String(v) : v)));
    }
    assert.equal(existsSync(missing), false, "no folder is made");
    // A request that works afterwards: its QUEUED is the image's first event after INCLUDED.
    assert.equal((await client.compress({ ids: [img.id] })).success, true);
    await sub.until((evs) => endsOf(evs, new Set([img.id])).size === 1, 60000, "the accepted run");
    assert.deepEqual(sub.of(img.id), ["INCLUDED", "QUEUED", "START", "SUCCESS"]);
  } finally {
    sub.close();
  }
});

test("a Restore of a batch's waiting images stops it: none of them starts, each gets UNQUEUED only", async () => {
  const dir = join(work, "stop");
  mkdirSync(dir);
  const seed = jpeg(join(work, "seed.jpg"), 640, 480, 6);
  for (let i = 0; i < 100; i++) copyFileSync(seed, join(dir, `p${String(i).padStart(3, "0")}.jpg`));
  const sub = await subscribeEvents(client);
  try {
    const images = (await include(client, [dir])).final.images;
    assert.equal(images.length, 100);
    const ids = new Set(images.map((i) => i.id));
    await client.compress({ ids: [...ids] });
    await client.restore({ ids: [...ids] });
    // Every image either was taken off the queue or ran to an end.
    const evs = await sub.until(
      (e) => [...ids].every((id) => e.some((x) => x.id === id && (x.kind === Kind.UNQUEUED || ended(x)))),
      60000,
      "every image unqueued or ended",
    );
    let unqueued = 0;
    for (const id of ids) {
      const kinds = evs.filter((e) => e.id === id).map((e) => Kind[e.kind]);
      if (kinds.includes("UNQUEUED")) {
        unqueued++;
        assert.deepEqual(kinds, ["INCLUDED", "QUEUED", "UNQUEUED"], `image ${id}`);
      } else {
        assert.equal(kinds[2], "START", `image ${id}: ${kinds}`);
      }
    }
    // The batch was stopped early rather than run through.
    assert.ok(unqueued >= 50, `${unqueued} of 100 unqueued`);
    const res = await client.images({});
    assert.deepEqual(res.waiting.filter((id) => ids.has(id)), []);
    for (const im of res.images.filter((i) => ids.has(i.id) && !res.busy.includes(i.id))) {
      assert.equal(im.compressedSize, 0n, im.path);
    }
  } finally {
    sub.close();
  }
});

// An Events call on a raw connection whose reader is paused: the kernel's buffers and the
// back-end's backlog fill, and the back-end must go on.
function pausedEvents(port) {
  const sock = connect(port, "127.0.0.1");
  const body = Buffer.from(frame(0, new Uint8Array()));
  sock.write(
    `POST /Service/Events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/grpc-web+proto\r\n` +
      `X-Grpc-Web: 1\r\nContent-Length: ${body.length}\r\n\r\n`,
  );
  sock.write(body);
  sock.pause();
  const chunks = [];
  const closed = new Promise((ok) => sock.on("close", ok));
  sock.on("data", (c) => chunks.push(c));
  sock.on("error", () => {});
  return {
    // Reads everything until the back-end closes the stream or the trailer came.
    async readToEnd() {
      sock.resume();
      const deadline = Date.now() + 60000;
      while (Date.now() < deadline) {
        const text = Buffer.concat(chunks).toString("latin1");
        if (/grpc-message:[^\n]*\n/.test(text)) break;
        if (await Promise.race([closed.then(() => true), new Promise((ok) => setTimeout(() => ok(false), 100))])) break;
      }
      sock.destroy();
      return Buffer.concat(chunks).toString("latin1");
    },
  };
}

test("a subscriber that stops reading holds up neither the work nor the others, and is ended with a status", async () => {
  // Inclusions of files with long paths, some 8 MB of events each and 48 MB in all: more than the
  // socket buffers and the stalled subscriber's backlog hold, while each is less than the backlog
  // of one that reads.
  const bursts = [];
  for (let b = 0; b < 6; b++) {
    let dir = join(work, "long", `burst${b}`);
    for (let i = 0; i < 14; i++) dir = join(dir, String(i).padStart(2, "0") + "d".repeat(248));
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 2000; i++) writeFileSync(join(dir, String(i).padStart(5, "0") + "f".repeat(200) + ".jpg"), "");
    bursts.push(join(work, "long", `burst${b}`));
  }
  const reader = await subscribeEvents(client);
  const stalled = pausedEvents(be.port);
  try {
    // Held by the back-end once a probe's INCLUDED reached the other subscriber made after it.
    const late = await subscribeEvents(client);
    late.close();
    let images = [];
    for (const root of bursts) {
      const added = (await include(client, [root])).final.images;
      assert.equal(added.length, 2000);
      const ids = new Set(added.map((i) => i.id));
      await reader.until((evs) => evs.filter((e) => e.kind === Kind.INCLUDED && ids.has(e.id)).length === ids.size, 60000, "INCLUDED");
      images = images.concat(added);
    }
    // The work goes on too: a compression of one of them runs to its end.
    const one = images[0].id;
    await client.compress({ ids: [one] });
    await reader.until((evs) => endsOf(evs, new Set([one])).size === 1, 60000, "the run's end");

    const raw = await stalled.readToEnd();
    assert.match(raw, /grpc-status: ?8\r\n/);
    assert.match(raw, /fell too far behind/);
    assert.equal(reader.ended, null, "the reading subscriber stays");
  } finally {
    reader.close();
  }
});
