// The stored thumbnails as another program sees the cache directory: one PNG per image in
// "thumbnail", named by the cache name of the image's path, gone after Remove; and thumbnails left
// by an earlier back-end that made different pictures (no version file, or the "v2" folder) are
// cleared when the back-end starts, while what is no thumbnail stays.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { jpeg } from "./lib/bad_images.js";
import { includeAll } from "./lib/runs.js";
import { cacheName, getImage } from "./lib/task_images.js";

let be;
let dir;
let cacheDir;
let path;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "quorv-e2e-thumbstore-"));
  path = join(dir, "photo.jpg");
  writeFileSync(path, jpeg(400, 300));
  // What an earlier back-end left: this image's thumbnail, stale, in both places it used.
  cacheDir = join(dir, "cache");
  const thumbs = join(cacheDir, "thumbnail");
  mkdirSync(join(thumbs, "v2"), { recursive: true });
  writeFileSync(join(thumbs, cacheName(path)), "stale");
  writeFileSync(join(thumbs, "v2", cacheName(path)), "stale");
  writeFileSync(join(thumbs, "notes.txt"), "kept");
  // The last -cacheDir given wins over the one the helper passes.
  be = await startBackend({ args: ["-cacheDir", cacheDir] });
});
after(async () => {
  await be?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("start clears an earlier back-end's thumbnails and records the version", () => {
  const thumbs = join(cacheDir, "thumbnail");
  assert.ok(!existsSync(join(thumbs, cacheName(path))), "stale thumbnail gone");
  assert.ok(!existsSync(join(thumbs, "v2")), "v2 folder gone");
  assert.equal(readFileSync(join(thumbs, "notes.txt"), "utf8"), "kept");
  assert.equal(readFileSync(join(thumbs, ".version"), "utf8"), "4\n");
});

test("the served thumbnail is the file named by the path's cache name, and Remove deletes it", async () => {
  const client = makeClient(be.baseUrl);
  const [img] = await includeAll(client, [path]);
  const thumb = await getImage(be.baseUrl, img.id, "thumbnail");
  assert.equal(thumb.status, 200);
  const stored = join(cacheDir, "thumbnail", cacheName(path));
  assert.ok(readFileSync(stored).equals(thumb.body), "the stored file is what was served");

  await client.remove({ ids: [img.id] });
  assert.ok(!existsSync(stored), "Remove deleted the stored thumbnail");
});
