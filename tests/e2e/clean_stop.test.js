// The clean stop during conversions and re-encodings that the back-end prepares itself: a WebP kept
// as WebP, a turned JPEG into AVIF and a turned PNG into WebP are decoded here, turned upright and
// handed to the encoder as a scratch picture before any tool runs. SIGTERM at the START event of a
// large picture lands in that preparation, where there is no tool to kill; SIGTERM once the
// encoder's process is there lands in the tool. Either way the process exits with status 0 within
// 2 seconds, the folder holds the image under its own name (the original, or the whole result with
// the original in its backup) and no temporary name, and no record is left that would touch the
// folder again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend, toolsDir } from "./lib/backend.js";
import { jpeg, png } from "./lib/bad_images.js";
import { makeClient } from "./lib/client.js";
import { heldProgress, includeAll } from "./lib/runs.js";
import { START, cacheName } from "./lib/task_images.js";

// Large enough that decoding, turning and writing the scratch picture take a good while.
const W = 4000;
const H = 3000;

const turned = (path) => execFileSync("exiftool", ["-q", "-overwrite_original", "-n", "-Orientation=6", path]);

const cases = [
  {
    name: "a WebP kept as WebP",
    file: "photo.webp",
    make(dir) {
      const src = join(dir, "src.png");
      writeFileSync(src, png(W, H, 5));
      execFileSync(join(toolsDir, "cwebp"), ["-q", "95", src, "-o", join(dir, this.file)], { stdio: "ignore" });
      rmSync(src);
    },
    options: {},
    result: "photo.webp",
    tool: "cwebp",
  },
  {
    name: "a turned JPEG into AVIF",
    file: "photo.jpg",
    make(dir) {
      writeFileSync(join(dir, this.file), jpeg(W, H, 6));
      turned(join(dir, this.file));
    },
    options: { format: "avif" },
    result: "photo.avif",
    tool: "avifenc",
  },
  {
    name: "a turned PNG into WebP",
    file: "shot.png",
    make(dir) {
      writeFileSync(join(dir, this.file), png(W, H, 7));
      turned(join(dir, this.file));
    },
    options: { format: "webp_lossy" },
    result: "shot.webp",
    tool: "cwebp",
  },
];

// The names of the back-end's child processes.
function children(pid) {
  const names = [];
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const m = readFileSync(`/proc/${p}/stat`, "utf8").match(/^\d+ \((.*)\) \S (\d+)/);
      if (m && Number(m[2]) === pid) names.push(m[1]);
    } catch {
      // ended meanwhile
    }
  }
  return names;
}

async function until(pred, what, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Each picture is made once (the JPEG encoder of the fixtures is slow at this size) and copied.
let fixtures;
before(() => {
  fixtures = mkdtempSync(join(tmpdir(), "quorv-e2e-stop-fixtures-"));
  for (const c of cases) c.make(fixtures);
});
after(() => rmSync(fixtures, { recursive: true, force: true }));

for (const c of cases) {
  for (const at of ["START", "tool"]) {
    test(`SIGTERM at ${at === "START" ? "the START event" : "the encoder's start"}: ${c.name} in place`, async () => {
      const dir = mkdtempSync(join(tmpdir(), "quorv-e2e-stop-"));
      const cache = mkdtempSync(join(tmpdir(), "quorv-e2e-stop-cache-"));
      try {
        const original = readFileSync(join(fixtures, c.file));
        writeFileSync(join(dir, c.file), original);
        const be = await startBackend({ args: ["-cacheDir", cache] });
        const client = makeClient(be.baseUrl);
        const sub = await heldProgress(client);
        const [img] = await includeAll(client, [join(dir, c.file)]);
        await client.compress({ ids: [img.id], options: c.options });
        if (at === "START") {
          await sub.until((evs) => evs.some((e) => e.id === img.id && e.status === START), 60000, "the START event");
        } else {
          await until(() => children(be.proc.pid).includes(c.tool), `${c.tool} to run`);
        }
        const sent = Date.now();
        be.proc.kill("SIGTERM");
        const exit = await be.exited;
        const ms = Date.now() - sent;
        assert.deepEqual(exit, { code: 0, signal: null }, be.output().slice(-2000));
        assert.ok(ms < 2000, `the exit took ${ms} ms`);
        await be.stop();

        const left = readdirSync(dir).sort();
        const backup = join(cache, "backup", cacheName(join(dir, c.file)));
        if (left.includes(c.file)) {
          assert.deepEqual(left, [c.file], `${c.name}: the folder holds ${left.join(", ")}`);
          assert.ok(readFileSync(join(dir, c.file)).equals(original), `${c.name}: the image changed`);
        } else {
          // The run had ended before the stop: its result, with the original in the backup.
          assert.deepEqual(left, [c.result], `${c.name}: the folder holds ${left.join(", ")}`);
          assert.ok(existsSync(backup) && readFileSync(backup).equals(original), `${c.name}: no backup of the original`);
        }
        // A record kept for the next start must find nothing left to do there.
        const again = await startBackend({ args: ["-cacheDir", cache] });
        await again.stop();
        assert.deepEqual(readdirSync(dir).sort(), left, `${c.name}: the next start changed the folder`);
        assert.deepEqual(existsSync(join(cache, "journal")) ? readdirSync(join(cache, "journal")) : [], []);
      } finally {
        rmSync(dir, { recursive: true, force: true });
        rmSync(cache, { recursive: true, force: true });
      }
    });
  }
}
