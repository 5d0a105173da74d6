// Faults end to end: a tool that dies of a signal, one that exits non-zero with a long standard
// error, a missing tool, an output folder that cannot be written, a full file system, and files
// deleted or replaced while queued. Each gives its error text in a FAILED event, leaves the
// original byte for byte and no temporary file, and the back-end keeps serving.
//
// The two file-system cases mount small tmpfs file systems, which needs root; they are skipped
// otherwise. Every mount is undone on every way out of this file.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend, toolsDir } from "./lib/backend.js";
import { makeClient } from "./lib/client.js";
import { jpeg, png } from "./lib/bad_images.js";
import { compressAll, heldProgress, includeAll, results } from "./lib/runs.js";

const TOOLS = ["cjpeg-mod", "pngquant-mod", "advdef", "advpng", "gifsicle", "cwebp", "gif2webp"];
const isRoot = process.getuid?.() === 0;

let root;
const prefix = join(tmpdir(), "quorv-e2e-faults-");

// Every tmpfs mounted under a folder of this file, this run's or one a killed run left behind.
function unmountAll() {
  let lines = [];
  try {
    lines = readFileSync("/proc/mounts", "utf8").split("\n");
  } catch {
    return;
  }
  const ours = lines.map((l) => l.split(" ")).filter((f) => f[2] === "tmpfs" && f[1]?.startsWith(prefix));
  for (const f of ours.reverse()) {
    try {
      execFileSync("umount", ["-l", f[1]], { stdio: "ignore" });
    } catch {
      // already gone
    }
  }
}
process.on("exit", unmountAll);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => {
    unmountAll();
    process.exit(130);
  });
}

before(() => {
  unmountAll();
  root = mkdtempSync(prefix);
});
after(() => {
  unmountAll();
  rmSync(root, { recursive: true, force: true });
});

function mountTmpfs(at, options) {
  mkdirSync(at, { recursive: true });
  execFileSync("mount", ["-t", "tmpfs", "-o", options, "tmpfs", at]);
}

// A binaries directory: every tool a link to the real one, except those given as shell scripts.
function binDir(name, scripts = {}) {
  const d = join(root, name);
  mkdirSync(d);
  for (const t of TOOLS) {
    if (t in scripts) {
      if (scripts[t] !== null) {
        writeFileSync(join(d, t), `#!/bin/sh\n${scripts[t]}\n`);
        chmodSync(join(d, t), 0o755);
      }
    } else {
      execFileSync("ln", ["-s", join(toolsDir, t), join(d, t)]);
    }
  }
  return d;
}

// A folder with one image of each kind the tools handle here.
function images(name) {
  const d = join(root, name);
  mkdirSync(d, { recursive: true });
  const files = { "a.jpg": jpeg(120, 90, 3), "b.png": png(100, 80, 4) };
  for (const [n, b] of Object.entries(files)) writeFileSync(join(d, n), b);
  return { dir: d, files };
}

async function withBackend(bin, fn) {
  const be = await startBackend({ args: ["-binDir", bin] });
  try {
    await fn(be, makeClient(be.baseUrl));
    assert.ok(be.alive(), "the back-end ended");
    assert.equal((await fetch(be.baseUrl + "/info")).status, 200);
  } finally {
    await be.stop();
  }
}

function assertIntact(dir, files) {
  assert.deepEqual(readdirSync(dir).sort(), Object.keys(files).sort(), `leftovers in ${dir}`);
  for (const [n, b] of Object.entries(files)) assert.ok(readFileSync(join(dir, n)).equals(b), `${n} changed`);
}

test("tool faults give their error texts and leave the originals", async () => {
  const longErr = "x".repeat(200) + "\n" + "diagnostic line\n".repeat(20000);
  writeFileSync(join(root, "long-stderr.txt"), longErr);
  const cases = [
    {
      name: "killed by a signal",
      scripts: { "cjpeg-mod": "kill -SEGV $$", "pngquant-mod": "kill -SEGV $$" },
      want: /^signal: segmentation fault( \(core dumped\))?$/,
    },
    {
      name: "non-zero exit with a long standard error",
      scripts: {
        "cjpeg-mod": `cat ${join(root, "long-stderr.txt")} >&2; exit 3`,
        "pngquant-mod": `cat ${join(root, "long-stderr.txt")} >&2; exit 3`,
      },
      want: (e) => e === `exit status 3|${longErr}`,
    },
    {
      name: "missing tools",
      scripts: { "cjpeg-mod": null, "pngquant-mod": null },
      want: (e, bin) => /^fork\/exec (.*): no such file or directory$/.test(e) && e.includes(bin + "/"),
    },
  ];
  for (const c of cases) {
    const bin = binDir(`bin-${cases.indexOf(c)}`, c.scripts);
    const { dir, files } = images(`imgs-${cases.indexOf(c)}`);
    await withBackend(bin, async (be, client) => {
      const run = await compressAll(client, [dir], {});
      for (const n of Object.keys(files)) {
        const r = run.byPath.get(join(dir, n));
        assert.equal(r.status, "FAILED", `${c.name}: ${n}`);
        const ok = typeof c.want === "function" ? c.want(r.error, bin) : c.want.test(r.error);
        assert.ok(ok, `${c.name}: ${n}: ${JSON.stringify(r.error.slice(0, 300))}`);
      }
    });
    assertIntact(dir, files);
  }
});

test("an output folder that cannot be written, a read-only image folder, and a full file system", { skip: !isRoot && "needs root for tmpfs" }, async () => {
  const bin = binDir("bin-fs");
  await withBackend(bin, async (be, client) => {
    // Read-only: root passes permission bits, not a read-only mount.
    const ro = join(root, "ro");
    mountTmpfs(ro, "size=1m,ro");
    const a = images("imgs-ro");
    const run = await compressAll(client, [a.dir], { outputDir: ro });
    for (const n of Object.keys(a.files)) {
      const r = run.byPath.get(join(a.dir, n));
      assert.equal(r.status, "FAILED", n);
      // The JPEG result is written by the back-end itself, the PNG one by the quantiser.
      assert.match(r.error, n === "a.jpg" ? /: read-only file system$/ : /^exit status \d+\|.*cannot open .* for writing/, n);
    }
    assertIntact(a.dir, a.files);
    assert.deepEqual(readdirSync(ro), []);

    // In place in a read-only folder: the input cannot even be moved to its temporary name.
    const frozen = join(root, "frozen");
    mountTmpfs(frozen, "size=1m");
    const b = images("frozen");
    execFileSync("mount", ["-o", "remount,ro", frozen]);
    const run1 = await compressAll(client, [b.dir], {});
    for (const n of Object.keys(b.files)) {
      assert.equal(run1.byPath.get(join(b.dir, n)).error, "RENAME_FILENAME_FAILED", n);
    }
    assertIntact(b.dir, b.files);

    // Full: the images live on a small file system filled to the last block; in place, the
    // backup goes to the cache directory, the results have nowhere to go.
    const full = join(root, "full");
    mountTmpfs(full, "size=512k");
    const files = { "a.jpg": jpeg(120, 90, 5), "b.png": png(100, 80, 6) };
    for (const [n, b] of Object.entries(files)) writeFileSync(join(full, n), b);
    try {
      writeFileSync(join(full, "filler"), Buffer.alloc(1 << 20));
    } catch (e) {
      assert.equal(e.code, "ENOSPC");
    }
    const filler = readFileSync(join(full, "filler"));
    const run2 = await compressAll(client, [join(full, "a.jpg"), join(full, "b.png")], {});
    for (const n of Object.keys(files)) {
      const r = run2.byPath.get(join(full, n));
      assert.equal(r.status, "FAILED", n);
      assert.match(r.error, n === "a.jpg" ? /: no space left on device$/ : /^exit status \d+\|.*failed writing image/, n);
    }
    assertIntact(full, { ...files, filler });
  });
  unmountAll();
});

test("files deleted or replaced while queued", async () => {
  // Slow tools keep the first images running while the others wait in the queue.
  const slow = Object.fromEntries(TOOLS.map((t) => [t, `sleep 1; exec ${join(toolsDir, t)} "$@"`]));
  const bin = binDir("bin-slow", slow);
  const d = join(root, "queued");
  mkdirSync(d);
  const files = {};
  // One more busy image than the worker pool has slots (logical processors - 1).
  for (let i = 0; i < Math.max(2, availableParallelism()); i++) files[`busy-${i}.png`] = png(60, 40, 10 + i);
  const victims = { "deleted.png": png(60, 40, 20), "replaced-text.jpg": jpeg(60, 40, 21), "replaced-image.png": png(60, 40, 22) };
  for (const [n, b] of Object.entries({ ...files, ...victims })) writeFileSync(join(d, n), b);
  const replacementText = Buffer.from("no longer an image\n");
  const replacementImage = png(200, 150, 23); // larger than the one included

  await withBackend(bin, async (be, client) => {
    const sub = await heldProgress(client);
    const imgs = await includeAll(client, [d]);
    const ids = new Set(imgs.map((i) => String(i.id)));
    const byName = Object.fromEntries(imgs.map((i) => [i.path.slice(d.length + 1), i]));
    // Busy images first, so the victims are queued behind them.
    const order = [...Object.keys(files), ...Object.keys(victims)].map((n) => byName[n].id);
    await client.compress({ ids: order, options: {} });
    rmSync(join(d, "deleted.png"));
    writeFileSync(join(d, "replaced-text.jpg"), replacementText);
    writeFileSync(join(d, "replaced-image.png"), replacementImage);
    await sub.until((evs) => results(evs, ids).size === ids.size, 120000, "all results");
    const res = results(sub.events, ids);
    const of = (n) => res.get(String(byName[n].id));

    assert.equal(of("deleted.png").status, "FAILED");
    assert.equal(of("deleted.png").error, `open ${join(d, "deleted.png")}: no such file or directory`);
    assert.equal(of("replaced-text.jpg").status, "FAILED");
    assert.equal(of("replaced-text.jpg").error, "FORMAT_NOT_SUPPORTED");
    assert.ok(readFileSync(join(d, "replaced-text.jpg")).equals(replacementText));
    // The replacement is what gets compressed; whatever the outcome, its bytes are kept.
    const r = of("replaced-image.png");
    if (r.status === "FAILED") {
      assert.ok(readFileSync(join(d, "replaced-image.png")).equals(replacementImage), r.error);
    } else {
      const orig = Buffer.from(await (await fetch(`${be.baseUrl}/image/${byName["replaced-image.png"].id}/original`)).arrayBuffer());
      assert.ok(orig.equals(replacementImage));
    }
    for (const n of Object.keys(files)) assert.equal(of(n).status, "SUCCESS", n);
  });
  assert.deepEqual(readdirSync(d).sort(), [...Object.keys(files), "replaced-image.png", "replaced-text.jpg"].sort());
});
