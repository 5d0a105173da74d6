// Helpers for the tests that act on task images: real image files made with ImageMagick, the
// Include stream, a CompressProgress subscription that is known to be in place, the image route,
// and the cache directory's file names.
//
//   const tree = makeImageTree(dir);                 // JPEG, PNG, GIF files and some non-images
//   const inc = await include(client, [tree.root]);  // { progress, final }
//   const progress = await subscribeProgress(client, probeId);
//   await progress.waitEnded(ids); progress.of(id) -> [START, SUCCESS|FAILED]; progress.close();
//   await progress.waitEvents(id, 4);  // a second run of the same image has ended too
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { collect } from "./client.js";

export const START = 0;
export const SUCCESS = 1;
export const FAILED = 2;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A folder tree with five images (JPEG with EXIF, PNG, GIF, a .jpeg and an upper-case .PNG) and
// files that are not images. `images` lists the image files in ascending byte order of their paths.
export function makeImageTree(root) {
  mkdirSync(join(root, "sub/deep"), { recursive: true });
  mkdirSync(join(root, "sub/empty"), { recursive: true });
  const make = (rel, ...args) => {
    const p = join(root, rel);
    execFileSync("convert", [...args, p]);
    return p;
  };
  const a = make("a.jpg", "-seed", "11", "-size", "320x240", "plasma:fractal", "-quality", "95");
  execFileSync("exiftool", ["-q", "-overwrite_original", "-Artist=e2e", "-Make=Quorv", a]);
  make("b.png", "-seed", "12", "-size", "200x150", "plasma:fractal");
  make("sub/c.gif", "-seed", "13", "-size", "120x90", "plasma:fractal");
  make("sub/d.jpeg", "-seed", "14", "-size", "160x120", "plasma:fractal", "-quality", "98");
  make("sub/deep/e.PNG", "-size", "64x64", "gradient:red-blue");
  writeFileSync(join(root, "readme.txt"), "not an image\n");
  writeFileSync(join(root, "sub/data.bin"), Buffer.from([0, 1, 2, 3]));
  const images = ["a.jpg", "b.png", "sub/c.gif", "sub/d.jpeg", "sub/deep/e.PNG"].map((r) => join(root, r));
  return { root, images };
}

// Runs Include to its end: the progress messages and the final one.
export async function include(client, paths) {
  const r = await collect((signal) => client.include({ paths }, { signal }));
  if (r.error) throw r.error;
  const final = r.messages.at(-1);
  return { progress: r.messages.slice(0, -1), final, times: r.times };
}

// Subscribes to CompressProgress and makes sure the subscription is held before returning: the
// probe image is compressed until one of its events arrives (its later runs fail with
// ALREADY_COMPRESSED, which is just as good). Events of the probe are left out of what it reports.
export async function subscribeProgress(client, probeId) {
  let ctl;
  let reading;
  let failure = null;
  const events = [];
  const open = () => {
    ctl = new AbortController();
    const signal = ctl.signal;
    reading = (async () => {
      try {
        for await (const ev of client.compressProgress({}, { signal })) events.push(ev);
      } catch (e) {
        if (!signal.aborted) failure = e;
      }
    })();
  };
  const waitUntil = async (pred, ms, what) => {
    const end = Date.now() + ms;
    while (!pred()) {
      if (failure) throw failure;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(20);
    }
  };
  open();
  for (let i = 1; ; i++) {
    await client.compress({ ids: [probeId] });
    try {
      await waitUntil(() => events.some((e) => e.id === probeId), 500, "the probe");
      break;
    } catch (e) {
      if (i >= 30) throw e;
      // An earlier subscription that ended late empties the holder whichever stream it holds:
      // subscribe anew.
      if (i % 4 === 0) {
        ctl.abort();
        await reading;
        open();
      }
    }
  }
  const mine = () => events.filter((e) => e.id !== probeId);
  const ended = (id) => mine().some((e) => e.id === id && e.status !== START);
  return {
    all: mine,
    of: (id) => mine().filter((e) => e.id === id),
    async waitEnded(ids, ms = 120000) {
      await waitUntil(() => ids.every(ended), ms, `the end events of ${ids}`);
    },
    // Waits until image `id` has had n events.
    async waitEvents(id, n, ms = 30000) {
      await waitUntil(() => mine().filter((e) => e.id === id).length >= n, ms, `${n} events of ${id}`);
    },
    // Leaves, then gives the server time to notice (it checks about every 100 ms), so that this
    // subscription's end cannot empty the holder of the next one.
    async close() {
      ctl.abort();
      await reading;
      await sleep(600);
    },
  };
}

// GET /image/:id/:type as { status, type, body }.
export async function getImage(baseUrl, id, type) {
  const r = await fetch(`${baseUrl}/image/${id}/${type}`);
  return { status: r.status, type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) };
}

// The cache file name of an image path: URL-safe base64 with padding.
export function cacheName(path) {
  return Buffer.from(path).toString("base64").replaceAll("+", "-").replaceAll("/", "_");
}

export const contentTypeOf = (path) =>
  ({ jpg: "image/jpeg", jpeg: "image/jpeg", png: "image/png", gif: "image/gif", webp: "image/webp" })[
    path.split(".").at(-1).toLowerCase()
  ];

export const isPNG = (b) => b.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
export const isWebP = (b) => b.subarray(0, 4).toString("latin1") === "RIFF" && b.subarray(8, 12).toString("latin1") === "WEBP";
