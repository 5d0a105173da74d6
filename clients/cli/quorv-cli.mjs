#!/usr/bin/env node
// quorv-cli: the back-end from a terminal, without the desktop front-end. It subscribes to
// compression progress, includes the given paths, compresses the images under them (new to the
// back-end or not; those compressed already are listed as such), shows one line per result, and
// ends with a summary. Run `quorv-cli --help` for the options.
//
// Talks to the back-end only through its gRPC-Web service, as the desktop front-end does.
import { mkdirSync, statSync } from "node:fs";
import { basename, relative, resolve, sep } from "node:path";
import { describeFailure } from "../page/failures.js";
import { Event_Kind as Kind, makeClient } from "../rpc/node.js";
import { parseArgs, usage, UsageError } from "./args.mjs";
import { startOwnBackend, toolsDir } from "./backend.mjs";
import { bar, Display, elapsed, human, indentText, percent } from "./display.mjs";

const EXIT_FAILED = 1;
const EXIT_USAGE = 2;
const EXIT_INTERRUPTED = 130;

// After an interruption, how long to keep listening once nothing runs: an image the back-end's
// dispatcher had already taken off its queue still starts as soon as a worker is free.
const GRACE_MS = 700;
const SUBSCRIBE_WAIT_MS = 1000;

class Fatal extends Error {}

const plural = (n, what) => `${n} ${what}${n === 1 ? "" : "s"}`;

// How a path is shown: relative to the folder given that holds it, a file given as it was typed.
function pathShower(given, typed) {
  return (p) => {
    for (let i = 0; i < given.length; i++) {
      if (p === given[i]) return typed[i];
      const folder = given[i].endsWith(sep) ? given[i] : given[i] + sep;
      if (p.startsWith(folder)) return given.length === 1 ? relative(given[i], p) : `${typed[i].replace(/\/+$/, "")}/${relative(given[i], p)}`;
    }
    return p;
  };
}

const rate = (n, ms) => (ms > 0 ? (n * 1000) / ms : 0);

function optionsFor(o, image) {
  const options = {
    outputDir: o.out ?? "",
    format: o.webp ? `webp_${o.webp}` : o.format ?? "",
    targetSize: 0n,
    targetWidth: BigInt(o.width ?? 0),
    targetHeight: BigInt(o.height ?? 0),
    targetScore: o.targetScore ?? 0,
    score: o.score,
  };
  if (o.target?.bytes) options.targetSize = BigInt(o.target.bytes);
  // A share is of each image's own size; at least one byte, since 0 means no target.
  if (o.target?.percent) {
    options.targetSize = BigInt(Math.max(1, Math.floor((image.originalSize * o.target.percent) / 100)));
  }
  return options;
}

// One run against one back-end: subscribe, include, compress, wait for every result.
class Session {
  constructor(client, o, display) {
    this.client = client;
    this.o = o;
    this.display = display;
    this.images = new Map(); // id (string) -> { id, path, originalSize, started, result }
    this.already = []; // images named here that the back-end had compressed before: { path, originalSize, compressedSize }
    this.results = []; // in arrival order
    this.interrupted = false;
    this.cancelled = new Set(); // ids taken back after an interruption whose result is not waited for
    this.takenBack = new Set(); // every id taken back after an interruption
    this.t0 = Date.now();
    this.wake = () => {};
    this.show = (p) => p;
  }

  // Opens Events (which every client receives, beside the desktop front-end's CompressProgress)
  // and waits for the answer's headers, which this back-end sends as the call begins; the
  // subscription is in place long before the Include and Compress that follow let any image
  // start. A server that holds its headers back until the first event gets a second instead.
  async subscribe() {
    this.progressCtl = new AbortController();
    let headers;
    const gotHeaders = new Promise((ok) => (headers = ok));
    const stream = this.client.events({}, { signal: this.progressCtl.signal, onHeader: () => headers() });
    this.streamEnd = (async () => {
      try {
        for await (const ev of stream) this.onEvent(ev);
        return new Fatal("the back-end ended the progress stream");
      } catch (e) {
        if (this.progressCtl.signal.aborted) return null;
        return new Fatal(`the progress stream failed: ${e.message}`);
      }
    })();
    this.streamEnd.then(() => this.wake());
    let timer;
    const waited = new Promise((ok) => (timer = setTimeout(ok, SUBSCRIBE_WAIT_MS)));
    const first = await Promise.race([gotHeaders.then(() => null), this.streamEnd, waited.then(() => null)]);
    clearTimeout(timer);
    if (first) throw first;
  }

  async include(paths) {
    this.includeCtl = new AbortController();
    this.display.status("including…");
    let final = null;
    try {
      for await (const m of this.client.include({ paths }, { signal: this.includeCtl.signal })) {
        if (m.done) {
          final = m;
        } else {
          const sample = m.sampleName ? `  latest: ${m.sampleName}` : "";
          this.display.status(`including: ${plural(Number(m.included), "image file")} found${sample}`, 1000);
        }
      }
    } catch (e) {
      if (this.interrupted) return [];
      throw new Fatal(`Include failed: ${e.message}`);
    }
    this.display.clear();
    if (!final) throw new Fatal("Include ended without its final message");
    this.display.line(`included ${plural(final.images.length, "new image")}`);
    if (this.o.restore) return final.images;
    return this.named(paths, final.images);
  }

  // The images the user named: those this Include added, and those the back-end held already
  // (the Include answer lists only new ones), found by path in its list of every image. The ones
  // it compressed before are set aside: compressing them again would only fail.
  async named(paths, added) {
    let list;
    try {
      list = await this.client.images({});
    } catch (e) {
      if (this.interrupted) return [];
      throw new Fatal(`Images failed: ${e.message}`);
    }
    const folders = paths.map((p) => (p.endsWith("/") ? p : `${p}/`));
    const isNamed = (p) => paths.includes(p) || folders.some((f) => p.startsWith(f));
    const addedIds = new Set(added.map((i) => String(i.id)));
    const busy = new Set(list.busy.map(String)); // their compressed size was not read
    const image = (i) => ({ id: i.id, path: i.path, originalSize: Number(i.originalSize), started: false, result: null });
    const images = added.map(image);
    for (const i of list.images) {
      const id = String(i.id);
      if (addedIds.has(id) || !isNamed(i.path)) continue;
      if (i.compressedSize > 0n && !busy.has(id)) {
        this.already.push({ path: i.path, originalSize: Number(i.originalSize), compressedSize: Number(i.compressedSize) });
      } else {
        images.push(image(i));
      }
    }
    const byPath = (a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path));
    images.sort(byPath);
    this.already.sort(byPath);
    const held = images.length - added.length + this.already.length;
    if (held) {
      this.display.line(
        `the back-end held ${held} of these images already: ` +
          `${images.length - added.length} to compress, ${this.already.length} compressed already`,
      );
    }
    for (const a of this.already) {
      const saved = percent(a.originalSize - a.compressedSize, a.originalSize);
      this.display.line(`compressed already  ${this.show(a.path)}  ${human(a.originalSize)} → ${human(a.compressedSize)}  saved ${saved}`);
    }
    for (const img of images) this.images.set(String(img.id), img);
    return images;
  }

  async compress(images) {
    if (images.length === 0) return;
    this.redraw();
    if (this.display.tty) this.ticker = setInterval(() => this.redraw(), 250);
    try {
      if (this.o.target?.percent) {
        // Each image its own target, so each its own request.
        for (const img of images) {
          if (this.interrupted) break;
          await this.compressOnce([img.id], optionsFor(this.o, img));
        }
      } else {
        await this.compressOnce(images.map((i) => i.id), optionsFor(this.o, null));
      }
    } catch (e) {
      if (e instanceof Fatal) throw e;
      throw new Fatal(`Compress failed: ${e.message}`);
    }
  }

  async compressOnce(ids, options) {
    const res = await this.client.compress({ ids, options });
    // Options that cannot work for any image are refused once, before anything is queued.
    if (!res.success) throw new Fatal(`the back-end refused to compress: ${res.error || "no reason given"}`);
  }

  onEvent(ev) {
    const img = this.images.get(String(ev.id));
    if (!img) return; // another client's image on a shared back-end, or an event of no concern here
    const id = String(ev.id);
    if (ev.kind === Kind.START) {
      img.started = true;
      this.cancelled.delete(id);
    } else if (ev.kind === Kind.UNQUEUED && this.takenBack.has(id)) {
      // Taken off the queue before it started: it will not run.
      this.cancelled.add(id);
      this.cancelledAt = Date.now();
    } else if (ev.kind === Kind.FAILED && this.takenBack.has(id)) {
      // Taken back after it had started (its start was still on its way): the back-end undid its
      // run, so the file is its original, as for any image that did not run.
      this.cancelled.add(id);
    } else if (ev.kind === Kind.RESTORED && this.takenBack.has(id) && img.result?.ok) {
      // Its result came while it was being taken back, and the Restore undid it.
      img.result = null;
      this.results = this.results.filter((i) => i !== img);
      this.cancelled.add(id);
      this.display.line(`stopped  ${this.show(img.path)}: its result was undone, the original is back`);
    } else if (ev.kind === Kind.SUCCESS || ev.kind === Kind.FAILED) {
      if (img.result) {
        this.display.line(`quorv-cli: a second result for ${img.path} was ignored`);
        return;
      }
      img.result =
        ev.kind === Kind.SUCCESS
          ? { ok: true, size: Number(ev.compressedSize), score: ev.score }
          : { ok: false, error: ev.error };
      this.results.push(img);
      this.lastResultAt = Date.now();
      this.redraw(false);
      this.printResult(img);
    }
    this.redraw();
    this.wake();
  }

  printResult(img) {
    const n = this.images.size;
    const counter = `[${String(this.results.length).padStart(String(n).length)}/${n}]`;
    const r = img.result;
    if (r.ok) {
      const saved = percent(img.originalSize - r.size, img.originalSize);
      const score = r.score === undefined ? "" : `  score ${r.score.toFixed(1)}`;
      this.display.line(`${counter} ok      ${this.show(img.path)}  ${human(img.originalSize)} → ${human(r.size)}  saved ${saved}${score}`);
    } else {
      this.display.line(`${counter} FAILED  ${this.show(img.path)}: ${this.failureText(img, "    ")}`);
    }
  }

  // A failure as a short sentence; with --raw-errors the back-end's own text follows on a line of
  // its own.
  failureText(img, indent) {
    const { short, raw } = describeFailure(img.result.error, { path: img.path, toFormat: optionsFor(this.o, null).format });
    if (!this.o.rawErrors || short === raw) return indentText(short, indent);
    return `${indentText(short, indent)}\n${indent}back-end: ${indentText(raw, `${indent}  `)}`;
  }

  // The progress bar; with `draw` false it is only updated, for the next line to show.
  redraw(draw = true) {
    if (!this.display.tty || this.images.size === 0) return;
    const all = [...this.images.values()];
    const done = all.filter((i) => i.result);
    const ok = done.filter((i) => i.result.ok);
    const before = ok.reduce((s, i) => s + i.originalSize, 0);
    const after = ok.reduce((s, i) => s + i.result.size, 0);
    const running = all.filter((i) => i.started && !i.result);
    const now = running.length ? `  now: ${basename(running[0].path)}${running.length > 1 ? ` +${running.length - 1}` : ""}` : "";
    const sizes = ok.length ? `  ${human(before)} → ${human(after)}` : "";
    const stop = this.interrupted ? "  stopping…" : "";
    const text = `${bar(done.length, all.length)} ${done.length}/${all.length}${sizes}${now}  ${elapsed(Date.now() - this.t0)}${stop}`;
    if (draw) this.display.status(text);
    else this.display.setStatus(text);
  }

  // Resolves when every image has its result, or after an interruption when nothing more is to
  // come; throws when the progress stream is lost first.
  async waitAll() {
    for (;;) {
      const waiting = [...this.images.values()].filter((i) => !i.result && !this.cancelled.has(String(i.id)));
      if (waiting.length === 0) {
        if (!this.interrupted) return;
        const quiet = Date.now() - Math.max(this.lastResultAt ?? 0, this.cancelledAt ?? 0);
        if (quiet >= GRACE_MS) return;
        await this.sleepOrWake(GRACE_MS - quiet);
        continue;
      }
      const lost = await Promise.race([this.streamEnd, new Promise((ok) => (this.wake = () => ok(undefined)))]);
      if (lost) throw lost;
      if (lost === null) return; // closed from here: the run is being stopped
    }
  }

  sleepOrWake(ms) {
    return new Promise((ok) => {
      const t = setTimeout(ok, ms);
      this.wake = () => {
        clearTimeout(t);
        ok();
      };
    });
  }

  // First Ctrl-C: take the images that have not started off the back-end's queue, all in one
  // Restore (which takes every waiting one of the request off before it acts on any), and let the
  // running ones finish. The images stay with the back-end, uncompressed.
  async interrupt() {
    this.interrupted = true;
    this.includeCtl?.abort();
    const notStarted = [...this.images.values()].filter((i) => !i.started && !i.result);
    for (const i of notStarted) {
      this.cancelled.add(String(i.id));
      this.takenBack.add(String(i.id));
    }
    this.cancelledAt = Date.now();
    this.wake();
    if (notStarted.length) {
      try {
        await this.client.restore({ ids: notStarted.map((i) => i.id) });
      } catch (e) {
        this.display.line(`quorv-cli: could not take the waiting images back: ${e.message}`);
      }
    }
    this.cancelledAt = Date.now();
    this.redraw();
    this.wake();
  }

  close() {
    clearInterval(this.ticker);
    this.display.clear();
    this.progressCtl?.abort();
    this.includeCtl?.abort();
  }

  summary(out) {
    const all = [...this.images.values()];
    const ok = all.filter((i) => i.result?.ok);
    const failed = all.filter((i) => i.result && !i.result.ok);
    const skipped = all.filter((i) => !i.result);
    const already = this.already.length;
    const before = ok.reduce((s, i) => s + i.originalSize, 0);
    const after = ok.reduce((s, i) => s + i.result.size, 0);
    const parts = [`${ok.length} compressed`, `${failed.length} failed`];
    if (skipped.length) parts.push(`${skipped.length} ${this.interrupted ? "not compressed (interrupted)" : "without a result"}`);
    if (already) parts.push(`${already} compressed already`);
    const w = String(Math.max(before, after)).length;
    const ms = Date.now() - this.t0;
    const done = ok.length + failed.length;
    const read = [...ok, ...failed].reduce((s, i) => s + i.originalSize, 0);
    const lines = [
      "",
      `Summary: ${plural(all.length + already, "file")}, ${parts.join(", ")}`,
      `  before  ${String(before).padStart(w)} bytes (${human(before)}) in the compressed files`,
      `  after   ${String(after).padStart(w)} bytes (${human(after)})`,
      `  saving  ${String(before - after).padStart(w)} bytes (${percent(before - after, before)})`,
      `  time    ${elapsed(ms)} (${(ms / 1000).toFixed(1)} s), ${rate(done, ms).toFixed(2)} images/s, ${human(Math.round(rate(read, ms)))}/s read`,
    ];
    if (failed.length) {
      lines.push("Failures:");
      for (const i of failed) lines.push(`  ${this.show(i.path)}: ${this.failureText(i, "    ")}`);
    }
    out.write(`${lines.join("\n")}\n`);
    return { failed: failed.length, skipped: skipped.length };
  }
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// --restore: the images under the paths that the back-end holds compressed are restored in one
// Restore, which has put each original back (or failed) by the time it answers unless a run of the
// image is under way; the back-end's list then says which are back, and its events say why one is
// not. Returns the counts.
async function restoreNamed(session, paths) {
  const { client, display } = session;
  const why = new Map();
  const ctl = new AbortController();
  const reading = (async () => {
    try {
      for await (const ev of client.events({}, { signal: ctl.signal })) {
        if (ev.kind === Kind.RESTORE_FAILED) why.set(String(ev.id), ev.error);
      }
    } catch {
      // Only the reasons come from here; the list below decides.
    }
  })();
  try {
    // Include makes the back-end know images it had not been shown yet (a result it compressed in
    // an earlier run is known again as compressed); errors of the walk show in the list.
    const images = await session.include(paths);
    const compressedNow = await client.images({});
    const named = new Set(images.map((i) => String(i.id)));
    const busyNow = new Set(compressedNow.busy.map(String));
    const folders = paths.map((p) => (p.endsWith("/") ? p : `${p}/`));
    const isNamed = (p) => paths.includes(p) || folders.some((f) => p.startsWith(f));
    const targets = compressedNow.images.filter(
      (i) => (named.has(String(i.id)) || isNamed(i.path)) && (i.compressedSize > 0n || busyNow.has(String(i.id))),
    );
    if (targets.length === 0) {
      display.line("nothing to restore: no image under these paths is compressed");
      return { restored: 0, failed: 0 };
    }
    await client.restore({ ids: targets.map((i) => i.id) });
    const after = await client.images({});
    const byId = new Map(after.images.map((i) => [String(i.id), i]));
    const busy = new Set(after.busy.map(String));
    let ok = 0;
    let failed = 0;
    let later = 0;
    // A failure's reason is on its way in the events; a moment is enough once the answer came.
    await sleep(200);
    for (const t of targets) {
      const id = String(t.id);
      const now = byId.get(id);
      const shown = session.show(t.path);
      if (busy.has(id)) {
        later++;
        display.line(`restoring  ${shown}: being compressed now; its original is put back when that run ends`);
      } else if (now && now.compressedSize === 0n) {
        ok++;
        display.line(`restored   ${shown}  ${human(Number(t.compressedSize))} → ${human(Number(t.originalSize))}`);
      } else {
        failed++;
        display.line(`NOT restored  ${shown}: ${why.get(id) ?? "it is still compressed"}`);
      }
    }
    display.line(`\nRestore: ${plural(targets.length, "image")}, ${ok} restored, ${failed} not restored${later ? `, ${later} when their runs end` : ""}`);
    return { restored: ok, failed };
  } finally {
    ctl.abort();
    await reading;
  }
}

// How a process ended, as a person reads it: { code, signal } or { error } of backend.mjs.
function exitText(how) {
  if (how.error) return `it could not run: ${how.error}`;
  if (how.signal) return `killed by ${how.signal}`;
  return `exit status ${how.code}`;
}

async function answers(baseUrl) {
  try {
    return (await fetch(`${baseUrl}/info`, { signal: AbortSignal.timeout(2000) })).status === 200;
  } catch {
    return false;
  }
}

async function reachable(baseUrl) {
  try {
    const r = await fetch(`${baseUrl}/info`, { signal: AbortSignal.timeout(5000) });
    if (r.status !== 200) throw new Error(`GET /info answered ${r.status}`);
  } catch (e) {
    throw new Fatal(`cannot use the back-end at ${baseUrl}: ${e.cause?.message ?? e.message}`);
  }
}

async function main(argv) {
  let o;
  try {
    o = parseArgs(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`quorv-cli: ${e.message}\n\n${usage}`);
    return EXIT_USAGE;
  }
  if (o.help) {
    process.stdout.write(usage);
    return 0;
  }
  // The back-end may run elsewhere in the file system's view of relative paths: send absolute ones.
  const paths = o.paths.map((p) => resolve(p));
  const missing = paths.filter((p) => !statSync(p, { throwIfNoEntry: false }));
  if (missing.length) {
    process.stderr.write(missing.map((p) => `quorv-cli: no such file or directory: ${p}\n`).join(""));
    return EXIT_USAGE;
  }
  if (o.out) {
    o.out = resolve(o.out);
    try {
      mkdirSync(o.out, { recursive: true });
    } catch (e) {
      process.stderr.write(`quorv-cli: cannot create the output folder: ${e.message}\n`);
      return EXIT_FAILED;
    }
  }

  const display = new Display(process.stdout, Boolean(process.stdout.isTTY));
  let be = null;
  let session = null;
  let signals = 0;
  let stopNow;
  const forced = new Promise((ok) => (stopNow = ok));
  const onSignal = () => {
    signals++;
    if (signals === 1 && session) {
      display.line("interrupted: letting running compressions finish (interrupt again to stop at once)");
      session.interrupt();
    } else {
      stopNow();
    }
  };
  process.on("SIGINT", onSignal);
  process.on("SIGTERM", onSignal);
  process.on("SIGHUP", onSignal);

  let restored = null;
  let started;
  const ownStarted = new Promise((ok) => (started = ok));
  try {
    const work = (async () => {
      if (o.connect) {
        await reachable(o.connect);
      } else {
        // The tools run with the tools directory as their working directory: a relative one would
        // name another place there.
        const binDir = resolve(o.binDir ?? toolsDir);
        be = await startOwnBackend({ port: o.port, binDir, cacheDir: resolve(o.cacheDir) }).catch(
          (e) => {
            throw new Fatal(e.message);
          },
        );
        started(be);
      }
      session = new Session(makeClient(o.connect ?? be.baseUrl), o, display);
      session.show = pathShower(paths, o.paths);
      if (signals) return;
      if (o.restore) {
        restored = await restoreNamed(session, paths);
        return;
      }
      await session.subscribe();
      if (!session.interrupted) {
        const images = await session.include(paths);
        if (!session.interrupted) await session.compress(images);
      }
      await session.waitAll();
    })();
    work.catch(() => {}); // its failure is read through the race below, or no longer matters
    // An own back-end that dies takes the run with it; say so instead of waiting for ever.
    const died = (how) => new Fatal(`the back-end stopped during the run (${exitText(how)}); its last lines:\n${be.tail()}`);
    const ownDied = ownStarted.then((b) => b.exited).then(died);
    // A lost stream or a failed call usually means the back-end is gone; its exit, which may come a
    // moment later than the broken connection, says more than the broken connection.
    const explained = work.then(
      () => null,
      async (e) => {
        if (!(e instanceof Fatal) || session?.interrupted) throw e;
        if (be) {
          const how = await Promise.race([be.exited, sleep(2000).then(() => null)]);
          if (how) return died(how);
        } else if (o.connect && !(await answers(o.connect))) {
          return new Fatal(`the back-end at ${o.connect} stopped answering during the run (${e.message})`);
        }
        throw e;
      },
    );
    explained.catch(() => {});
    const outcome = await Promise.race([explained, forced.then(() => "forced"), ownDied]);
    if (outcome === "forced") {
      session?.close();
      const running = session ? [...session.images.values()].filter((i) => i.started && !i.result) : [];
      const risk =
        be && running.length
          ? `; an image being compressed may be left beside its name under a random one: ${running.map((i) => i.path).join(", ")}`
          : "";
      process.stderr.write(`quorv-cli: stopped${risk}\n`);
      return EXIT_INTERRUPTED;
    }
    if (outcome instanceof Error) throw outcome;
    if (restored) {
      session.close();
      return restored.failed ? EXIT_FAILED : 0;
    }
    session.close();
    const { failed } = session.summary(process.stdout);
    if (session.interrupted || signals) return EXIT_INTERRUPTED;
    return failed ? EXIT_FAILED : 0;
  } catch (e) {
    session?.close();
    if (!(e instanceof Fatal)) throw e;
    if (session?.images.size) session.summary(process.stdout);
    process.stderr.write(`quorv-cli: ${e.message}\n`);
    return EXIT_FAILED;
  } finally {
    await be?.stop();
  }
}

// A reader that goes away (`quorv-cli ... | head`) must not end the run half-way: the back-end would
// be stopped in the middle of a compression.
process.stdout.on("error", () => {});
process.stderr.on("error", () => {});
process.exitCode = await main(process.argv.slice(2));
process.exit();
