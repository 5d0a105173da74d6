// First thumbnails of 100 12-MP photos from a running back-end over HTTP, requested as many at a
// time as the machine has logical processors (as a page scrolling a folder asks for them), against
// npm sharp making the same 120 × 120 thumbnails of the same files at the same parallelism, in the
// same run and in turn.
//
//   node bench/thumbnail_sharp.mjs [--photos 100] [--repetitions 3] [--parallel N] [--sharp DIR]
//
// sharp is not a dependency of the project: it is installed into a temporary folder (npm) unless
// --sharp names a folder whose node_modules holds it. Each of its images runs on one thread
// (sharp.concurrency(1)) with N images at a time (N libuv threads), which is what the back-end does:
// one thumbnail per request, N requests at once. Each back-end repetition starts with an empty cache
// folder, so every thumbnail is made afresh. The photos are copies of one 4000 × 3000 JPEG without an
// EXIF thumbnail, so both sides decode each at a scale. Prints the medians and the ratio
// (ours / sharp); the goal is at most 1.2.
import { execFileSync, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "../tests/e2e/lib/backend.js";
import { makeClient } from "../tests/e2e/lib/client.js";
import { include } from "../tests/e2e/lib/task_images.js";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const photos = Number(arg("photos", "100"));
const repetitions = Number(arg("repetitions", "3"));
const parallel = Number(arg("parallel", String(availableParallelism())));

// The sharp side, in a child process: UV_THREADPOOL_SIZE must be set before libuv starts its pool.
if (process.argv.includes("--sharp-child")) {
  const sharp = createRequire(join(arg("sharp"), "package.json"))("sharp");
  sharp.concurrency(1);
  sharp.cache(false);
  const files = process.argv.slice(process.argv.indexOf("--files") + 1);
  const t0 = process.hrtime.bigint();
  let next = 0;
  const worker = async () => {
    while (next < files.length) {
      const f = files[next++];
      await sharp(f).rotate().resize(120, 120, { fit: "inside" }).jpeg({ quality: 75 }).toBuffer();
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  console.log(Number(process.hrtime.bigint() - t0) / 1e9);
  process.exit(0);
}

const work = mkdtempSync(join(tmpdir(), "quorv-thumb-sharp-"));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
try {
  let sharpDir = arg("sharp", "");
  if (!sharpDir) {
    sharpDir = join(work, "sharp");
    execFileSync("npm", ["install", "--no-save", "--no-audit", "--no-fund", "--prefix", sharpDir, "sharp"], { stdio: "ignore" });
  }
  const dir = join(work, "photos");
  execFileSync("mkdir", ["-p", dir]);
  const first = join(dir, "p000.jpg");
  execFileSync("convert", ["-seed", "3", "-size", "4000x3000", "plasma:fractal", "-strip", "-quality", "92", first]);
  const files = [first];
  for (let i = 1; i < photos; i++) {
    const f = join(dir, `p${String(i).padStart(3, "0")}.jpg`);
    copyFileSync(first, f);
    files.push(f);
  }

  const ours = async () => {
    const be = await startBackend();
    try {
      const { final } = await include(makeClient(be.baseUrl), [dir]);
      const ids = final.images.map((i) => i.id);
      let next = 0;
      const t0 = process.hrtime.bigint();
      const worker = async () => {
        while (next < ids.length) {
          const r = await fetch(`${be.baseUrl}/image/${ids[next++]}/thumbnail`);
          if (r.status !== 200) throw new Error(`thumbnail: HTTP ${r.status}`);
          await r.arrayBuffer();
        }
      };
      await Promise.all(Array.from({ length: parallel }, worker));
      return Number(process.hrtime.bigint() - t0) / 1e9;
    } finally {
      await be.stop();
    }
  };
  const theirs = () => {
    const r = spawnSync(process.execPath, [process.argv[1], "--sharp-child", "--sharp", sharpDir, "--parallel", String(parallel), "--files", ...files], {
      env: { ...process.env, UV_THREADPOOL_SIZE: String(parallel) },
      encoding: "utf8",
    });
    if (r.status !== 0) throw new Error(`sharp: ${r.stderr}`);
    return Number(r.stdout.trim());
  };

  const a = [];
  const b = [];
  for (let k = 0; k < repetitions; k++) {
    a.push(await ours());
    b.push(theirs());
    console.log(`repetition ${k + 1}: ours ${a[k].toFixed(2)} s, sharp ${b[k].toFixed(2)} s`);
  }
  console.log(`photos=${photos}`);
  console.log(`parallel=${parallel}`);
  console.log(`ours_s=${median(a).toFixed(3)}`);
  console.log(`sharp_s=${median(b).toFixed(3)}`);
  console.log(`ratio=${(median(a) / median(b)).toFixed(3)}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
