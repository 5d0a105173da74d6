// Memory a back-end keeps after a batch of thumbnails and renderings: its resident size when idle,
// at the batch's peak, and a while after the last request, over a folder of pictures (by default
// ../shared/corpus), requested `--parallel` at a time as a page scrolling a folder asks for them.
//
//   node bench/memory_after_batch.mjs [--dir DIR] [--parallel N] [--settle SECONDS] [--limit N]
//
// Prints the three sizes and the figure: resident after settling minus idle (the goal: within
// 50 MB). The back-end is build/cmd/core/core with build/tools, on a temporary cache directory.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { startBackend } from "../tests/e2e/lib/backend.js";
import { makeClient } from "../tests/e2e/lib/client.js";
import { include } from "../tests/e2e/lib/task_images.js";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const dir = resolve(arg("dir", new URL("../../shared/corpus", import.meta.url).pathname));
const parallel = Number(arg("parallel", "8"));
const settle = Number(arg("settle", "60"));
const limit = Number(arg("limit", "100000"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const rss = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : NaN;
};

const be = await startBackend();
try {
  const client = makeClient(be.baseUrl);
  await sleep(2000);
  const idle = rss(be.proc.pid);
  const { final } = await include(client, [dir]);
  const ids = final.images.map((i) => i.id).slice(0, limit);
  const urls = ids.flatMap((id) => [`/image/${id}/thumbnail`, `/image/${id}/original?render=png`]);
  let peak = idle;
  let next = 0;
  const worker = async () => {
    while (next < urls.length) {
      const u = urls[next++];
      try {
        const r = await fetch(be.baseUrl + u);
        await r.arrayBuffer();
      } catch {
        // a refused picture is as good as a served one here
      }
      peak = Math.max(peak, rss(be.proc.pid));
    }
  };
  const t0 = Date.now();
  await Promise.all(Array.from({ length: parallel }, worker));
  const seconds = (Date.now() - t0) / 1000;
  const after = rss(be.proc.pid);
  await sleep(settle * 1000);
  const settled = rss(be.proc.pid);
  console.log(`pictures ${ids.length}, requests ${urls.length}, ${parallel} at a time, ${seconds.toFixed(1)} s`);
  console.log(`resident MB: idle ${idle.toFixed(1)}, peak ${peak.toFixed(1)}, at the end ${after.toFixed(1)}, ` +
    `${settle} s later ${settled.toFixed(1)}`);
  console.log(`kept after the batch: ${(settled - idle).toFixed(1)} MB (goal: at most 50)`);
  if (!be.alive()) console.log("the back-end died during the batch");
} finally {
  await be.stop();
}
