// The Images method end to end: what a client that comes later (a reloaded page) learns of the
// images that other clients included, compressed, restored and removed, checked against the files.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { include, makeImageTree, subscribeProgress, SUCCESS } from "./lib/task_images.js";
import { frame, rawCall } from "./lib/grpcweb.js";

let be;
let client;
let work;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  work = mkdtempSync(join(tmpdir(), "quorv-e2e-list-"));
});
after(async () => {
  await be?.stop();
  rmSync(work, { recursive: true, force: true });
});

test("Images on a new back-end is empty, in both payload forms", async () => {
  const res = await client.images({});
  assert.deepEqual([res.images.length, res.waiting.length, res.busy.length], [0, 0, 0]);
  // An empty answer is an empty message: one frame of no bytes, then status 0.
  for (const text of [false, true]) {
    const r = await rawCall(be.baseUrl, "/Service/Images", frame(0, new Uint8Array()), { text });
    assert.equal(r.status?.code, 0);
    assert.deepEqual(
      r.messages.map((m) => m.length),
      [0],
    );
  }
});

test("Images lists what Include added, with compressed sizes after Compress, and forgets Restore and Remove", async () => {
  const tree = makeImageTree(join(work, "tree"));
  const added = (await include(client, [tree.root])).final.images;
  const ids = added.map((i) => i.id);

  let res = await client.images({});
  assert.deepEqual(
    res.images.map((i) => [i.id, i.path, i.originalSize, i.compressedSize]),
    added.map((i) => [i.id, i.path, BigInt(statSync(i.path).size), 0n]),
  );

  // Queued together, the images wait in the order given; whatever has not ended yet is listed as
  // waiting or busy, never both, and only ids that were queued.
  const progress = await subscribeProgress(client, ids[4]);
  const order = [ids[3], ids[0], ids[1]];
  await client.compress({ ids: order });
  res = await client.images({});
  for (const id of res.waiting) assert.ok(order.includes(id), `waiting ${id}`);
  assert.deepEqual(
    res.waiting,
    order.filter((id) => res.waiting.includes(id)),
  );
  for (const id of res.busy) assert.ok(!res.waiting.includes(id) && [...order, ids[4]].includes(id), `busy ${id}`);
  await progress.waitEnded(order);

  res = await client.images({});
  assert.deepEqual([...res.waiting], []);
  for (const id of order) {
    const info = res.images.find((i) => i.id === id);
    const ev = progress.of(id).at(-1);
    if (ev.status === SUCCESS) {
      assert.equal(info.compressedSize, ev.compressedSize);
      assert.equal(info.compressedSize, BigInt(statSync(info.path).size), "compressed in place");
    } else {
      assert.equal(info.compressedSize, 0n, `${info.path}: ${ev.error}`);
    }
  }
  assert.ok(order.some((id) => progress.of(id).at(-1).status === SUCCESS));
  await progress.close();

  await client.restore({ ids: order });
  res = await client.images({});
  for (const id of order) assert.equal(res.images.find((i) => i.id === id).compressedSize, 0n);

  await client.remove({ ids: [ids[0], ids[2]] });
  res = await client.images({});
  assert.deepEqual(
    res.images.map((i) => i.id),
    [ids[1], ids[3], ids[4]],
  );
});
