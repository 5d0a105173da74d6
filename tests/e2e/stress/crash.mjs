// Crash safety: stops the back-end at random moments during compressions of a folder, `--rounds`
// times, either with SIGKILL (then starts it again on the same cache directory, whose start-up
// repairs what the kill left) or with SIGTERM (the clean stop: checked right after the exit, before
// any restart; the exit must come within 2 s with status 0).
//
// After each round every image path holds its original or the whole compressed result (in place the
// original then in its backup), the output folder holds nothing but whole results under the images'
// names, no temporary name is left in any folder, and the journal holds no record.
//
//   node tests/e2e/stress/crash.mjs [--rounds 50] [--layout inplace|outdir] [--signal KILL|TERM] [--seed 1]
//                                   [--interfere] [--churn]
//
// With --interfere, two things happen to the folder during each round's batch, before the stop: the
// user writes a new file at up to three image paths while their compression runs (each time the
// path is free because the input is under its temporary name); and the whole image folder is moved
// away for a moment and back, so that runs ending meanwhile cannot put their input back. Then, after
// the stop and a restart (also after a SIGTERM, since a run that could not put its input back leaves
// its record for the next start), a path the user wrote holds the user's file, the original lies
// beside it as "<name> (original).<ext>", and every other path is as above.
//
// With --churn, the user restores and removes images during each round's batch (a few of each, at
// random moments before the stop, running or waiting or done). A restored image's path then holds
// its original, or its whole result with the original in its backup (a kill came before the restore
// that its run's end was to do); a removed image's path holds its original or its whole result, and
// the folders hold nothing else either way.
//
// A first run without a stop, into an output folder, records each image's whole result (the tools
// give the same bytes in place) and how long a run takes; the stops fall uniformly within that time
// (from the Compress call on). Each round starts from a fresh copy of the folder and a fresh cache
// directory. The binary and tools directory are those of lib/backend.js (QUORV_CORE,
// QUORV_TOOLS_DIR). Exits 1 on the first violation, with its details.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { startBackend, toolsDir } from "../lib/backend.js";
import { gif, jpeg, png } from "../lib/bad_images.js";
import { makeClient } from "../lib/client.js";
import { compressAll, heldProgress, includeAll } from "../lib/runs.js";

const { values: opt } = parseArgs({
  options: {
    rounds: { type: "string", default: "50" },
    layout: { type: "string", default: "inplace" },
    signal: { type: "string", default: "KILL" },
    seed: { type: "string", default: "1" },
    interfere: { type: "boolean", default: false },
    churn: { type: "boolean", default: false },
  },
});
const rounds = Number(opt.rounds);
const inPlace = opt.layout === "inplace";
const sig = `SIG${opt.signal}`;
if (!["inplace", "outdir"].includes(opt.layout) || !["SIGKILL", "SIGTERM"].includes(sig)) {
  console.error("usage: crash.mjs [--rounds N] [--layout inplace|outdir] [--signal KILL|TERM] [--seed N]");
  process.exit(2);
}
let seed = Number(opt.seed) >>> 0 || 1;
const random = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 2 ** 32;
};

const work = mkdtempSync(join(tmpdir(), "quorv-crash-"));

function webp(pngBytes) {
  const src = join(work, "webp-source.png");
  const out = join(work, "webp-made.webp");
  writeFileSync(src, pngBytes);
  execFileSync(join(toolsDir, "cwebp"), ["-q", "95", src, "-o", out], { stdio: "ignore" });
  return readFileSync(out);
}
const cacheName = (p) => Buffer.from(p).toString("base64").replaceAll("+", "-").replaceAll("/", "_");

// The images: photos of several sizes, PNGs (pngquant and advdef write temporaries of their own
// beside their output), GIFs, WebPs, and a few that come out larger than they went in, so that the
// undo (the copy back from the backup) is also cut short now and then.
const template = {};
for (let i = 0; i < 6; i++) template[`photo-${i}.jpg`] = jpeg(400 + 160 * i, 300 + 120 * i, i + 1);
for (let i = 0; i < 4; i++) template[`shot-${i}.png`] = png(300 + 90 * i, 200 + 60 * i, 20 + i);
for (let i = 0; i < 2; i++) template[`anim-${i}.gif`] = gif(60, 40, 20 + 10 * i);
// WebP pictures kept as WebP, which the back-end decodes itself before cwebp runs: a stop falls in
// that decoding as well as in the tool.
for (let i = 0; i < 2; i++) template[`still-${i}.webp`] = webp(png(500 + 200 * i, 400 + 150 * i, 30 + i));
template["tiny.png"] = png(2, 2, 40);
template["tiny.gif"] = gif(1, 1, 1);
const names = Object.keys(template).sort();

function lay(round) {
  const dir = join(work, `round-${round}`);
  const out = join(work, `out-${round}`);
  mkdirSync(dir);
  mkdirSync(out);
  for (const [n, b] of Object.entries(template)) writeFileSync(join(dir, n), b);
  return { dir, out, cache: join(work, `cache-${round}`) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const userFile = (n) => Buffer.from(`the user's new ${n}, written during its compression\n`);
const besideName = (n) => {
  const dot = n.lastIndexOf(".");
  return dot < 0 ? `${n} (original)` : `${n.slice(0, dot)} (original)${n.slice(dot)}`;
};

// Rows of trouble during a batch that ends at `at` ms: new files of the user's at image paths whose
// input is under its temporary name (created only where no file is, so only there), and the folder
// moved away and back. Resolves with the paths written once the folder is back.
async function interfere(f, at) {
  const written = new Set();
  let stop = false;
  const writer = (async () => {
    while (!stop) {
      for (const n of names) {
        if (written.size >= 3 || written.has(n) || existsSync(join(f.dir, n))) continue;
        try {
          writeFileSync(join(f.dir, n), userFile(n), { flag: "wx" });
          written.add(n);
        } catch {
          // The run put its input back first, or the folder is away just now.
        }
      }
      await sleep(2);
    }
  })();
  const start = Math.floor(random() * at * 0.8);
  await sleep(start);
  renameSync(f.dir, `${f.dir}.moved`);
  await sleep(Math.max(0, Math.min(300, at - start - 20)));
  renameSync(`${f.dir}.moved`, f.dir);
  stop = true;
  await writer;
  return written;
}

// Restores and Removes of up to three images each, at random moments within `at` ms. Resolves with
// the images each call was made for once every call has answered.
async function churn(client, imgs, at) {
  const restored = new Set();
  const removed = new Set();
  const calls = [];
  for (let k = 0; k < 6; k++) {
    const img = imgs[Math.floor(random() * imgs.length)];
    const name = img.path.slice(img.path.lastIndexOf("/") + 1);
    if (restored.has(name) || removed.has(name)) continue;
    const remove = k % 2 === 1;
    (remove ? removed : restored).add(name);
    const when = Math.floor(random() * at * 0.9);
    calls.push(
      sleep(when).then(() => (remove ? client.remove({ ids: [img.id] }) : client.restore({ ids: [img.id] }))).catch(() => {}),
    );
  }
  await Promise.all(calls);
  return { restored, removed };
}

const read = (p) => (existsSync(p) ? readFileSync(p) : null);
const list = (d) => (existsSync(d) ? readdirSync(d).sort() : []);

function fail(round, what, detail) {
  console.error(`round ${round} (${what}): ${detail}`);
  process.exitCode = 1;
  return false;
}

// The state of one round's folders, as the criteria above; counts what each image path held.
function check(round, what, f, result, states, written = new Set(), removed = new Set()) {
  const inDir = list(f.dir);
  const besides = new Set([...written].map(besideName));
  const strangers = inDir.filter((n) => !(n in template) && !besides.has(n));
  if (strangers.length) return fail(round, what, `left in the image folder: ${strangers.join(", ")}`);
  const outDir = list(f.out);
  if (!inPlace) {
    const wrong = outDir.filter((n) => !(n in template));
    if (wrong.length) return fail(round, what, `left in the output folder: ${wrong.join(", ")}`);
  }
  const records = list(join(f.cache, "journal"));
  if (records.length) return fail(round, what, `journal records left: ${records.join(", ")}`);
  for (const n of names) {
    const original = template[n];
    const path = join(f.dir, n);
    const now = read(path);
    if (written.has(n)) {
      if (now === null || !now.equals(userFile(n))) return fail(round, what, `${n}: the user's new file is gone`);
      if (!read(join(f.dir, besideName(n)))?.equals(original)) {
        return fail(round, what, `${n}: the original is not beside the user's file (folder: ${inDir.join(", ")})`);
      }
      if (!inPlace && read(join(f.out, n)) !== null) return fail(round, what, `${n}: a result of a failed run is in the output folder`);
      states.beside++;
      continue;
    }
    if (removed.has(n)) {
      // Forgotten by the back-end: its original, or a whole result the user took (without backup).
      const held = inPlace ? now : read(join(f.out, n));
      if (!inPlace && (now === null || !now.equals(original))) return fail(round, what, `${n} (removed): the image itself changed`);
      const whole = held !== null && result[n] !== null && held.equals(result[n]);
      if (inPlace ? !(now !== null && (now.equals(original) || whole)) : !(held === null || whole)) {
        return fail(round, what, `${n} (removed): holds ${held === null ? "nothing" : `${held.length} bytes`} that are ` +
          `neither the original nor the whole result (folder: ${inDir.join(", ")})`);
      }
      states.removed++;
      continue;
    }
    if (inPlace) {
      const backup = read(join(f.cache, "backup", cacheName(path)));
      if (now !== null && now.equals(original)) states.original++;
      else if (now !== null && result[n] !== null && now.equals(result[n]) && backup?.equals(original)) states.result++;
      else {
        return fail(round, what, `${n}: path holds ${now === null ? "nothing" : `${now.length} bytes`} that are ` +
          `neither the original nor the whole result with its backup (folder: ${inDir.join(", ")})`);
      }
    } else {
      if (now === null || !now.equals(original)) return fail(round, what, `${n}: the image itself changed`);
      const out = read(join(f.out, n));
      if (out === null) states.original++;
      else if (result[n] !== null && out.equals(result[n])) states.result++;
      else return fail(round, what, `${n}: the output folder holds ${out.length} bytes that are not the whole result`);
    }
  }
  return true;
}

async function main() {
  // The clean run: whole results and duration.
  const f0 = lay(0);
  const be0 = await startBackend({ args: ["-cacheDir", f0.cache] });
  const client0 = makeClient(be0.baseUrl);
  await heldProgress(client0);
  const t0 = Date.now();
  const options = (f) => (inPlace ? {} : { outputDir: f.out });
  await compressAll(client0, [f0.dir], { outputDir: f0.out });
  const duration = Date.now() - t0;
  await be0.stop();
  const result = {};
  for (const n of names) result[n] = read(join(f0.out, n));
  console.log(`clean run: ${names.length} images in ${duration} ms`);

  const states = { original: 0, result: 0, beside: 0, removed: 0 };
  let moves = 0;
  const exitTimes = [];
  for (let round = 1; round <= rounds; round++) {
    const f = lay(round);
    const be = await startBackend({ args: ["-cacheDir", f.cache] });
    const client = makeClient(be.baseUrl);
    await heldProgress(client);
    const imgs = await includeAll(client, [f.dir]);
    const at = Math.floor(random() * duration * 1.1);
    await client.compress({ ids: imgs.map((i) => i.id), options: options(f) });
    const t = Date.now();
    let written = new Set();
    const churned = opt.churn ? churn(client, imgs, at) : null;
    if (opt.interfere) {
      written = await interfere(f, at);
      moves++;
    }
    await sleep(Math.max(0, at - (Date.now() - t)));
    const { restored, removed } = churned ? await churned : { restored: new Set(), removed: new Set() };
    let what = `${sig} after ${at} ms${opt.interfere ? `, ${written.size} paths written by the user, folder moved` : ""}`;
    if (opt.churn) what += `, restored ${[...restored].join(" ") || "none"}, removed ${[...removed].join(" ") || "none"}`;
    const sent = process.hrtime.bigint();
    be.proc.kill(sig);
    const exit = await be.exited;
    const ms = Number(process.hrtime.bigint() - sent) / 1e6;
    if (sig === "SIGTERM") {
      exitTimes.push(ms);
      if (exit.code !== 0) return fail(round, what, `exit ${JSON.stringify(exit)}; output:\n${be.output().slice(-2000)}`);
      if (ms >= 2000) return fail(round, what, `the exit took ${ms.toFixed(0)} ms`);
    }
    if (sig === "SIGTERM" && !opt.interfere) {
      if (!check(round, what, f, result, states, written, removed)) return;
    } else {
      // The next start repairs before it listens: once /info answers, the folders must be right.
      const again = await startBackend({ args: ["-cacheDir", f.cache] });
      const ok = check(round, `${what}, restarted`, f, result, states, written, removed);
      await again.stop();
      if (!ok) {
        console.error(again.output().slice(-3000));
        return;
      }
    }
    await be.stop();
    for (const p of [f.dir, f.out, f.cache]) rmSync(p, { recursive: true, force: true });
  }
  const layout = inPlace ? "in place" : "into an output folder";
  let seen = `image paths seen: ${states.original} original, ${states.result} whole result`;
  if (opt.interfere) seen += `, ${states.beside} the user's new file with the original beside; the folder moved ${moves} times`;
  if (opt.churn) seen += `, ${states.removed} removed by the user`;
  if (sig === "SIGTERM") {
    const s = [...exitTimes].sort((a, b) => a - b);
    const median = s[Math.floor(s.length / 2)];
    console.log(`${rounds} SIGTERMs ${layout}: every exit status 0, exit times ${s[0].toFixed(0)}/${median.toFixed(0)}/` +
      `${s[s.length - 1].toFixed(0)} ms (min/median/max); every image whole, no temporary left (${seen})`);
  } else {
    console.log(`${rounds} SIGKILLs ${layout}, each followed by a restart: every image whole, no temporary left (${seen})`);
  }
}

try {
  await main();
} finally {
  rmSync(work, { recursive: true, force: true });
}
