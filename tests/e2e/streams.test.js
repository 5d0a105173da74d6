// The subscription streams through a gRPC-Web client: the once-a-second tick, several at once, the
// text form, and the compression-progress subscription that stays open until its client leaves.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fromBinary } from "@bufbuild/protobuf";
import { startBackend } from "./lib/backend.js";
import { collect, makeClient, TickSchema } from "./lib/client.js";
import { frame, rawCall } from "./lib/grpcweb.js";

let be;
let client;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
});
after(async () => be?.stop());

test("SubscribeTick delivers one tick a second, each as it happens, until the client leaves", async () => {
  // Read by what the ticks say and the order they come in, not by racing the clock: a loaded
  // machine may deliver a tick late, never early.
  const before = Math.floor(Date.now() / 1000);
  const r = await collect((signal) => client.subscribeTick({}, { signal }), { max: 3, ms: 60000 });
  const afterwards = Math.ceil(Date.now() / 1000);
  assert.equal(r.error, null);
  assert.equal(r.messages.length, 3, `arrival times ${r.times}`);
  const stamps = r.messages.map((m) => m.timestamp);
  for (const [i, stamp] of stamps.entries()) {
    assert.ok(stamp >= BigInt(before) && stamp <= BigInt(afterwards), `timestamp ${stamp}`);
    if (i > 0) assert.ok(stamp > stamps[i - 1], `timestamps ${stamps}`);
  }
  // Each arrives on its own, no sooner than its second: not all at once at the end.
  for (const [i, at] of r.times.entries()) assert.ok(at >= 950 * (i + 1), `tick ${i} at ${at} ms`);
});

test("several SubscribeTick streams run side by side, each on its own cycle", async () => {
  // Thirty at once (each on its own connection), one started half a second later, one that leaves
  // after its second tick. Each reads its ticks as they come, however long a loaded machine takes
  // to deliver them, and each counts from its own start: its k-th tick never comes sooner than k
  // seconds after it (a shared cycle would give the late one its first tick after half a second).
  const upTo = (n) => collect((signal) => client.subscribeTick({}, { signal }), { max: n, ms: 60000 });
  const streams = [
    ...Array.from({ length: 30 }, (_, i) => ({ name: `together ${i}`, want: 3, run: upTo(3) })),
    { name: "late", want: 3, run: new Promise((r) => setTimeout(r, 500)).then(() => upTo(3)) },
    { name: "short", want: 2, run: upTo(2) },
  ];
  for (const { name, want, run } of streams) {
    const r = await run;
    assert.equal(r.error, null, name);
    assert.equal(r.messages.length, want, `${name}: arrival times ${r.times}`);
    for (const [k, at] of r.times.entries()) assert.ok(at >= 950 * (k + 1), `${name}: tick ${k} at ${at} ms`);
  }
  // The info route is not starved meanwhile.
  assert.equal((await fetch(`${be.baseUrl}/info`)).status, 200);
});

test("SubscribeTick in the text form: each frame its own base64 run, flushed as it is sent", async () => {
  const t0 = Date.now();
  const r = await rawCall(be.baseUrl, "/Service/SubscribeTick", frame(0, new Uint8Array()), { text: true, ms: 2500 });
  assert.equal(r.res.headers.get("content-type"), "application/grpc-web-text+proto");
  assert.equal(r.messages.length, 2);
  assert.equal(r.status, null, "no trailer while the stream runs");
  for (const c of r.chunks) {
    // One padded run per chunk, which decodes to exactly one frame.
    assert.match(c.bytes.toString("latin1"), /^[A-Za-z0-9+/]+={0,2}$/);
    assert.equal(Buffer.from(c.bytes.toString("latin1"), "base64").length, 5 + r.messages[0].length);
  }
  assert.ok(r.chunks[0].at - t0 < 1600, `first chunk after ${r.chunks[0].at - t0} ms`);
  const tick = fromBinary(TickSchema, r.messages[0]);
  assert.ok(Math.abs(Number(tick.timestamp) - Date.now() / 1000) < 5);
});

test("a text-form request made of several padded base64 runs is decoded whole", async () => {
  // The one request frame split in two, each part encoded as its own padded run.
  const f = Buffer.from(frame(0, new Uint8Array()));
  const body = f.subarray(0, 4).toString("base64") + f.subarray(4).toString("base64");
  assert.equal(body, "AAAAAA==AA==");
  const r = await rawCall(be.baseUrl, "/Service/SubscribeTick", body, { text: true, ms: 1500 });
  assert.equal(r.messages.length, 1);
  assert.equal(r.status, null);
});

test("CompressProgress holds its stream open, silent, until the client leaves", async () => {
  const r = await collect((signal) => client.compressProgress({}, { signal }), { ms: 1500 });
  assert.equal(r.error, null, "the stream did not end on its own");
  assert.equal(r.messages.length, 0);
  // Leaving and coming back works, and a new subscriber is served.
  const again = await collect((signal) => client.compressProgress({}, { signal }), { ms: 300 });
  assert.equal(again.error, null);
  assert.equal((await fetch(`${be.baseUrl}/info`)).status, 200);
  assert.ok(be.alive());
});
