// Failures and lost events end to end: CompressSync's error statuses, a tool whose error text is
// not UTF-8 (a second back-end with a fake tool), and compressions that run with nobody subscribed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { create, toBinary } from "@bufbuild/protobuf";
import { startBackend } from "./lib/backend.js";
import { Code, CompressSyncRequestSchema, ConnectError, makeClient } from "./lib/client.js";
import { frame, parseFrames } from "./lib/grpcweb.js";
import { FAILED, START, getImage, include, subscribeProgress } from "./lib/task_images.js";

let be;
let fake;
let client;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-failures-"));
  mkdirSync(join(work, "in"));
  execFileSync("convert", ["-seed", "5", "-size", "160x120", "plasma:fractal", "-quality", "95", join(work, "in/a.jpg")]);
  execFileSync("convert", ["-size", "32x32", "xc:orange", join(work, "in/b.png")]);
  execFileSync("convert", ["-size", "16x16", "xc:navy", join(work, "pic.bmp")]);
  be = await startBackend();
  client = makeClient(be.baseUrl);

  // A binaries directory whose JPEG encoder fails with the byte 0xFF in its error output.
  const bin = join(work, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "cjpeg-mod"), "#!/bin/sh\nprintf 'bad \\377 byte' >&2\nexit 1\n");
  chmodSync(join(bin, "cjpeg-mod"), 0o755);
  fake = await startBackend({ args: ["-binDir", bin] });
});
after(async () => {
  await be?.stop();
  await fake?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function syncError(c, req) {
  try {
    await c.compressSync(req);
  } catch (e) {
    assert.ok(e instanceof ConnectError, String(e));
    return e;
  }
  assert.fail("CompressSync succeeded");
}

test("CompressSync: a result with size, path and detected type; failures as status UNKNOWN", async () => {
  const out = join(work, "sync-out");
  mkdirSync(out);
  const src = join(work, "in/a.jpg");
  const before = readFileSync(src);
  const r = await client.compressSync({ path: src, options: { outputDir: out } });
  assert.equal(r.status, 0); // SUCCESS of the one-file result
  assert.equal(r.type, "jpg");
  assert.equal(r.compressedPath, join(out, "a.jpg"));
  assert.equal(r.compressedSize, BigInt(statSync(r.compressedPath).size));
  assert.ok(r.compressedSize < BigInt(before.length));
  assert.equal(r.error, "");
  assert.ok(readFileSync(src).equals(before), "the input is left as it was");

  const cases = [
    [join(work, "pic.bmp"), "FORMAT_NOT_SUPPORTED"],
    [join(work, "in/none.jpg"), `open ${join(work, "in/none.jpg")}: no such file or directory`],
  ];
  for (const [path, message] of cases) {
    const e = await syncError(client, { path, options: { outputDir: out } });
    assert.equal(e.code, Code.Unknown, path);
    assert.equal(e.rawMessage, message);
  }
  assert.ok(!existsSync(join(out, "pic.bmp")));
});

test("a failure text with the byte 0xFF: '?' in the FAILED event, the byte itself in CompressSync's status", async () => {
  const fc = makeClient(fake.baseUrl);
  const dir = join(work, "fake-in");
  cpSync(join(work, "in"), dir, { recursive: true });
  const { final } = await include(fc, [dir]);
  const [jpg, png] = final.images.map((i) => i.id);
  const progress = await subscribeProgress(fc, png);
  await fc.compress({ ids: [jpg] });
  await progress.waitEnded([jpg]);
  const evs = progress.of(jpg);
  await progress.close();
  assert.deepEqual(
    evs.map((e) => [e.status, e.error]),
    [
      [START, ""],
      [FAILED, "exit status 1|bad ? byte"],
    ],
  );
  assert.ok(readFileSync(join(dir, "a.jpg")).equals(readFileSync(join(work, "in/a.jpg"))), "the original is back");
  assert.ok(fake.alive());

  // The status message carries any bytes: percent-encoded in the trailer, 0xFF as %FF.
  const req = create(CompressSyncRequestSchema, { path: join(dir, "a.jpg"), options: { outputDir: work } });
  const body = frame(0, toBinary(CompressSyncRequestSchema, req));
  const res = await fetch(`${fake.baseUrl}/Service/CompressSync`, {
    method: "POST",
    headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" },
    body,
  });
  const frames = parseFrames(Buffer.from(await res.arrayBuffer()));
  assert.equal(frames.length, 1, "no response message, only the trailer");
  const trailer = Buffer.from(frames[0].payload).toString("latin1");
  assert.match(trailer, /grpc-status: ?2\r\n/);
  assert.match(trailer, /grpc-message: ?exit status 1\|bad %FF byte\r\n/);
});

test("with nobody subscribed compressions still run, and their events are not kept for later", async () => {
  const dir = join(work, "unwatched");
  cpSync(join(work, "in"), dir, { recursive: true });
  const { final } = await include(client, [dir]);
  const [jpg, png] = final.images.map((i) => i.id);
  await client.compress({ ids: [jpg] });
  const deadline = Date.now() + 60000;
  while ((await getImage(be.baseUrl, jpg, "compressed")).status !== 200) {
    assert.ok(Date.now() < deadline, "the compression did not finish");
    await new Promise((r) => setTimeout(r, 50));
  }
  const progress = await subscribeProgress(client, png);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(progress.of(jpg), []);
  await progress.close();
  await client.restore({ ids: [jpg] });
  assert.ok(readFileSync(join(dir, "a.jpg")).equals(readFileSync(join(work, "in/a.jpg"))));
});
