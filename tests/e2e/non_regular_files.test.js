// FIFOs with image names end to end: one that sits in an added folder is never registered, and one
// swapped in for a registered image after Include is refused wherever the image's file is opened.
// Nothing waits on them: the thumbnail request, Compress, Images, Include and the image route all
// answer, with a clear error where one is due. Every call has a deadline, so a hang fails the test
// instead of stopping the suite.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { lstatSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoDir, startBackend } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { jpeg } from "./lib/bad_images.js";
import { heldProgress, includeAll, results } from "./lib/runs.js";

const deadlineMs = 10000;
let be;
let client;
let dir;
const placeholder = readFileSync(join(repoDir, "app/web/assets/no-thumbnail.png"));

before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  dir = mkdtempSync(join(tmpdir(), "quorv-e2e-fifo-"));
});
after(async () => {
  await be?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Rejects when `p` has not settled within the deadline.
function inTime(p, what) {
  let timer;
  const late = new Promise((_, no) => {
    timer = setTimeout(() => no(new Error(`${what} did not answer within ${deadlineMs} ms`)), deadlineMs);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

async function get(id, type) {
  const r = await inTime(fetch(`${be.baseUrl}/image/${id}/${type}`), `GET /image/${id}/${type}`);
  return { status: r.status, type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) };
}

const mkfifo = (path) => execFileSync("mkfifo", [path]);

test("a FIFO named like an image is not registered, given in a folder or by its path", async () => {
  writeFileSync(join(dir, "a.jpg"), jpeg(96, 64));
  mkfifo(join(dir, "x.jpg"));
  const images = await inTime(includeAll(client, [dir, join(dir, "x.jpg")]), "Include");
  assert.deepEqual(
    images.map((i) => i.path),
    [join(dir, "a.jpg")],
  );
});

test("a FIFO swapped in after Include is refused everywhere, and nothing waits on it", async () => {
  const sub = await inTime(heldProgress(client), "the progress subscription");
  const path = join(dir, "b.jpg");
  writeFileSync(path, jpeg(96, 64));
  const [img] = await inTime(includeAll(client, [path]), "Include");
  assert.equal(img.path, path);
  unlinkSync(path);
  mkfifo(path);

  // The thumbnail cannot be made: the placeholder, and the reason in the log.
  const thumb = await get(img.id, "thumbnail");
  assert.equal(thumb.status, 200);
  assert.equal(thumb.type, "image/png");
  assert.ok(thumb.body.equals(placeholder), "the placeholder is served");
  assert.ok(be.output().includes(`open ${path}: not a regular file`), "the WARN line says why");

  // The original is no picture to serve.
  assert.equal((await get(img.id, "original")).status, 404);

  // Compress fails with the reason, and leaves the FIFO where it is.
  const ids = new Set([String(img.id)]);
  await inTime(client.compress({ ids: [img.id] }), "Compress");
  await sub.until((evs) => results(evs, ids).size === 1, deadlineMs, "the result of the FIFO");
  const r = results(sub.events, ids).get(String(img.id));
  assert.equal(r.status, "FAILED");
  assert.equal(r.error, `open ${path}: not a regular file`);
  assert.ok(lstatSync(path).isFIFO(), "the FIFO is left as it was");

  // The calls that queued behind a stuck image before all answer.
  const list = await inTime(client.images({}), "Images");
  assert.ok(list.images.some((i) => i.path === path));
  const again = await inTime(includeAll(client, [dir]), "Include after the swap");
  assert.deepEqual(again, [], "nothing new, and the FIFO not registered twice");
  assert.equal((await get(img.id, "thumbnail")).status, 200, "a second thumbnail request answers too");
});
