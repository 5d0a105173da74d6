// How soon the browser page shows a compression event: from a CompressProgress event's arrival in
// the page to the first frame after its row shows the new state, with `listed` images in the
// list. A few real images at the top of the list are compressed and restored in rounds (each run
// gives a START and a SUCCESS event); the rest of the list are empty files that are only listed.
//
//   node bench/page_latency.mjs <port> <listed> <rounds> <workDir>
// prints name=value lines: samples, p50_ms, p90_ms, max_ms.
//
// The page marks each event's arrival (performance.mark "quorv:progress:<id>:<status>"); a
// MutationObserver here notes when the row's state changes and the next animation frame after it.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeClient } from "../clients/rpc/node.js";
import { launchBrowser } from "../tests/e2e/lib/browser.js";

const [port, listedArg, roundsArg, work] = process.argv.slice(2);
const listed = Number(listedArg);
const rounds = Number(roundsArg);
const REAL = 12; // images compressed each round; all in view at the top of the list
const baseUrl = `http://127.0.0.1:${port}`;

const dir = join(work, `list-${listed}`);
mkdirSync(dir, { recursive: true });
const seed = join(work, "seed.jpg");
execFileSync("convert", ["-seed", "5", "-size", "160x120", "plasma:fractal", "-quality", "95", seed]);
const real = [];
for (let i = 0; i < REAL; i++) {
  const p = join(dir, `a${String(i).padStart(3, "0")}.jpg`);
  copyFileSync(seed, p);
  real.push(p);
}
for (let i = REAL; i < listed; i++) writeFileSync(join(dir, `f${String(i).padStart(6, "0")}.jpg`), "");

const client = makeClient(baseUrl);
for await (const msg of client.include({ paths: [dir] })) if (msg.done && msg.images.length !== listed) throw new Error(`included ${msg.images.length}`);

const browser = await launchBrowser();
try {
  const page = await browser.open(`${baseUrl}/`);
  const waitFor = (fn, arg, what) =>
    page.waitForFunction(fn, { timeout: 120000 }, arg).catch(async (e) => {
      const rows = await page.$$eval(".item:not([hidden])", (els) => els.map((el) => `${el.dataset.id}:${el.querySelector(".state").textContent}`));
      throw new Error(`waiting for ${what}: ${e.message}; rows ${rows.slice(0, 14).join(" ")}; ${await page.$eval("#conn", (el) => el.textContent)}`);
    });
  await waitFor((n) => document.getElementById("totals").dataset.images === String(n), listed, "the list");
  await page.evaluate(() => {
    window.shown = [];
    new MutationObserver((records) => {
      const now = performance.now();
      for (const r of records) {
        const id = r.target.closest(".item").dataset.id;
        const entry = { id, state: r.target.dataset.state, changed: now, painted: 0 };
        window.shown.push(entry);
        requestAnimationFrame(() => (entry.painted = performance.now()));
      }
    }).observe(document.getElementById("list"), { attributes: true, attributeFilter: ["data-state"], subtree: true });
  });
  const ids = await page.$$eval(".item:not([hidden])", (els, n) => els.map((e) => Number(e.dataset.id)).sort((a, b) => a - b).slice(0, n), REAL);

  const samples = [];
  for (let round = 0; round < rounds; round++) {
    await page.evaluate((want) => {
      window.shown = [];
      performance.clearMarks();
      for (const el of document.querySelectorAll(".item:not([hidden])")) {
        const box = el.querySelector(".check");
        if (box.checked !== want.includes(Number(el.dataset.id))) box.click();
      }
    }, ids);
    // The buttons follow the selection with the next frame.
    await waitFor(() => !document.getElementById("compressBtn").disabled, null, "the Compress button");
    await page.click("#compressBtn");
    await waitFor(
      (want) => want.every((id) => ["done", "failed"].includes(document.querySelector(`.item[data-id="${id}"] .state`).dataset.state)),
      ids,
      "the compressions",
    );
    await new Promise((r) => setTimeout(r, 100)); // the last frames
    const got = await page.evaluate(() => {
      const stateOf = { 0: "running", 1: "done", 2: "failed" };
      const out = [];
      for (const m of performance.getEntriesByType("mark")) {
        const [, , id, status] = m.name.split(":");
        const s = window.shown.find((e) => e.id === id && e.state === stateOf[status] && e.changed >= m.startTime - 1);
        out.push(s && s.painted ? s.painted - m.startTime : -1);
      }
      return out;
    });
    if (got.includes(-1)) throw new Error(`an event whose row never showed it: ${got}`);
    samples.push(...got);
    await page.click("#restoreBtn");
    await waitFor((want) => want.every((id) => document.querySelector(`.item[data-id="${id}"] .state`).dataset.state === ""), ids, "the restores");
  }
  samples.sort((a, b) => a - b);
  const q = (f) => samples[Math.min(samples.length - 1, Math.floor(f * samples.length))];
  console.log(`samples=${samples.length}`);
  console.log(`p50_ms=${q(0.5).toFixed(2)}`);
  console.log(`p90_ms=${q(0.9).toFixed(2)}`);
  console.log(`max_ms=${samples.at(-1).toFixed(2)}`);
} finally {
  await browser.close();
}
