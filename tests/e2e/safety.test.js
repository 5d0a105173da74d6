// What keeps users' files safe beyond one process: one back-end per cache directory (a second one
// on the same directory stops at once, naming it and the holder), and in-place compression of an
// image whose path is too long for a cache name made of its Base64 (backup, restore).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, runCore, startBackend, toolsDir } from "./lib/backend.js";
import { jpeg } from "./lib/bad_images.js";
import { makeClient } from "./lib/client.js";
import { compressAll } from "./lib/runs.js";

let be;
let client;
let work;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-safety-"));
});
after(async () => {
  await be?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a second back-end on the same cache directory exits with status 1 and a FATAL line", async () => {
  const port = await freePort();
  const r = await runCore(["-port", String(port), "-binDir", toolsDir, "-cacheDir", be.cacheDir]);
  assert.equal(r.code, 1, `exit ${r.code} ${r.signal}\n${r.stdout}\n${r.stderr}`);
  const fatal = r.stdout.split("\n").find((l) => l.includes("FATAL"));
  assert.ok(fatal, r.stdout);
  assert.ok(fatal.includes(`cache directory ${be.cacheDir} is in use by another back-end (pid ${be.proc.pid})`), fatal);
  // It never listened, and the first one goes on serving.
  await assert.rejects(fetch(`http://127.0.0.1:${port}/info`));
  assert.equal((await fetch(`${be.baseUrl}/info`)).status, 200);
});

test("in-place compression of a path longer than a Base64 cache name allows, then its restore", async () => {
  let dir = join(work, "long");
  while (dir.length < 230) dir = join(dir, "a-folder-with-a-rather-long-name-as-photo-libraries-make");
  mkdirSync(dir, { recursive: true });
  const path = join(dir, "IMG_20260101_120000_portrait_of_the_family.jpg");
  const original = jpeg(640, 480, 7);
  writeFileSync(path, original);
  assert.ok(Buffer.byteLength(path) > 200);

  const r = (await compressAll(client, [path])).byPath.get(path);
  assert.equal(r.status, "SUCCESS", r.error);
  const now = readFileSync(path);
  assert.ok(now.length < original.length && now.length === r.size);
  const backups = readdirSync(join(be.cacheDir, "backup"));
  assert.ok(backups.some((n) => readFileSync(join(be.cacheDir, "backup", n)).equals(original)), backups.join(", "));
  assert.ok(backups.every((n) => Buffer.byteLength(n) <= 255));

  await client.restore({ ids: [r.id] });
  assert.deepEqual(readFileSync(path), original);
  assert.ok(existsSync(path));
});
