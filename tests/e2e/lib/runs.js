// One compression run through the RPC, as the desktop front-end makes it: Include the paths, Compress
// the new images, wait for each image's SUCCESS or FAILED event on the CompressProgress stream.
//
//   const r = await compressAll(client, [dir], { outputDir: "" });
//   r.byPath.get(p) -> { id, path, status: "SUCCESS" | "FAILED", error, size }
//
// The back-end holds one progress stream, and a subscription that ends empties the holder whichever
// stream it then holds; so each client keeps one subscription for its whole life (heldProgress),
// made sure of with a probe image before the first run.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CompressProgressResponse_Status as Status } from "./client.js";

// Runs Include to its end; the final message's images.
export async function includeAll(client, paths) {
  let final = null;
  for await (const m of client.include({ paths })) if (m.done) final = m;
  if (!final) throw new Error("Include ended without its final message");
  return final.images;
}

// Opens the progress stream and resolves once its headers arrived (the holder is filled then).
export async function subscribe(client) {
  const ctl = new AbortController();
  const events = [];
  let wake = () => {};
  let headers;
  const gotHeaders = new Promise((ok) => (headers = ok));
  const stream = client.compressProgress({}, { signal: ctl.signal, onHeader: () => headers() });
  const done = (async () => {
    try {
      for await (const ev of stream) {
        events.push(ev);
        wake();
      }
    } catch (e) {
      if (!ctl.signal.aborted) throw e;
    }
  })();
  done.catch(() => {});
  await Promise.race([gotHeaders, new Promise((ok) => setTimeout(ok, 2000))]);
  return {
    events,
    // Resolves when `pred(events)` holds, or rejects after `ms`.
    async until(pred, ms = 60000, what = "events") {
      const deadline = Date.now() + ms;
      while (!pred(events)) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(events.map(show))}`);
        await new Promise((ok) => {
          const t = setTimeout(ok, Math.min(left, 200));
          wake = () => {
            clearTimeout(t);
            ok();
          };
        });
      }
    },
    close() {
      ctl.abort();
    },
  };
}

function show(ev) {
  return { id: String(ev.id), status: Status[ev.status], error: ev.error?.slice(0, 200), size: String(ev.compressedSize) };
}

// The terminal event (SUCCESS or FAILED) of each id, once all have one.
export function results(events, ids) {
  const out = new Map();
  for (const ev of events) {
    if (ev.status === Status.START) continue;
    const k = String(ev.id);
    if (ids.has(k) && !out.has(k)) {
      out.set(k, { status: Status[ev.status], error: ev.error, size: Number(ev.compressedSize) });
    }
  }
  return out;
}

const held = new WeakMap();

// The client's subscription, opened on first use and known to be in the holder: a probe file (empty,
// so each run of it fails at once) is compressed until one of its events arrives, subscribing anew
// now and then in case an earlier subscription's end emptied the holder.
export function heldProgress(client) {
  if (!held.has(client)) held.set(client, probe(client));
  return held.get(client);
}

async function probe(client) {
  const dir = mkdtempSync(join(tmpdir(), "quorv-e2e-probe-"));
  writeFileSync(join(dir, "probe.jpg"), "");
  const [img] = await includeAll(client, [join(dir, "probe.jpg")]);
  let sub = await subscribe(client);
  for (let i = 1; ; i++) {
    await client.compress({ ids: [img.id] });
    try {
      await sub.until((evs) => evs.some((e) => e.id === img.id), 500, "the probe's event");
      rmSync(dir, { recursive: true, force: true });
      return sub;
    } catch (e) {
      if (i >= 30) throw e;
      if (i % 4 === 0) {
        sub.close();
        sub = await subscribe(client);
      }
    }
  }
}

export async function compressAll(client, paths, options = {}, { ms = 120000 } = {}) {
  const sub = await heldProgress(client);
  {
    const images = await includeAll(client, paths);
    const ids = new Set(images.map((i) => String(i.id)));
    await client.compress({ ids: images.map((i) => i.id), options });
    await sub.until((evs) => results(evs, ids).size === ids.size, ms, `results of ${ids.size} images`);
    const res = results(sub.events, ids);
    const byPath = new Map();
    const byId = new Map();
    for (const i of images) {
      const r = { id: i.id, path: i.path, originalSize: Number(i.originalSize), ...res.get(String(i.id)) };
      byPath.set(i.path, r);
      byId.set(String(i.id), r);
    }
    return { images, byPath, byId, events: sub.events };
  }
}
