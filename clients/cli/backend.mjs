// The back-end that quorv-cli starts for itself. Unlike the test helper startBackend (lib/backend.js)
// it keeps the cache directory it is given, since backups of originals compressed in place live
// there, and it runs in a process group of its own: a Ctrl-C at the terminal reaches only the CLI,
// which lets running compressions finish before it stops the back-end. A back-end killed in the
// middle of a compression would leave the image under its temporary name.
import { spawn } from "node:child_process";
import { accessSync, appendFileSync, constants, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort } from "../rpc/port.js";

const repoDir = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
// $QUORV_CORE and $QUORV_TOOLS_DIR name another build (the test suite sets them).
export const coreBin = process.env.QUORV_CORE || join(repoDir, "build/cmd/core/core");
export const toolsDir = process.env.QUORV_TOOLS_DIR || join(repoDir, "build/tools");

const live = new Set();
process.on("exit", () => {
  for (const p of live) p.kill("SIGKILL");
});

export async function startOwnBackend({ port, binDir, cacheDir }) {
  try {
    accessSync(coreBin, constants.X_OK);
  } catch {
    throw new Error(`no back-end program at ${coreBin}: build it first (bash scripts/build.sh)`);
  }
  port ??= await freePort();
  mkdirSync(cacheDir, { recursive: true });
  const argv = ["-port", String(port), "-binDir", binDir, "-cacheDir", cacheDir];
  const proc = spawn(coreBin, argv, { detached: true, stdio: ["ignore", "pipe", "pipe"] });
  // Under the end-to-end suite, its clean-up also ends a back-end that a crashed CLI left behind.
  if (process.env.QUORV_E2E_PIDS && proc.pid) appendFileSync(process.env.QUORV_E2E_PIDS, `${proc.pid}\n`);
  live.add(proc);
  // The last lines of its log, for the message when it ends early.
  let tail = "";
  const keep = (d) => (tail = (tail + d).slice(-4000));
  proc.stdout.on("data", keep);
  proc.stderr.on("data", keep);
  let gone = null;
  const exited = new Promise((ok) => {
    proc.on("error", (e) => {
      live.delete(proc);
      gone = { error: e.message };
      ok(gone);
    });
    proc.on("exit", (code, signal) => {
      live.delete(proc);
      gone = { code, signal };
      ok(gone);
    });
  });

  const baseUrl = `http://127.0.0.1:${port}`;
  const be = {
    baseUrl,
    exited,
    tail: () => tail.replace(/\x1b\[[0-9;]*m/g, ""),
    async stop() {
      if (gone) return;
      proc.kill("SIGTERM");
      const t = setTimeout(() => proc.kill("SIGKILL"), 3000);
      await exited;
      clearTimeout(t);
    },
  };
  const deadline = Date.now() + 15000;
  for (;;) {
    if (gone) throw new Error(`the back-end ${coreBin} ended at start (${JSON.stringify(gone)}):\n${be.tail()}`);
    try {
      if ((await fetch(`${baseUrl}/info`)).status === 200) return be;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await be.stop();
      throw new Error(`the back-end did not answer on ${baseUrl}:\n${be.tail()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}
