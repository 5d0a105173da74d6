// The command-line front-end (clients/cli/quorv-cli.mjs) run as a user runs it, on folders of generated
// images with the real tools: its exit status, its per-image lines and its summary checked against
// the files on disk; with its own back-end and with one it connects to.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startBackend, toolsDir } from "./lib/backend.js";

const cli = fileURLToPath(new URL("../../clients/cli/quorv-cli.mjs", import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), "quorv-e2e-cli-"));
const cacheDir = join(scratch, "cache");
after(() => rmSync(scratch, { recursive: true, force: true }));

// Runs the CLI to its end. `onStdout` sees the output as it arrives and may act on the process.
// `group` runs it as the leader of a process group of its own, as a shell runs a command.
function runCli(args, { onStdout, group = false, timeoutMs = 180000 } = {}) {
  return new Promise((ok) => {
    const p = spawn(process.execPath, [cli, ...args], { stdio: ["ignore", "pipe", "pipe"], detached: group });
    let stdout = "";
    let stderr = "";
    p.stdout.on("data", (d) => {
      stdout += d;
      onStdout?.(stdout, p);
    });
    p.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => p.kill("SIGKILL"), timeoutMs);
    p.on("exit", (code, signal) => {
      clearTimeout(timer);
      ok({ code, signal, stdout, stderr, all: `${stdout}\n--- stderr ---\n${stderr}` });
    });
  });
}

const ownBackend = ["--bin-dir", toolsDir, "--cache-dir", cacheDir];

let folders = 0;
// A folder with a JPEG, and a PNG and a GIF one level down, all compressible; plus a text file that
// discovery passes over. Returns the folder and the image paths in path order.
function imageFolder(extra = {}) {
  const dir = join(scratch, `images-${++folders}`);
  mkdirSync(join(dir, "sub"), { recursive: true });
  const images = [join(dir, "photo.jpg"), join(dir, "sub", "plasma.png"), join(dir, "sub", "small.gif")];
  execFileSync("convert", ["-seed", "1", "-size", "320x240", "plasma:fractal", "-quality", "95", images[0]]);
  execFileSync("convert", ["-seed", "2", "-size", "200x150", "plasma:fractal", images[1]]);
  execFileSync("convert", ["-seed", "3", "-size", "120x90", "plasma:fractal", images[2]]);
  writeFileSync(join(dir, "notes.txt"), "not an image\n");
  for (const [name, content] of Object.entries(extra)) {
    writeFileSync(join(dir, name), content);
    images.push(join(dir, name));
  }
  images.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return { dir, images };
}

const size = (p) => statSync(p).size;
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function summaryOf(stdout) {
  const m = /^Summary: (\d+) files?, (\d+) compressed, (\d+) failed(?:, (\d+) not compressed \(interrupted\))?$/m.exec(stdout);
  assert.ok(m, `no summary in:\n${stdout}`);
  const bytes = (label) => Number(new RegExp(`^  ${label} +(\\d+) bytes`, "m").exec(stdout)?.[1]);
  return {
    files: Number(m[1]),
    compressed: Number(m[2]),
    failed: Number(m[3]),
    interrupted: Number(m[4] ?? 0),
    before: bytes("before"),
    after: bytes("after"),
    saving: bytes("saving"),
    savingPercent: /^  saving .*\(([\d.]+)%\)$/m.exec(stdout)?.[1],
  };
}

test("a bad command line exits 2 with the reason and the usage; --help prints the usage and exits 0", async () => {
  const cases = [
    [[], "no PATH given"],
    [["--nope", "a"], "unknown option --nope"],
    [["--webp", "gif", "a"], "--webp takes lossy or lossless"],
    [["--target-size", "0", "a"], "--target-size 0"],
    [["--target-size", "12x", "a"], "--target-size needs bytes"],
    [["--target-size", "100%", "a"], "between 0% and 100%"],
    [["--width", "100", "a"], "--width and --height go together"],
    [["--width", "100", "--height", "80", "a"], "only act with --target-size"],
    [["--connect", "127.0.0.1:1", "--port", "2", "a"], "exclude each other"],
    [["--connect", "127.0.0.1:1", "--cache-dir", "/tmp", "a"], "not with --connect"],
    [["--webp", "lossy", "--target-size", "10K", "a"], "cannot be combined"],
    [["--out"], "--out needs a value"],
    [["--target-score", "0", "a"], "--target-score takes a number above 0"],
    [["--target-score", "100.5", "a"], "--target-score takes a number above 0"],
    [["--target-score", "80", "--target-size", "10K", "a"], "--target-score and --target-size cannot be combined"],
  ];
  for (const [args, reason] of cases) {
    const r = await runCli(args);
    assert.equal(r.code, 2, `${args.join(" ")}: ${r.all}`);
    assert.ok(r.stderr.startsWith("quorv-cli: ") && r.stderr.split("\n")[0].includes(reason), `${args.join(" ")}: ${r.stderr}`);
    assert.match(r.stderr, /^Usage: quorv-cli /m);
    assert.equal(r.stdout, "");
  }
  const missing = join(scratch, "no-such-folder");
  const r = await runCli([missing]);
  assert.equal(r.code, 2);
  assert.equal(r.stderr, `quorv-cli: no such file or directory: ${missing}\n`);

  const help = await runCli(["--help"]);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^Usage: quorv-cli \[options\] PATH\.\.\./);
  assert.equal(help.stderr, "");
});

// Each option set on a fresh folder; the summary and each image's line must agree with the files
// the run left on disk.
const optionSets = [
  { name: "in place", args: () => [], output: (p) => p },
  { name: "into an output folder", args: (out) => ["--out", out], output: (p, out) => join(out, basename(p)) },
  {
    name: "WebP lossy into an output folder",
    args: (out) => ["--out", out, "--webp", "lossy"],
    output: (p, out) => join(out, `${basename(p)}.webp`),
    check: (bytes) => assert.equal(bytes.subarray(8, 12).toString("latin1"), "WEBP"),
  },
  {
    name: "target size of 40% of each image",
    args: (out) => ["--out", out, "--target-size", "40%"],
    output: (p, out) => join(out, basename(p)),
    check: (bytes, original) => assert.ok(bytes.length <= 0.4 * original, `${bytes.length} of ${original}`),
  },
];

for (const set of optionSets) {
  test(`own back-end, ${set.name}: exit 0, one line per image, summary matching the files`, async () => {
    const { dir, images } = imageFolder();
    const out = join(scratch, `out-${folders}`);
    const before = images.map(size);
    const r = await runCli([...ownBackend, ...set.args(out), dir]);
    assert.equal(r.code, 0, r.all);
    assert.doesNotMatch(r.stdout, /[\r\x1b]/, "no terminal control when not on a terminal");
    assert.match(r.stdout, /^included 3 new images$/m);

    const after = images.map((p) => size(set.output(p, out)));
    images.forEach((p, i) => {
      const line = new RegExp(`^\\[\\d/3\\] ok +${escape(p)}  ${before[i]} → ${after[i]} bytes  saved [\\d.]+%$`, "m");
      assert.match(r.stdout, line);
      set.check?.(readFileSync(set.output(p, out)), before[i]);
    });
    const s = summaryOf(r.stdout);
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    assert.deepEqual(
      { ...s, savingPercent: undefined },
      {
        files: 3,
        compressed: 3,
        failed: 0,
        interrupted: 0,
        before: sum(before),
        after: sum(after),
        saving: sum(before) - sum(after),
        savingPercent: undefined,
      },
    );
    assert.equal(s.savingPercent, ((100 * (sum(before) - sum(after))) / sum(before)).toFixed(1));
  });
}

test("a running back-end: a non-image named x.jpg fails, the run exits 1 with the failure text, the back-end stays", async (t) => {
  const be = await startBackend();
  t.after(() => be.stop());
  const { dir, images } = imageFolder({ "x.jpg": "this is not a JPEG\n" });
  const bad = join(dir, "x.jpg");
  const r = await runCli(["--connect", `127.0.0.1:${be.port}`, dir]);
  assert.equal(r.code, 1, r.all);

  // The text shown is the one the back-end failed with, as its log has it.
  const logged = be
    .output()
    .replace(/\x1b\[\d+m/g, "")
    .split("\n")
    .find((l) => l.includes("compress !!!") && l.includes(bad));
  assert.ok(logged, be.output());
  const failure = new RegExp(`^\\[\\d/4\\] FAILED  ${escape(bad)}: (.+)$`, "m").exec(r.stdout);
  assert.ok(failure, r.all);
  const text = failure[1];
  assert.ok(logged.includes(`${bad} ${text}`), `shown ${JSON.stringify(text)}, logged ${JSON.stringify(logged)}`);
  assert.match(r.stdout, new RegExp(`^Failures:\\n  ${escape(bad)}: ${escape(text)}$`, "m"));

  const s = summaryOf(r.stdout);
  const good = images.filter((p) => p !== bad);
  assert.equal(s.files, 4);
  assert.equal(s.compressed, 3);
  assert.equal(s.failed, 1);
  // Compressed in place: the sizes after are those on disk now; the failed file is not counted.
  assert.equal(s.after, good.map(size).reduce((x, y) => x + y, 0));
  assert.equal(size(bad), "this is not a JPEG\n".length);
  assert.ok(be.alive(), "a back-end the CLI connected to is left running");

  // The same paths again: nothing new to include and nothing compressed (an empty id list would
  // ask the back-end for every image it has), nothing failed.
  const runs = () => be.output().split("\n").filter((l) => l.includes("[task] compress ...")).length;
  const ran = runs();
  const again = await runCli(["--connect", `127.0.0.1:${be.port}`, dir]);
  assert.equal(again.code, 0, again.all);
  assert.match(again.stdout, /^included 0 new images$/m);
  assert.equal(summaryOf(again.stdout).files, 0);
  await new Promise((r) => setTimeout(r, 500)); // longer than the dispatcher's poll
  assert.equal(runs(), ran, "no compression started");
});

test("interrupted after the first result: the waiting images are taken back, the running one finishes, exit 130", async () => {
  const dir = join(scratch, "many");
  mkdirSync(dir);
  // Twice as many images as the back-end runs at once, so that some are still waiting.
  const count = Math.max(12, 2 * availableParallelism());
  const names = Array.from({ length: count }, (_, i) => `p${String(i).padStart(3, "0")}.jpg`);
  execFileSync("convert", ["-seed", "7", "-size", "1024x768", "plasma:fractal", "-quality", "98", join(dir, names[0])]);
  for (const n of names.slice(1)) copyFileSync(join(dir, names[0]), join(dir, n));
  const original = readFileSync(join(dir, names[0]));
  let sent = false;
  const r = await runCli([...ownBackend, dir], {
    group: true,
    onStdout: (out, p) => {
      if (!sent && /^\[ *1\/\d+\] /m.test(out)) {
        sent = true;
        // To the whole process group, as Ctrl-C at a terminal does.
        process.kill(-p.pid, "SIGINT");
      }
    },
  });
  assert.ok(sent, r.all);
  assert.equal(r.code, 130, r.all);
  const s = summaryOf(r.stdout);
  assert.equal(s.files, count);
  assert.ok(s.interrupted > 0 && s.compressed + s.failed + s.interrupted === count, r.stdout);
  // No temporary names left behind; each file is its original or the compressed result its line shows.
  assert.deepEqual(readdirSync(dir).sort(), names);
  for (const n of names) {
    const p = join(dir, n);
    const line = new RegExp(`^\\[ *\\d+/${count}\\] ok +${escape(p)}  (\\d+) → (\\d+) bytes`, "m").exec(r.stdout);
    if (line) assert.equal(size(p), Number(line[2]), n);
    else assert.ok(readFileSync(p).equals(original), `${n} untouched`);
  }
});

test("on a terminal the status line is redrawn in place and results stay as whole lines", async () => {
  const { dir, images } = imageFolder();
  const out = join(scratch, `out-tty-${folders}`);
  // `script` gives the CLI a pseudo-terminal; its output is what the terminal received.
  const cmd = [process.execPath, cli, ...ownBackend, "--out", out, dir].map((a) => `'${a}'`).join(" ");
  let typescript;
  try {
    typescript = execFileSync("script", ["-qec", cmd, "/dev/null"], { encoding: "utf8", env: { ...process.env, COLUMNS: "100" } });
  } catch (e) {
    assert.fail(`exit ${e.status}: ${e.stdout}`);
  }
  assert.match(typescript, /\r\x1b\[2K\[[#-]{24}\] \d\/3/, "a progress bar redrawn in place");
  // Every result line begins on a cleared line, not after a half-drawn bar.
  const text = typescript.replace(/\r\n/g, "\n");
  for (const p of images) assert.match(text, new RegExp(`(^|\\x1b\\[2K)\\[\\d/3\\] ok +${escape(p)}  `, "m"));
  assert.match(text, /^Summary: 3 files, 3 compressed, 0 failed$/m);
});
