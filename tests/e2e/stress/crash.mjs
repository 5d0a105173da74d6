// Crash safety: kills the back-end with SIGKILL at random moments during in-place compressions of a
// folder, `--kills` times. After each kill every image's original bytes must be at its path or in
// its backup, and no image path may hold a partial file: what an image path holds is the original,
// the whole compressed result (its original then in the backup), or nothing (its original in the
// backup, the input still under its temporary name).
//
//   node tests/e2e/stress/crash.mjs [--kills 50] [--seed 1]
//
// A first run without a kill records each image's whole result and how long the run takes; the
// kills fall uniformly within that time (from the Compress call on). Each round starts from a fresh
// copy of the folder and a fresh cache directory. The binary and tools directory are those of
// lib/backend.js (QUORV_CORE, QUORV_TOOLS_DIR). Exits 1 on the first violation, with its details.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { startBackend } from "../lib/backend.js";
import { gif, jpeg, png } from "../lib/bad_images.js";
import { makeClient } from "../lib/client.js";
import { compressAll, heldProgress, includeAll } from "../lib/runs.js";

const { values: opt } = parseArgs({
  options: { kills: { type: "string", default: "50" }, seed: { type: "string", default: "1" } },
});
const kills = Number(opt.kills);
let seed = Number(opt.seed) >>> 0 || 1;
const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 2 ** 32;
};

const work = mkdtempSync(join(tmpdir(), "quorv-crash-"));
const cacheName = (p) => Buffer.from(p).toString("base64").replaceAll("+", "-").replaceAll("/", "_");

// The images: photos of several sizes, PNGs and GIFs, and a few that come out larger than they went
// in, so that the undo (the copy back from the backup) is also cut short now and then.
const template = {};
for (let i = 0; i < 6; i++) template[`photo-${i}.jpg`] = jpeg(400 + 160 * i, 300 + 120 * i, i + 1);
for (let i = 0; i < 4; i++) template[`shot-${i}.png`] = png(300 + 90 * i, 200 + 60 * i, 20 + i);
for (let i = 0; i < 2; i++) template[`anim-${i}.gif`] = gif(60, 40, 20 + 10 * i);
template["tiny.png"] = png(2, 2, 40);
template["tiny.gif"] = gif(1, 1, 1);

function lay(round) {
  const dir = join(work, `round-${round}`);
  mkdirSync(dir);
  for (const [n, b] of Object.entries(template)) writeFileSync(join(dir, n), b);
  return dir;
}

function cacheArgs(round) {
  const cache = join(work, `cache-${round}`);
  return { cache, args: ["-cacheDir", cache] };
}

const read = (p) => (existsSync(p) ? readFileSync(p) : null);

async function main() {
  // The clean run: results and duration.
  const dir0 = lay(0);
  const c0 = cacheArgs(0);
  const be0 = await startBackend({ args: c0.args });
  const client0 = makeClient(be0.baseUrl);
  await heldProgress(client0);
  const t0 = Date.now();
  const run = await compressAll(client0, [dir0], {});
  const duration = Date.now() - t0;
  await be0.stop();
  const result = {};
  for (const n of Object.keys(template)) {
    const r = run.byPath.get(join(dir0, n));
    result[n] = r.status === "SUCCESS" ? readFileSync(join(dir0, n)) : null;
  }
  const larger = Object.keys(template).filter((n) => result[n] === null);
  console.log(`clean run: ${Object.keys(template).length} images in ${duration} ms; not compressed: ${larger.join(", ") || "none"}`);

  const states = { original: 0, result: 0, missing: 0 };
  for (let round = 1; round <= kills; round++) {
    const dir = lay(round);
    const c = cacheArgs(round);
    const be = await startBackend({ args: c.args });
    const client = makeClient(be.baseUrl);
    await heldProgress(client);
    const imgs = await includeAll(client, [dir]);
    const at = Math.floor(random() * duration * 1.1);
    await client.compress({ ids: imgs.map((i) => i.id), options: {} });
    await new Promise((r) => setTimeout(r, at));
    be.proc.kill("SIGKILL");
    await be.exited;
    for (const [n, original] of Object.entries(template)) {
      const path = join(dir, n);
      const now = read(path);
      const backup = read(join(c.cache, "backup", cacheName(path)));
      const backedUp = backup !== null && backup.equals(original);
      let state = null;
      if (now !== null && now.equals(original)) state = "original";
      else if (now === null && backedUp) state = "missing";
      else if (now !== null && result[n] !== null && now.equals(result[n]) && backedUp) state = "result";
      if (state === null) {
        console.error(`round ${round} (kill after ${at} ms): ${n}: path holds ${now === null ? "nothing" : `${now.length} bytes`}` +
          ` that are neither the original nor the whole result; backup ${backup === null ? "missing" : backedUp ? "intact" : "differs"}`);
        console.error(`folder: ${readdirSync(dir).join(", ")}`);
        process.exitCode = 1;
        return;
      }
      states[state]++;
    }
    await be.stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(c.cache, { recursive: true, force: true });
  }
  console.log(`${kills} kills: every original at its path or in its backup, no partial file ` +
    `(image paths seen: ${states.original} original, ${states.result} compressed, ${states.missing} empty)`);
}

try {
  await main();
} finally {
  rmSync(work, { recursive: true, force: true });
}
