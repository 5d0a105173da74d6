// The command-line front-end (clients/cli/quorv-cli.mjs) run as a user runs it, on folders of generated
// images with the real tools: its exit status, its per-image lines and its summary checked against
// the files on disk; with its own back-end and with one it connects to.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { basename, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { human } from "../../clients/cli/display.mjs";
import { png } from "./lib/bad_images.js";
import { startBackend, toolsDir } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { include, subscribeProgress } from "./lib/task_images.js";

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
// A PNG cut after its header: the decoder of the PNG tool fails on it.
const pngStart = png(64, 48).subarray(0, 120);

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
// A line's sizes, as the CLI shows them.
const sizes = (before, after) => `${escape(human(before))} → ${escape(human(after))}`;

function summaryOf(stdout) {
  const m =
    /^Summary: (\d+) files?, (\d+) compressed, (\d+) failed(?:, (\d+) not compressed \(interrupted\))?(?:, (\d+) compressed already)?$/m.exec(
      stdout,
    );
  assert.ok(m, `no summary in:\n${stdout}`);
  const bytes = (label) => Number(new RegExp(`^  ${label} +(\\d+) bytes`, "m").exec(stdout)?.[1]);
  return {
    files: Number(m[1]),
    compressed: Number(m[2]),
    failed: Number(m[3]),
    interrupted: Number(m[4] ?? 0),
    already: Number(m[5] ?? 0),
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
    [["--format", "webp", "a"], "--format takes avif, jxl or jpg"],
    [["--format", "avif", "--webp", "lossy", "a"], "--format and --webp cannot be combined"],
    [["--format", "jxl", "--target-size", "10K", "a"], "only an AVIF result is searched"],
    [["--format", "jpg", "--target-score", "80", "a"], "only an AVIF result is searched"],
    [["--target-size", "10XB", "a"], "--target-size needs bytes, a KB, MB, KiB, MiB, K or M suffix"],
    [["--restore", "--out", "/tmp", "a"], "--restore takes no compression options"],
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
    name: "AVIF into an output folder",
    args: (out) => ["--out", out, "--format", "avif"],
    output: (p, out) => join(out, `${basename(p)}.avif`),
    check: (bytes) => assert.equal(bytes.subarray(4, 12).toString("latin1"), "ftypavif"),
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
      const line = new RegExp(`^\\[\\d/3\\] ok +${escape(relative(dir, p))}  ${sizes(before[i], after[i])}  saved [\\d.]+%$`, "m");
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
        already: 0,
        before: sum(before),
        after: sum(after),
        saving: sum(before) - sum(after),
        savingPercent: undefined,
      },
    );
    assert.equal(s.savingPercent, ((100 * (sum(before) - sum(after))) / sum(before)).toFixed(1));
    assert.match(r.stdout, /^  time    \d+:\d\d \([\d.]+ s\), [\d.]+ images\/s, [\d.]+ (B|KiB|MiB)\/s read$/m);
  });
}

test("--target-size takes KB and MB (powers of 1000) and KiB, MiB, K and M (powers of 1024); --help names every format read", async () => {
  const { parseTargetSize } = await import("../../clients/cli/args.mjs");
  const cases = [
    ["200KB", 200000],
    ["200kb", 200000],
    ["1.5MB", 1500000],
    ["200KiB", 204800],
    ["200K", 204800],
    ["2MiB", 2097152],
    ["1.5M", 1572864],
    ["5000", 5000],
  ];
  for (const [text, bytes] of cases) assert.deepEqual(parseTargetSize(text), { bytes }, text);
  const help = await runCli(["--help"]);
  for (const f of ["JPEG", "PNG", "GIF", "WebP", "AVIF", "HEIC", "HEIF"]) assert.match(help.stdout, new RegExp(`\\b${f}\\b`), f);
});

test("--restore puts back the originals of what an earlier run compressed in place, and reports each", async () => {
  const { dir, images } = imageFolder();
  const originals = images.map((p) => readFileSync(p));
  const cache = join(scratch, `restore-cache-${folders}`);
  const own = ["--bin-dir", toolsDir, "--cache-dir", cache];
  const first = await runCli([...own, dir]);
  assert.equal(first.code, 0, first.all);
  images.forEach((p, i) => assert.ok(!readFileSync(p).equals(originals[i]), `${p} compressed`));

  // A back-end of its own, started anew: it knows the results by their backups in the cache.
  const r = await runCli([...own, "--restore", dir]);
  assert.equal(r.code, 0, r.all);
  images.forEach((p, i) => {
    assert.ok(readFileSync(p).equals(originals[i]), `${p} is its original again`);
    assert.match(r.stdout, new RegExp(`^restored   ${escape(relative(dir, p))}  \\S+ \\S+ → ${escape(human(originals[i].length))}$`, "m"));
  });
  assert.match(r.stdout, /^Restore: 3 images, 3 restored, 0 not restored$/m);

  const again = await runCli([...own, "--restore", dir]);
  assert.equal(again.code, 0, again.all);
  assert.match(again.stdout, /^nothing to restore: no image under these paths is compressed$/m);
});

test("a running back-end: failures as short sentences, the back-end's text with --raw-errors; the same paths again compress what is not compressed yet", async (t) => {
  const be = await startBackend();
  t.after(() => be.stop());
  const { dir, images } = imageFolder({ "x.jpg": "this is not a JPEG\n", "cut.png": Buffer.from(pngStart) });
  const bad = [join(dir, "cut.png"), join(dir, "x.jpg")];
  const r = await runCli(["--connect", `127.0.0.1:${be.port}`, dir]);
  assert.equal(r.code, 1, r.all);
  const sentences = {
    [bad[0]]: /^pngquant could not read this PNG: \S.*$/,
    [bad[1]]: /^not a JPEG, PNG or GIF inside: left as it was$/,
  };
  for (const p of bad) {
    const line = new RegExp(`^\\[\\d/5\\] FAILED  ${escape(relative(dir, p))}: (.+)$`, "m").exec(r.stdout);
    assert.ok(line, r.all);
    assert.match(line[1], sentences[p]);
    assert.match(r.stdout, new RegExp(`^  ${escape(relative(dir, p))}: ${escape(line[1])}$`, "m"), "the same sentence under Failures");
  }
  assert.doesNotMatch(r.stdout, /back-end: |FORMAT_NOT_SUPPORTED|exit status/, "no raw text without the flag");

  const s = summaryOf(r.stdout);
  const good = images.filter((p) => !bad.includes(p));
  assert.deepEqual([s.files, s.compressed, s.failed, s.already], [5, 3, 2, 0]);
  // Compressed in place: the sizes after are those on disk now; the failed files are not counted.
  assert.equal(s.after, good.map(size).reduce((x, y) => x + y, 0));
  assert.equal(size(bad[1]), "this is not a JPEG\n".length);
  assert.ok(be.alive(), "a back-end the CLI connected to is left running");

  // The same paths again: nothing new, the three compressed ones are said to be so and not sent
  // again, the two failed ones are tried again; --raw-errors shows the back-end's own texts, which
  // name the image and never a temporary file.
  const runs = () => be.output().split("\n").filter((l) => l.includes("[task] compress ...")).length;
  const ran = runs();
  const again = await runCli(["--connect", `127.0.0.1:${be.port}`, "--raw-errors", dir]);
  assert.equal(again.code, 1, again.all);
  assert.match(again.stdout, /^included 0 new images$/m);
  assert.match(again.stdout, /^the back-end held 5 of these images already: 2 to compress, 3 compressed already$/m);
  for (const p of good) {
    assert.match(again.stdout, new RegExp(`^compressed already  ${escape(relative(dir, p))}  \\S+ \\S+ → ${escape(human(size(p)))}  saved [\\d.]+%$`, "m"));
  }
  assert.match(again.stdout, new RegExp(`^\\[\\d/2\\] FAILED  ${escape(relative(dir, bad[1]))}: not a JPEG, PNG or GIF inside: left as it was\\n    back-end: FORMAT_NOT_SUPPORTED$`, "m"));
  const raw = new RegExp(`^\\[\\d/2\\] FAILED  ${escape(relative(dir, bad[0]))}: pngquant .*\\n    back-end: (exit status \\d+\\|.*(\\n      .*)*)`, "m").exec(again.stdout);
  assert.ok(raw, again.stdout);
  assert.doesNotMatch(raw[1], /[0-9a-f]{8}-[0-9a-f]{4}-/, "no temporary name in the back-end's text");
  assert.deepEqual(Object.values(summaryOf(again.stdout)).slice(0, 5), [5, 0, 2, 0, 3]);
  assert.equal(runs(), ran + 2, "only the two not compressed ran again");
});

test("images the back-end held before, not compressed: compressed as named, into WebP in an output folder", async (t) => {
  const be = await startBackend();
  t.after(() => be.stop());
  const { dir, images } = imageFolder();
  const final = (await include(makeClient(be.baseUrl), [dir])).final;
  assert.equal(final.images.length, 3, "held before the CLI runs");
  const out = join(scratch, `out-held-${folders}`);
  const r = await runCli(["--connect", `127.0.0.1:${be.port}`, "--webp", "lossy", "--out", out, dir]);
  assert.equal(r.code, 0, r.all);
  assert.match(r.stdout, /^included 0 new images$/m);
  assert.match(r.stdout, /^the back-end held 3 of these images already: 3 to compress, 0 compressed already$/m);
  for (const p of images) {
    const webp = join(out, `${basename(p)}.webp`);
    assert.equal(readFileSync(webp).subarray(8, 12).toString("latin1"), "WEBP");
    assert.match(r.stdout, new RegExp(`^\\[\\d/3\\] ok +${escape(relative(dir, p))}  ${sizes(size(p), size(webp))}  `, "m"));
  }
  assert.equal(summaryOf(r.stdout).compressed, 3);

  // One file of the folder named alone: only that one, and it is compressed already.
  const one = await runCli(["--connect", `127.0.0.1:${be.port}`, images[0]]);
  assert.equal(one.code, 0, one.all);
  assert.match(one.stdout, /^the back-end held 1 of these images already: 0 to compress, 1 compressed already$/m);
  assert.deepEqual(Object.values(summaryOf(one.stdout)).slice(0, 5), [1, 0, 0, 0, 1]);
});

test("with --connect, the desktop front-end's progress stream keeps its events while the CLI runs", async (t) => {
  const be = await startBackend();
  t.after(() => be.stop());
  const client = makeClient(be.baseUrl);
  const probeDir = join(scratch, `probe-${++folders}`);
  mkdirSync(probeDir);
  writeFileSync(join(probeDir, "probe.jpg"), "");
  const [probe] = (await include(client, [probeDir])).final.images;
  const progress = await subscribeProgress(client, probe.id);
  try {
    const { dir, images } = imageFolder();
    const r = await runCli(["--connect", `127.0.0.1:${be.port}`, dir]);
    assert.equal(r.code, 0, r.all);
    assert.equal(summaryOf(r.stdout).compressed, 3);
    const ids = (await client.images({})).images.filter((i) => images.includes(i.path)).map((i) => i.id);
    assert.equal(ids.length, 3);
    await progress.waitEnded(ids, 30000);
  } finally {
    await progress.close();
  }
});

test("an own back-end that dies during the run is reported as such, with how it ended", async () => {
  // A JPEG encoder that kills the process that started it: the back-end (tools are its own children).
  const bin = join(scratch, "killer-bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "cjpeg-mod"), "#!/bin/sh\nkill -KILL $PPID\nsleep 5\n");
  chmodSync(join(bin, "cjpeg-mod"), 0o755);
  const { dir } = imageFolder();
  const r = await runCli(["--bin-dir", bin, "--cache-dir", join(scratch, "killer-cache"), dir]);
  assert.equal(r.code, 1, r.all);
  assert.match(r.stderr, /^quorv-cli: the back-end stopped during the run \(killed by SIGKILL\); its last lines:$/m);
  assert.doesNotMatch(r.all, /progress stream failed/);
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
    const line = new RegExp(`^\\[ *\\d+/${count}\\] ok +${escape(n)}  (\\S+ \\S+) → (\\S+ \\S+)  `, "m").exec(r.stdout);
    if (line) assert.equal(human(size(p)), line[2], n);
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
  for (const p of images) assert.match(text, new RegExp(`(^|\\x1b\\[2K)\\[\\d/3\\] ok +${escape(relative(dir, p))}  `, "m"));
  assert.match(text, /^Summary: 3 files, 3 compressed, 0 failed$/m);
});
