// The HTTP side of the listener: /info, the router's 404s and redirects, and the request switch's
// choice between the router and the gRPC-Web translator, over plain HTTP.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { startBackend } from "./lib/backend.js";
import { frame, rawCall } from "./lib/grpcweb.js";

let be;
before(async () => (be = await startBackend()));
after(async () => be?.stop());

// node:http rather than fetch: it sends any method (HEAD, OPTIONS) and keeps the raw answer.
function send(method, path, { headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const req = request(`${be.baseUrl}${path}`, { method, headers }, (res) => {
      const parts = [];
      res.on("data", (d) => parts.push(d));
      res.on("end", () => ok({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on("error", fail);
    req.end(body);
  });
}

test("GET /info answers exactly {\"ack\":true} whatever the request headers", async () => {
  for (const headers of [{}, { "accept-encoding": "gzip, br" }, { range: "bytes=0-3" }, { origin: "http://x" }]) {
    const r = await send("GET", "/info", { headers });
    assert.equal(r.status, 200);
    assert.equal(r.headers["content-type"], "application/json; charset=utf-8");
    assert.equal(r.body.toString("latin1"), '{"ack":true}');
    assert.equal(r.body.length, 12);
  }
});

test("unknown paths and methods are answered 404 page not found", async () => {
  const cases = [
    ["GET", "//"],
    ["HEAD", "/"],
    ["POST", "/"],
    ["GET", "/index.html"],
    ["GET", "/nope"],
    ["GET", "/INFO"],
    ["HEAD", "/info"],
    ["OPTIONS", "/info"],
    ["OPTIONS", "/Service/SubscribeTick"],
    ["PUT", "/info"],
    ["DELETE", "/info"],
    ["GET", "/Service/Compress"],
  ];
  for (const [method, path] of cases) {
    const r = await send(method, path);
    assert.equal(r.status, 404, `${method} ${path}`);
    if (method !== "HEAD") assert.equal(r.body.toString(), "404 page not found", `${method} ${path}`);
    assert.match(r.headers["content-type"] ?? "", /^text\/plain/, `${method} ${path}`);
  }
  const post = await send("POST", "/info", { headers: { "content-type": "application/json" }, body: "{}" });
  assert.equal(post.status, 404);
  assert.equal(post.body.toString(), "404 page not found");
});

test("only an exact, case-sensitive application/grpc-web prefix on a POST reaches the translator", async () => {
  const body = frame(0, new Uint8Array());
  for (const ct of ["Application/grpc-web", "application/GRPC-WEB", "application/grpc", "application/grpc+proto"]) {
    const r = await send("POST", "/Service/SubscribeTick", { headers: { "content-type": ct }, body });
    assert.equal(r.status, 404, ct);
    assert.equal(r.body.toString(), "404 page not found", ct);
    assert.equal(r.headers["access-control-allow-origin"], undefined, ct);
  }
  // A suffixed plain form passes the prefix test: the server, not the router, answers.
  const r = await rawCall(be.baseUrl, "/Service/Nope", body, { contentType: "application/grpc-web+proto" });
  assert.equal(r.res.status, 200);
  assert.equal(r.res.headers.get("access-control-allow-origin"), "*");
  assert.equal(r.res.headers.get("access-control-allow-headers"), "*");
  assert.equal(r.res.headers.get("vary"), "Origin");
  assert.equal(r.status.code, 12);
});

test("a trailing slash on a GET route redirects to the route", async () => {
  const r = await send("GET", "/info/?x=1");
  assert.equal(r.status, 301);
  assert.equal(r.headers.location, "/info?x=1");
  const followed = await fetch(`${be.baseUrl}/info/`);
  assert.equal(await followed.text(), '{"ack":true}');
});

test("every router request leaves one request-log line", async () => {
  await send("GET", "/logged-path-404");
  await new Promise((r) => setTimeout(r, 100));
  const lines = be.output().split("\n").filter((l) => l.includes("/logged-path-404"));
  assert.equal(lines.length, 1, be.output());
  assert.match(lines[0], /404/);
});
