// DNS rebinding: a page on another site can have its own name resolve to 127.0.0.1 and drive this
// service through the browser, which then names that site in the Host header. Every request whose
// Host is not a loopback address or "localhost" (with or without a port) is answered 403, whatever
// its method, path or content type; the names the desktop front-end uses still work. Raw HTTP, so
// that the Host header is exactly what the test says (or missing).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { startBackend } from "./lib/backend.js";
import { frame } from "./lib/grpcweb.js";

let be;
before(async () => (be = await startBackend()));
after(async () => be?.stop());

// Sends `requests` (raw texts) on one connection, each once the answer to the one before it has
// come, and resolves with the answers that came before the connection closed or `ms` passed.
function exchange(requests, ms = 5000) {
  return new Promise((ok, fail) => {
    const sock = connect(be.port, "127.0.0.1");
    let data = Buffer.alloc(0);
    let sent = 0;
    const finish = () => {
      clearTimeout(timer);
      sock.destroy();
      ok(split(data));
    };
    const timer = setTimeout(finish, ms);
    const next = () => sock.write(Buffer.from(requests[sent++], "latin1"));
    sock.on("connect", next);
    sock.on("data", (d) => {
      data = Buffer.concat([data, d]);
      const n = split(data).length;
      if (n >= requests.length) finish();
      else if (n === sent) next();
    });
    sock.on("end", finish);
    sock.on("error", fail);
  });
}

// Whole answers with a Content-Length body (refusals, /info, 404s).
function split(buf) {
  const answers = [];
  let text = buf.toString("latin1");
  for (;;) {
    const end = text.indexOf("\r\n\r\n");
    if (end < 0) break;
    const head = text.slice(0, end);
    const len = Number(/content-length: *(\d+)/i.exec(head)?.[1] ?? 0);
    if (text.length < end + 4 + len) break;
    answers.push({ status: Number(head.split(" ")[1]), head, body: text.slice(end + 4, end + 4 + len) });
    text = text.slice(end + 4 + len);
  }
  return answers;
}

const get = (path, host) => `GET ${path} HTTP/1.1\r\n${host === null ? "" : `Host: ${host}\r\n`}\r\n`;

test("loopback names with and without a port are served", async () => {
  for (const host of ["127.0.0.1", `127.0.0.1:${be.port}`, `localhost:${be.port}`, "LOCALHOST", `[::1]:${be.port}`, "127.8.9.10"]) {
    const [a] = await exchange([get("/info", host)]);
    assert.equal(a?.status, 200, host);
    assert.equal(a.body, '{"ack":true}', host);
  }
});

test("any other Host, or none, is refused with 403 on every kind of request", async () => {
  const hosts = [
    `evil.example:${be.port}`,
    "evil.example",
    `127.0.0.1.evil.example:${be.port}`,
    `localhost.evil.example`,
    `0.0.0.0:${be.port}`,
    `192.168.1.5:${be.port}`,
    "",
    null,
  ];
  const msg = Buffer.from(frame(0, new Uint8Array()));
  for (const host of hosts) {
    const h = host === null ? "" : `Host: ${host}\r\n`;
    const requests = [
      get("/info", host),
      get("/image/1/original", host),
      get("/nope", host),
      `OPTIONS /Service/Compress HTTP/1.1\r\n${h}\r\n`,
      `POST /Service/Restore HTTP/1.1\r\n${h}Content-Type: application/grpc-web+proto\r\nContent-Length: ${msg.length}\r\n\r\n${msg.toString("latin1")}`,
      `POST /Service/Remove HTTP/1.1\r\n${h}Content-Type: application/grpc-web-text\r\nContent-Length: 8\r\n\r\nAAAAAAA=`,
    ];
    for (const r of requests) {
      const [a] = await exchange([r]);
      assert.equal(a?.status, 403, `${JSON.stringify(host)}: ${r.split("\r\n")[0]}`);
      assert.equal(a.body, "403 Forbidden");
      assert.doesNotMatch(a.head, /access-control-allow-origin|grpc-status/i);
    }
  }
  assert.match(be.output(), /request refused: Host is not loopback/);
});

test("a refused request with a body leaves the connection in step for the next one", async () => {
  const body = "x".repeat(3000);
  const answers = await exchange([
    `POST /Service/Compress HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/grpc-web\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
    get("/info", "localhost"),
  ]);
  assert.deepEqual(
    answers.map((a) => a.status),
    [403, 200],
  );
  assert.ok(be.alive());
});
