// Statuses that the gRPC server produces by itself reach the client unchanged through the
// translator, and none of them harms the process.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startBackend } from "./lib/backend.js";
import { frame, rawCall } from "./lib/grpcweb.js";

let be;
before(async () => (be = await startBackend()));
after(async () => be?.stop());

const empty = frame(0, new Uint8Array());

test("a method the service does not have: UNIMPLEMENTED", async () => {
  for (const path of ["/Service/Nope", "/Other/Compress", "/info"]) {
    for (const text of [false, true]) {
      const r = await rawCall(be.baseUrl, path, empty, { text });
      assert.equal(r.res.status, 200);
      assert.equal(r.messages.length, 0);
      assert.equal(r.status?.code, 12, `${path} text=${text}`);
    }
  }
});

test("a garbage request body: INTERNAL", async () => {
  const bodies = [
    Buffer.from("this is not a gRPC-Web body"), // no framing at all
    frame(0, Buffer.from([0xff, 0xff, 0xff, 0xff])), // framed, but not an EmptyRequest
  ];
  for (const body of bodies) {
    const r = await rawCall(be.baseUrl, "/Service/SubscribeTick", body, { ms: 3000 });
    assert.equal(r.status?.code, 13, body.toString("hex"));
  }
  const text = await rawCall(be.baseUrl, "/Service/SubscribeTick", "%%%not base64%%%", { text: true });
  assert.equal(text.status?.code, 13);
});

test("a message of 4 MiB + 1 byte: RESOURCE_EXHAUSTED, in both forms", async () => {
  const big = frame(0, new Uint8Array(4 * 1024 * 1024 + 1));
  for (const text of [false, true]) {
    const r = await rawCall(be.baseUrl, "/Service/CompressProgress", big, { text });
    assert.equal(r.status?.code, 8, `text=${text}: ${r.status?.message}`);
  }
});

test("the process has survived all of the above", async () => {
  assert.ok(be.alive());
  const r = await fetch(`${be.baseUrl}/info`);
  assert.equal(await r.text(), '{"ack":true}');
});
