// One compression run through the RPC, as the desktop front-end makes it: subscribe to
// CompressProgress, Include the paths, Compress the new images, wait for each image's SUCCESS or
// FAILED event.
//
//   const r = await compressAll(client, [dir], { outputDir: "" });
//   r.byPath.get(p) -> { id, path, status: "SUCCESS" | "FAILED", error, size }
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

export async function compressAll(client, paths, options = {}, { ms = 120000 } = {}) {
  const sub = await subscribe(client);
  try {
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
  } finally {
    sub.close();
  }
}
