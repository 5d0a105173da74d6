// Starting and stopping the built back-end for a test file.
//
//   const be = await startBackend();          // free port, temporary cache dir, tools dir
//   ... be.baseUrl, be.port, be.cacheDir, be.output() ...
//   await be.stop();
//
// The binary is $QUORV_CORE (set by run.sh from its build directory), else build/cmd/core/core.
// Every started process is recorded in $QUORV_E2E_PIDS (when set) so run.sh can end any that a
// crashed test file left behind.
import { spawn } from "node:child_process";
import { appendFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort } from "../../../clients/rpc/port.js";

export { freePort };

export const repoDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const coreBin = process.env.QUORV_CORE || join(repoDir, "build/cmd/core/core");
export const toolsDir = process.env.QUORV_TOOLS_DIR || join(repoDir, "build/tools");

const running = new Set();
process.on("exit", () => {
  for (const p of running) p.kill("SIGKILL");
});

// Runs the binary with `args` to its end; for command-line checks.
export function runCore(args, { env = {}, timeoutMs = 10000 } = {}) {
  return new Promise((ok) => {
    const p = spawn(coreBin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    running.add(p);
    record(p.pid);
    let stdout = "";
    let stderr = "";
    p.stdout.on("data", (d) => (stdout += d));
    p.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => p.kill("SIGKILL"), timeoutMs);
    // A binary that cannot be started gives "error" and no "exit".
    p.on("error", (error) => {
      clearTimeout(timer);
      running.delete(p);
      ok({ code: null, signal: null, stdout, stderr, error });
    });
    p.on("exit", (code, signal) => {
      clearTimeout(timer);
      running.delete(p);
      ok({ code, signal, stdout, stderr });
    });
  });
}

function record(pid) {
  if (process.env.QUORV_E2E_PIDS) appendFileSync(process.env.QUORV_E2E_PIDS, `${pid}\n`);
}

// Starts a back-end and waits until GET /info answers.
export async function startBackend({ env = {}, args = [], port } = {}) {
  port ??= await freePort();
  const cacheDir = mkdtempSync(join(tmpdir(), "quorv-e2e-cache-"));
  const argv = ["-port", String(port), "-binDir", toolsDir, "-cacheDir", cacheDir, ...args];
  const proc = spawn(coreBin, argv, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  running.add(proc);
  record(proc.pid);
  let out = "";
  let err = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (err += d));
  const exited = new Promise((ok) => {
    proc.on("error", (error) => {
      running.delete(proc);
      ok({ code: null, signal: null, error: String(error) });
    });
    proc.on("exit", (code, signal) => {
      running.delete(proc);
      ok({ code, signal });
    });
  });
  let gone = null;
  exited.then((r) => (gone = r));

  const baseUrl = `http://127.0.0.1:${port}`;
  const be = {
    port,
    baseUrl,
    cacheDir,
    proc,
    exited,
    output: () => out,
    errors: () => err,
    alive: () => gone === null,
    async stop() {
      if (gone === null) {
        proc.kill("SIGTERM");
        const t = setTimeout(() => proc.kill("SIGKILL"), 3000);
        await exited;
        clearTimeout(t);
      }
      rmSync(cacheDir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 15000;
  for (;;) {
    if (gone) {
      await be.stop();
      throw new Error(`back-end exited at start (${JSON.stringify(gone)}):\n${out}\n${err}`);
    }
    try {
      const r = await fetch(`${baseUrl}/info`);
      if (r.status === 200) return be;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await be.stop();
      throw new Error(`back-end did not answer /info:\n${out}\n${err}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}
