// The process entry: its command line, its settings log, and a listener that cannot bind.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { runCore, startBackend, toolsDir } from "./lib/backend.js";

const usage = /^Usage of .*core:\n  -binDir string\n    \tdir for image processing executables\n  -cacheDir string\n    \tdir for image backup and thumbnails\n  -port int\n    \tserver port \(default 8080\)\n$/;

// The text of every log line, without colours and time.
const plain = (out) =>
  out
    .split("\n")
    .filter((l) => l.includes("\x1b[0m["))
    .map((l) => l.replace(/\x1b\[\d+m/g, "").replace(/\[\d{4,}\] /, "| "));

const started = [];
after(async () => Promise.all(started.map((b) => b.stop())));

test("a malformed command line exits 2 with the error and the usage on standard error, and nothing else", async () => {
  const cases = [
    [["-nope"], "flag provided but not defined: -nope"],
    [["-port", "eighty"], 'invalid value "eighty" for flag -port: parse error'],
    [["--port"], "flag needs an argument: -port"],
  ];
  for (const [args, line] of cases) {
    const r = await runCore(args);
    assert.equal(r.code, 2, args.join(" "));
    assert.equal(r.stdout, "");
    const [first, ...rest] = r.stderr.split("\n");
    assert.equal(first, line);
    assert.match(rest.join("\n"), usage);
  }
});

test("-h and -help print the usage and exit 0", async () => {
  for (const flag of ["-h", "-help", "--help"]) {
    const r = await runCore([flag]);
    assert.equal(r.code, 0, flag);
    assert.match(r.stderr, usage);
    assert.equal(r.stdout, "");
  }
});

test("the settings log, and zel_debug", async () => {
  for (const [value, debug] of [["", "false"], ["0", "true"]]) {
    const be = await startBackend({ env: { zel_debug: value } });
    started.push(be);
    await new Promise((r) => setTimeout(r, 200));
    const lines = plain(be.output()).filter((l) => l.startsWith("  INFO"));
    assert.deepEqual(
      lines.slice(0, 5).map((l) => l.trimEnd()),
      [
        `  INFO| Debug: ${debug}`,
        `  INFO| CacheDir: ${be.cacheDir}`,
        `  INFO| BinDir: ${toolsDir}`,
        "  INFO| Server Starting...",
        `  INFO| port=${be.port}`,
      ],
    );
  }
});

test("a port already taken: a FATAL line with the listener's error, and exit 1", async () => {
  const first = await startBackend();
  started.push(first);
  const r = await runCore(["-port", String(first.port)]);
  assert.equal(r.code, 1);
  const fatal = plain(r.stdout).filter((l) => l.startsWith(" FATAL"));
  assert.equal(fatal.length, 1, r.stdout);
  assert.match(fatal[0], /address already in use/);
  // The first one is untouched.
  assert.equal((await fetch(`${first.baseUrl}/info`)).status, 200);
});

test("a port out of range: FATAL and exit 1", async () => {
  for (const port of ["70000", "-1"]) {
    const r = await runCore(["-port", port]);
    assert.equal(r.code, 1, port);
    assert.match(r.stdout, new RegExp(`FATAL.*${port}`));
    assert.match(r.stdout, new RegExp(`port=${port}`));
  }
});

test("port 0 takes any free port and logs port=0", async () => {
  const r = await runCore(["-port", "0"], { timeoutMs: 1500 });
  // It serves until killed: no FATAL line.
  assert.equal(r.signal, "SIGKILL");
  assert.doesNotMatch(r.stdout, /FATAL/);
  assert.match(r.stdout, /port=0/);
});
