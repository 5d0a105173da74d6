// One back-end of the sweep and the images it is compressing. A lane starts the built back-end on a
// free port with a cache directory of its own, holds its one progress subscription, and runs one
// image at a time per call of `run` (several calls at once use the back-end's worker pool). A run
// that passes its time limit is a hang: the back-end is killed and started again. A back-end that
// dies fails the runs in flight and is started again for the next ones.
import { spawn } from "node:child_process";
import { appendFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { CompressProgressResponse_Status as Status, makeClient } from "../../../clients/rpc/node.js";
import { freePort } from "../../../clients/rpc/port.js";

export class Lane {
  constructor({ core, tools, cacheDir, timeoutMs, log }) {
    this.core = core;
    this.tools = tools;
    this.cacheDir = cacheDir;
    this.timeoutMs = timeoutMs;
    this.log = log;
    this.inFlight = new Map(); // id -> { resolve, started }
    this.starting = null;
    this.generation = 0;
  }

  async ensure() {
    if (this.ready && !this.gone) return;
    if (!this.starting) this.starting = this.start().finally(() => (this.starting = null));
    await this.starting;
  }

  async start() {
    mkdirSync(this.cacheDir, { recursive: true });
    const port = await freePort();
    const proc = spawn(this.core, ["-port", String(port), "-binDir", this.tools, "-cacheDir", this.cacheDir], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    // The calling script's clean-up ends a back-end that a crash of the sweep left behind.
    if (process.env.QUORV_E2E_PIDS && proc.pid) appendFileSync(process.env.QUORV_E2E_PIDS, `${proc.pid}\n`);
    this.generation++;
    const gen = this.generation;
    this.ready = false;
    this.proc = proc;
    this.gone = null;
    let tail = "";
    const keep = (d) => (tail = (tail + d).slice(-3000));
    proc.stdout.on("data", keep);
    proc.stderr.on("data", keep);
    this.tail = () => tail;
    this.exited = new Promise((ok) => {
      proc.on("error", (e) => ok((this.gone = { error: e.message })));
      proc.on("exit", (code, signal) => ok((this.gone = { code, signal })));
    });
    this.exited.then((how) => {
      if (gen !== this.generation) return;
      const why = how.error ? `could not run: ${how.error}` : how.signal ? `killed by ${how.signal}` : `exit status ${how.code}`;
      // Runs that were in flight beside a hang were not at fault: they are run again.
      const r = this.killedGen === gen ? { requeue: true } : { died: why };
      for (const [, f] of this.inFlight) f.resolve(r);
      this.inFlight.clear();
    });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 20000;
    for (;;) {
      if (this.gone) throw new Error(`the back-end ended at start: ${JSON.stringify(this.gone)}\n${tail}`);
      try {
        if ((await fetch(`${base}/info`)).status === 200) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        proc.kill("SIGKILL");
        throw new Error(`the back-end did not answer on ${base}\n${tail}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    this.client = makeClient(base);
    await this.subscribe(gen);
    this.ready = true;
  }

  // The back-end holds one progress stream; it sends the answer's headers as the call begins.
  async subscribe(gen) {
    const ctl = new AbortController();
    this.progressCtl = ctl;
    let headers;
    const got = new Promise((ok) => (headers = ok));
    const stream = this.client.compressProgress({}, { signal: ctl.signal, onHeader: () => headers() });
    (async () => {
      try {
        for await (const ev of stream) this.onEvent(ev);
      } catch {
        // the back-end went away, or the stream was closed from here
      }
    })();
    await Promise.race([got, new Promise((ok) => setTimeout(ok, 3000))]);
    if (gen !== this.generation) throw new Error("the back-end was restarted while subscribing");
  }

  onEvent(ev) {
    const f = this.inFlight.get(String(ev.id));
    if (!f) return;
    if (ev.status === Status.START) {
      f.started();
      return;
    }
    this.inFlight.delete(String(ev.id));
    f.resolve(
      ev.status === Status.SUCCESS
        ? { ok: true, size: Number(ev.compressedSize), score: ev.score }
        : { ok: false, error: ev.error },
    );
  }

  // Compresses the one image at `path` with `options` (a function of its original size, for a
  // target size); `onResult` is awaited with a success, then with `restore` the image is restored.
  // Resolves with
  //   { ok, size, score } | { ok: false, error } | { died } | { hang } | { setup }
  // plus { restored } when a restore was made.
  async run(path, options, { restore = false, onResult = null } = {}) {
    try {
      await this.ensure();
    } catch (e) {
      return { setup: `the back-end could not be started: ${e.message}` };
    }
    const gen = this.generation;
    const client = this.client;
    let images;
    try {
      let final = null;
      for await (const m of client.include({ paths: [path] })) if (m.done) final = m;
      images = final?.images ?? [];
    } catch (e) {
      return this.callFailed(gen, `Include failed: ${e.message}`);
    }
    if (images.length !== 1) return { notIncluded: true };
    const img = images[0];
    const id = String(img.id);
    let timer;
    const result = new Promise((resolve) => {
      const f = {
        resolve: (r) => {
          clearTimeout(timer);
          resolve(r);
        },
        started: () => {},
      };
      this.inFlight.set(id, f);
      // The limit counts from the request: the sweep never gives a back-end more images than its
      // pool runs at once, so a queued image does not wait long.
      timer = setTimeout(() => {
        this.inFlight.delete(id);
        resolve({ hang: true });
      }, this.timeoutMs);
    });
    try {
      await client.compress({ ids: [img.id], options: options(Number(img.originalSize)) });
    } catch (e) {
      this.inFlight.delete(id);
      clearTimeout(timer);
      return this.callFailed(gen, `Compress failed: ${e.message}`);
    }
    const r = await result;
    if (r.hang) {
      this.log(`hang: ${path}: killing the back-end`);
      this.killedGen = gen;
      this.kill();
      return r;
    }
    if (r.died || r.requeue) return r;
    // The result is looked at before the restore takes it away.
    if (r.ok && onResult) r.checked = await onResult(r);
    if (restore && r.ok) {
      try {
        await client.restore({ ids: [img.id] });
        r.restored = true;
      } catch (e) {
        r.restoreError = e.message;
      }
    }
    // The image is done with; a later image of the same name in another folder is another path.
    try {
      await client.remove({ ids: [img.id] });
    } catch {
      // a back-end that died after the result: the next run starts a new one
    }
    return r;
  }

  // A call that broke: the back-end was killed here for another run's hang (run it again), or it
  // died (its exit may come a moment after the broken connection), or the call itself failed.
  async callFailed(gen, text) {
    if (gen === this.generation && !this.gone) await Promise.race([this.exited, new Promise((ok) => setTimeout(ok, 2000))]);
    if (this.killedGen === gen) return { requeue: true };
    if (this.gone || gen !== this.generation) return { died: this.diedText() };
    return { setup: text };
  }

  diedText() {
    const how = this.gone;
    if (!how) return "the connection to the back-end broke";
    return how.error ? `could not run: ${how.error}` : how.signal ? `killed by ${how.signal}` : `exit status ${how.code}`;
  }

  kill() {
    if (this.proc && !this.gone) this.proc.kill("SIGKILL");
  }

  async stop() {
    this.progressCtl?.abort();
    if (!this.proc || this.gone) return;
    this.proc.kill("SIGTERM");
    const t = setTimeout(() => this.proc.kill("SIGKILL"), 3000);
    await this.exited;
    clearTimeout(t);
  }
}

export const cacheDirFor = (scratch, i) => join(scratch, `cache-${i}`);
