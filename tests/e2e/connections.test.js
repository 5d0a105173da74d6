// What the back-end does with connections that misbehave or sit still: a huge request body is
// refused before it is read (the process does not grow by it), an idle keep-alive connection is
// closed within the time its Keep-Alive header names, and a client that half-closes its sending
// side after its request still gets its stream to the end. Raw sockets, so that each byte and each
// close is exactly the test's.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { connect } from "node:net";
import { startBackend } from "./lib/backend.js";
import { frame, parseFrames, parseTrailer } from "./lib/grpcweb.js";
import { create, toBinary } from "@bufbuild/protobuf";
import { IncludeRequestSchema } from "./lib/client.js";

let be;
before(async () => (be = await startBackend()));
after(async () => be?.stop());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${be.proc.pid}/status`, "latin1"))[1]) / 1024;

// A raw connection that keeps what arrives and notes the server's end.
function open({ halfOpen = false } = {}) {
  const sock = connect({ port: be.port, host: "127.0.0.1", allowHalfOpen: halfOpen });
  const c = { sock, data: Buffer.alloc(0), ended: false, waiters: [] };
  const poke = () => c.waiters.forEach((w) => w());
  sock.on("data", (d) => {
    c.data = Buffer.concat([c.data, d]);
    poke();
  });
  sock.on("end", () => {
    c.ended = true;
    poke();
  });
  sock.on("close", () => {
    c.ended = true;
    poke();
  });
  sock.on("error", () => {});
  // Resolves once `cond(c)` holds, or with false after `ms`.
  c.until = (cond, ms) =>
    new Promise((ok) => {
      if (cond(c)) return ok(true);
      const timer = setTimeout(() => done(false), ms);
      const w = () => cond(c) && done(true);
      const done = (v) => {
        clearTimeout(timer);
        c.waiters = c.waiters.filter((x) => x !== w);
        ok(v);
      };
      c.waiters.push(w);
    });
  return c;
}

function grpcWebPost(path, body) {
  const head = `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nContent-Length: ${body.length}\r\n\r\n`;
  return Buffer.concat([Buffer.from(head, "latin1"), Buffer.from(body)]);
}

// The frames of the complete chunks of a chunked answer; throws when the body is not well-formed.
function chunkFrames(data) {
  const text = data.toString("latin1");
  let at = text.indexOf("\r\n\r\n");
  if (at < 0) return [];
  at += 4;
  const parts = [];
  for (;;) {
    const eol = text.indexOf("\r\n", at);
    if (eol < 0) break;
    const len = parseInt(text.slice(at, eol), 16);
    assert.ok(Number.isInteger(len), `chunk size line ${JSON.stringify(text.slice(at, eol))}`);
    if (text.length < eol + 2 + len + 2) break;
    assert.equal(text.slice(eol + 2 + len, eol + 4 + len), "\r\n");
    parts.push(data.subarray(eol + 2, eol + 2 + len));
    at = eol + 4 + len;
    if (len === 0) break;
  }
  return parseFrames(Buffer.concat(parts));
}

test("a 768 MiB POST gets 413 at once and the process does not grow by it", async () => {
  const before = rssMiB();
  const c = open();
  const huge = 768 * 1024 * 1024;
  c.sock.write(`POST /Service/Images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nContent-Length: ${huge}\r\n\r\n`);
  // The answer should come on the headers alone. Without one, body bytes as fast as the server
  // takes them, until it answers or 256 MiB have gone. (A client still writing when the server
  // closes may have its socket torn down by the reset before it reads the answer: so it waits first.)
  await c.until((x) => x.data.length > 0 || x.ended, 3000);
  const mib = Buffer.alloc(1024 * 1024, 7);
  for (let sent = 0; sent < 256 && c.data.length === 0 && !c.ended; sent++) {
    if (!c.sock.write(mib)) await Promise.race([new Promise((r) => c.sock.once("drain", r)), c.until((x) => x.data.length > 0 || x.ended, 10000)]);
  }
  assert.ok(await c.until((x) => x.data.includes("\r\n\r\n"), 10000), "no answer");
  const head = c.data.toString("latin1");
  assert.match(head, /^HTTP\/1\.1 413 /);
  assert.match(head, /\r\nConnection: close\r\n/);
  assert.ok(await c.until((x) => x.ended, 5000), "the connection stays open");
  c.sock.destroy();
  assert.ok(rssMiB() - before < 64, `resident memory ${before.toFixed(0)} -> ${rssMiB().toFixed(0)} MiB`);
});

test("an idle connection is closed within the advertised keep-alive time; the header names real limits", async () => {
  const asked = open();
  const silent = open();
  asked.sock.write("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  assert.ok(await asked.until((x) => x.data.includes('{"ack":true}'), 5000));
  const keepAlive = /\r\nKeep-Alive: timeout=(\d+), max=(\d+)\r\n/.exec(asked.data.toString("latin1"));
  assert.ok(keepAlive, asked.data.toString("latin1"));
  const [timeout, max] = [Number(keepAlive[1]), Number(keepAlive[2])];
  assert.ok(timeout >= 1 && timeout <= 600, `timeout=${timeout}`);
  assert.ok(max >= 1 && max <= 1e6, `max=${max}`);
  for (const c of [asked, silent]) assert.ok(await c.until((x) => x.ended, (timeout + 5) * 1000), "idle connection left open");
});

test("a client that half-closes after its request gets its stream and its trailer", async () => {
  // A stream that ends by itself: its messages and the trailer.
  const inc = open({ halfOpen: true });
  inc.sock.write(grpcWebPost("/Service/Include", frame(0, toBinary(IncludeRequestSchema, create(IncludeRequestSchema, { paths: ["/no/such/folder"] })))));
  inc.sock.end();
  assert.ok(await inc.until((x) => x.data.includes("\r\n0\r\n\r\n"), 5000), `no end of stream: ${inc.data.toString("latin1")}`);
  const frames = chunkFrames(inc.data);
  assert.equal(frames.at(-1).flags, 0x80);
  assert.equal(parseTrailer(frames.at(-1).payload).code, 0);

  // A stream that runs until the client leaves: ticks keep coming past the half-close, every byte
  // of them in place; then the client closes and the back-end lets go of the stream.
  const tick = open({ halfOpen: true });
  tick.sock.write(grpcWebPost("/Service/SubscribeTick", frame(0, new Uint8Array())));
  tick.sock.end();
  assert.ok(await tick.until((x) => chunkFrames(x.data).length >= 3, 8000), `ticks stopped: ${tick.data.toString("latin1")}`);
  for (const f of chunkFrames(tick.data)) assert.equal(f.flags, 0);
  assert.ok(!tick.ended);
  tick.sock.destroy();
});
