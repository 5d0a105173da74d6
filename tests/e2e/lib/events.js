// An Events subscription of the tests, known to be in place before it is handed out: a fresh probe
// file is included until its INCLUDED event arrives (the stream's headers come before the
// back-end holds the subscriber). Events of the probes are left out of what it reports.
//
//   const sub = await subscribeEvents(client);
//   await sub.until((evs) => evs.filter((e) => e.kind === Kind.SUCCESS).length === 3);
//   sub.of(id) -> the kinds of one image's events, in order; sub.close();
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Event_Kind as Kind } from "./client.js";

export { Kind };

export async function subscribeEvents(client) {
  const ctl = new AbortController();
  const all = [];
  let wake = () => {};
  let ended = null;  // the stream's end: null while open, else { error }
  const reading = (async () => {
    try {
      for await (const ev of client.events({}, { signal: ctl.signal })) {
        all.push(ev);
        wake();
      }
      ended = { error: null };
    } catch (e) {
      ended = { error: ctl.signal.aborted ? null : e };
    }
    wake();
  })();
  reading.catch(() => {});

  const probeIds = new Set();
  const until = async (pred, ms = 60000, what = "events") => {
    const deadline = Date.now() + ms;
    for (;;) {
      const evs = all.filter((e) => !probeIds.has(String(e.id)));
      if (pred(evs)) return evs;
      const left = deadline - Date.now();
      if (left <= 0 || ended) {
        throw new Error(`${ended ? "stream ended" : "timed out"} waiting for ${what}; got ${evs.length} events`);
      }
      await new Promise((ok) => {
        const t = setTimeout(ok, Math.min(left, 200));
        wake = () => {
          clearTimeout(t);
          ok();
        };
      });
    }
  };

  const dir = mkdtempSync(join(tmpdir(), "quorv-e2e-events-probe-"));
  try {
    for (let i = 0; ; i++) {
      const path = join(dir, `probe-${i}.jpg`);
      writeFileSync(path, "");
      let final = null;
      for await (const m of client.include({ paths: [path] })) if (m.done) final = m;
      for (const im of final.images) probeIds.add(String(im.id));
      const seen = () => all.some((e) => e.kind === Kind.INCLUDED && e.image?.path === path);
      try {
        await until(() => seen(), 500, "a probe's INCLUDED");
        break;
      } catch (e) {
        if (ended || i >= 30) throw e;
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  return {
    get events() {
      return all.filter((e) => !probeIds.has(String(e.id)));
    },
    get ended() {
      return ended;
    },
    until,
    of(id) {
      return all.filter((e) => e.id === id).map((e) => Kind[e.kind]);
    },
    close() {
      ctl.abort();
    },
  };
}
