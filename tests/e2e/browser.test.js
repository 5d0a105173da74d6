// The browser page in a real headless browser (Debian's chromium through puppeteer-core), used as a
// person uses it: add folders, compress with and without options, watch states and totals, open
// the before/after view, restore, remove, reload, a second tab, and the back-end going away and
// coming back. Each step checks what the page shows against the files on disk.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { launchBrowser, screenshot } from "./lib/browser.js";
import { cacheName, makeImageTree } from "./lib/task_images.js";

const work = mkdtempSync(join(tmpdir(), "quorv-e2e-browser-"));
const tree = makeImageTree(join(work, "photos"));
const originals = new Map(tree.images.map((p) => [p, readFileSync(p)]));
const outDir = join(work, "out");

let be;
let browser;
let page;
before(async () => {
  be = await startBackend();
  browser = await launchBrowser();
  page = await browser.open(`${be.baseUrl}/`);
});
after(async () => {
  await browser?.close();
  await be?.stop();
  rmSync(work, { recursive: true, force: true });
});

const PATIENCE = { timeout: 120000 };

// Every row the page has drawn: { id, name, path, original, compressed, state, text, selected }.
const drawnRows = (p = page) =>
  p.$$eval(".item:not([hidden])", (els) =>
    els
      .map((el) => ({
        id: Number(el.dataset.id),
        name: el.querySelector(".name").textContent,
        path: el.querySelector(".name").title,
        original: Number(el.querySelector(".original").dataset.bytes),
        compressed: el.querySelector(".compressed").dataset.bytes ? Number(el.querySelector(".compressed").dataset.bytes) : 0,
        state: el.querySelector(".state").dataset.state,
        text: el.querySelector(".state").textContent,
        selected: el.querySelector(".check").checked,
      }))
      .sort((a, b) => a.id - b.id),
  );
const rowByPath = async (path, p = page) => (await drawnRows(p)).find((r) => r.path === path);
// Totals, counts and buttons are drawn once a frame: this waits for the next one.
const drawn = (p = page) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const totals = async (p = page) => {
  await drawn(p);
  return p.$eval("#totals", (el) => ({ ...el.dataset, text: el.textContent }));
};

const waitConnected = (p = page) => p.waitForSelector('#conn[data-state="connected"]', PATIENCE);

// Adds paths through the text box and waits for the final answer; returns the status texts seen.
async function addPaths(paths, p = page) {
  await waitConnected(p);
  await p.waitForFunction(() => !document.getElementById("addBtn").disabled, PATIENCE);
  await p.evaluate(() => {
    const s = document.getElementById("includeStatus");
    window.includeTexts = [];
    delete s.dataset.state;
    new MutationObserver(() => window.includeTexts.push(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
  });
  await p.$eval("#paths", (el, text) => (el.value = text), paths.join("\n"));
  await p.click("#addBtn");
  await p.waitForFunction(() => ["done", "failed"].includes(document.getElementById("includeStatus").dataset.state), PATIENCE);
  assert.equal(await p.$eval("#includeStatus", (el) => el.dataset.state), "done");
  return p.evaluate(() => window.includeTexts);
}

// Makes exactly the rows with these ids selected, by clicking their boxes.
async function select(ids) {
  await page.evaluate((want) => {
    for (const el of document.querySelectorAll(".item:not([hidden])")) {
      const box = el.querySelector(".check");
      if (box.checked !== want.includes(Number(el.dataset.id))) box.click();
    }
  }, ids);
  await waitSelected(ids.length);
}

// The count is drawn with the next frame.
const waitSelected = (n) =>
  page.waitForFunction((text) => document.getElementById("selCount").textContent === text, PATIENCE, `${n} selected`);

const ended = (s) => s === "done" || s === "failed";
async function waitEnded(ids) {
  await page.waitForFunction(
    (want) =>
      want.every((id) => {
        const s = document.querySelector(`.item[data-id="${id}"]:not([hidden]) .state`)?.dataset.state;
        return s === "done" || s === "failed";
      }),
    PATIENCE,
    ids,
  );
}

// Records every state each row passes through from now on.
const watchStates = () =>
  page.evaluate(() => {
    window.seenStates = {};
    new MutationObserver((records) => {
      for (const r of records) {
        const id = r.target.closest(".item").dataset.id;
        (window.seenStates[id] ??= []).push(r.target.dataset.state);
      }
    }).observe(document.getElementById("list"), { attributes: true, attributeFilter: ["data-state"], subtree: true });
  });

test("the page and its files carry a policy that admits only its own origin; other paths are still unknown", async () => {
  for (const [path, type] of [
    ["/", "text/html; charset=utf-8"],
    ["/page.js", "text/javascript; charset=utf-8"],
    ["/page.css", "text/css; charset=utf-8"],
  ]) {
    const r = await fetch(`${be.baseUrl}${path}`);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get("content-type"), type, path);
    const csp = r.headers.get("content-security-policy");
    assert.match(csp, /default-src 'none'/, path);
    assert.match(csp, /script-src 'self';/, path);
    assert.match(csp, /connect-src 'self';/, path);
    assert.match(csp, /frame-ancestors 'none'/, path);
    assert.doesNotMatch(csp, /unsafe|\*|http/, path);
    assert.equal(r.headers.get("x-frame-options"), "DENY", path);
    assert.equal(r.headers.get("x-content-type-options"), "nosniff", path);
  }
  const html = await (await fetch(`${be.baseUrl}/`)).text();
  // Nothing from elsewhere and no inline script: every src and href names a path of this origin.
  for (const [, url] of html.matchAll(/(?:src|href)="([^"]*)"/g)) assert.match(url, /^\/[^/]/);
  assert.doesNotMatch(html, /<script>|<script [^>]*>[^<]/);

  for (const path of ["/index.html", "//", "/page", "/app.js", "/Page.js", "/image", "/favicon.ico"]) {
    const r = await fetch(`${be.baseUrl}${path}`, { redirect: "manual" });
    assert.equal(r.status, 404, path);
    assert.equal(await r.text(), "404 page not found", path);
  }
  assert.equal((await fetch(`${be.baseUrl}/`, { method: "HEAD" })).status, 404);
  // The loopback Host guard holds for the page as for every request.
  const foreign = await new Promise((ok, fail) => {
    const req = request({ host: "127.0.0.1", port: be.port, path: "/", headers: { Host: "evil.example:8080" } }, (res) => {
      res.resume();
      ok(res.statusCode);
    });
    req.on("error", fail);
    req.end();
  });
  assert.equal(foreign, 403);
});

test("a folder added by path lists its images with their sizes, and the page shows it is connected", async () => {
  await waitConnected();
  assert.equal(await page.$eval("#empty", (el) => el.hidden), false);
  const texts = await addPaths([tree.root]);
  assert.match(texts.at(-1), /^5 new images added$/);
  const rows = await drawnRows();
  assert.deepEqual(
    rows.map((r) => r.path),
    tree.images,
  );
  for (const r of rows) {
    assert.equal(r.name, basename(r.path));
    assert.equal(r.original, statSync(r.path).size, r.path);
    assert.equal(r.state, "");
  }
  const t = await totals();
  assert.equal(t.images, "5");
  assert.equal(t.done, "0");
  assert.equal(await page.$eval("#empty", (el) => el.hidden), true);
});

test("compress in place without options: each row goes waiting, running, then done or failed; totals and files agree", async () => {
  const rows = await drawnRows();
  const chosen = rows.slice(0, 3);
  await select(chosen.map((r) => r.id));
  await watchStates();
  await page.click("#compressBtn");
  await waitEnded(chosen.map((r) => r.id));
  await page.waitForFunction(() => document.getElementById("progressText").textContent === "3 / 3" || document.getElementById("progressText").textContent === "", PATIENCE);

  const seen = await page.evaluate(() => window.seenStates);
  let done = 0;
  for (const before of chosen) {
    const r = await rowByPath(before.path);
    const states = seen[r.id] ?? [];
    assert.equal(states[0], "waiting", `${r.path}: ${states}`);
    assert.ok(states.includes("running"), `${r.path}: ${states}`);
    assert.ok(ended(states.at(-1)), `${r.path}: ${states}`);
    const onDisk = readFileSync(r.path);
    if (r.state === "done") {
      done++;
      assert.equal(r.compressed, onDisk.length, r.path);
      assert.ok(r.compressed < r.original, r.path);
      assert.match(r.text, /^done$/);
      // In place: the original is kept in the cache directory's backups.
      assert.deepEqual(readFileSync(join(be.cacheDir, "backup", cacheName(r.path))), originals.get(r.path));
    } else {
      assert.match(r.text, /^failed: \S/, r.path);
      assert.deepEqual(onDisk, originals.get(r.path), `${r.path} is untouched after ${r.text}`);
    }
  }
  assert.ok(done >= 2, "the JPEG and the PNG of the tree compress");
  const t = await totals();
  assert.equal(Number(t.done), done);
  assert.equal(Number(t.waiting) + Number(t.running), 0);
  const saved = chosen.length && (await drawnRows()).filter((r) => r.state === "done").reduce((s, r) => s + r.original - r.compressed, 0);
  assert.equal(Number(t.saved), saved);
});

test("compress with options: WebP into an output folder, the outputs on disk match the rows", async () => {
  mkdirSync(outDir, { recursive: true });
  const rows = (await drawnRows()).slice(3);
  await select(rows.map((r) => r.id));
  await page.$eval("#outputDir", (el, v) => (el.value = v), outDir);
  await page.select("#format", "webp_lossy");
  await page.click("#compressBtn");
  await waitEnded(rows.map((r) => r.id));
  for (const before of rows) {
    const r = await rowByPath(before.path);
    const out = join(outDir, `${basename(r.path)}.webp`);
    assert.deepEqual(readFileSync(r.path), originals.get(r.path), "the source stays as it was");
    if (r.state === "done") {
      assert.equal(statSync(out).size, r.compressed, out);
      assert.equal(readFileSync(out).subarray(8, 12).toString("latin1"), "WEBP");
    } else {
      assert.equal(existsSync(out), false, `${out} after ${r.text}`);
    }
  }
  assert.ok((await drawnRows()).slice(3).some((r) => r.state === "done"));
  await page.$eval("#outputDir", (el) => (el.value = ""));
  await page.select("#format", "");
  await screenshot(page, "page-list.png");
});

test("the before/after view shows both pictures, a small one at 1:1, with a slider over them", async () => {
  const r = (await drawnRows()).find((x) => x.state === "done" && x.path.endsWith(".jpg"));
  assert.ok(r, "a compressed JPEG");
  await page.evaluate((id) => document.querySelector(`.item[data-id="${id}"] .name`).click(), r.id);
  await page.waitForSelector('#viewer[data-loaded="both"]', PATIENCE);
  const view = await page.evaluate(() => {
    const b = document.getElementById("before");
    const a = document.getElementById("after");
    return {
      before: [b.naturalWidth, b.naturalHeight, b.getBoundingClientRect().width],
      after: [a.naturalWidth, a.naturalHeight, a.getBoundingClientRect().width],
      scale: document.getElementById("viewer").dataset.scale,
      clip: document.getElementById("afterClip").style.clipPath,
      left: b.getBoundingClientRect().left - document.getElementById("stage").getBoundingClientRect().left,
      note: document.getElementById("viewerNote").textContent,
      beforeSrc: b.src,
      afterSrc: a.src,
    };
  });
  assert.deepEqual(view.before, [320, 240, 320]);
  assert.deepEqual(view.after, [320, 240, 320]);
  assert.equal(view.scale, "1", "a picture smaller than the window is not blown up");
  assert.match(view.beforeSrc, new RegExp(`/image/${r.id}/original\\?`));
  assert.match(view.afterSrc, new RegExp(`/image/${r.id}/compressed\\?`));
  // The line is at the middle of the picture, which is centred in the window.
  assert.equal(view.clip, `inset(0px 0px 0px ${view.left + 160}px)`);
  assert.match(view.note, /→/);
  // The slider moves the line between the two, across the picture.
  await page.$eval("#slider", (el) => {
    el.value = "25";
    el.dispatchEvent(new Event("input"));
  });
  assert.equal(await page.$eval("#afterClip", (el) => el.style.clipPath), `inset(0px 0px 0px ${view.left + 80}px)`);
  await screenshot(page, "page-before-after.png");
  await page.click("#viewerClose");
  assert.equal(await page.$eval("#viewer", (el) => el.hidden), true);
});
// Zooming, moving and the slider on a large photo: browser_compare.test.js.

test("restore puts the originals back and the rows say so", async () => {
  const inPlace = (await drawnRows()).slice(0, 3).filter((r) => r.state === "done");
  await select(inPlace.map((r) => r.id));
  await page.click("#restoreBtn");
  await page.waitForFunction(
    (ids) => ids.every((id) => document.querySelector(`.item[data-id="${id}"] .state`).dataset.state === ""),
    PATIENCE,
    inPlace.map((r) => r.id),
  );
  for (const before of inPlace) {
    const r = await rowByPath(before.path);
    assert.equal(r.compressed, 0);
    assert.deepEqual(readFileSync(r.path), originals.get(r.path), r.path);
  }

  // Compressed again at once, while the page may still be reading the list after the restore:
  // that older answer must not undo what the new events say.
  const ids = inPlace.map((r) => r.id);
  await page.click("#compressBtn");
  await waitEnded(ids);
  for (const before of inPlace) {
    const r = await rowByPath(before.path);
    assert.equal(r.state, "done", r.path);
    assert.equal(r.compressed, statSync(r.path).size, r.path);
  }
  await page.click("#restoreBtn");
  await page.waitForFunction((want) => want.every((id) => document.querySelector(`.item[data-id="${id}"] .state`).dataset.state === ""), PATIENCE, ids);
  await page.waitForFunction(() => document.getElementById("actionStatus").textContent.endsWith("restored"), PATIENCE);
  await select([]);
});

test("a reload and a second tab show the images the back-end holds, with their states; the first tab still follows", async () => {
  const shown = await drawnRows();
  await page.reload({ waitUntil: "load" });
  await waitConnected();
  await page.waitForFunction((n) => document.querySelectorAll(".item:not([hidden])").length === n, PATIENCE, shown.length);
  const strip = (rows) => rows.map(({ selected, ...r }) => r);
  // Every state comes from the back-end, a failure's text included.
  assert.deepEqual(strip(await drawnRows()), strip(shown));

  const second = await browser.open(`${be.baseUrl}/`);
  await waitConnected(second);
  await second.waitForFunction((n) => document.querySelectorAll(".item:not([hidden])").length === n, PATIENCE, shown.length);
  assert.deepEqual(strip(await drawnRows(second)), strip(shown));
  assert.deepEqual(second.problems(), []);
  await second.close();

  // The back-end sends events to its latest subscriber only, and the second tab's leaving emptied
  // that place: the first tab still learns how its next compression ends.
  const a = await rowByPath(tree.images[0]);
  assert.equal(a.state, "");
  await select([a.id]);
  await page.click("#compressBtn");
  await waitEnded([a.id]);
  const done = await rowByPath(tree.images[0]);
  assert.equal(done.state, "done");
  assert.equal(done.compressed, statSync(done.path).size);
  await select([]);
});

test("a large folder: the live count while it is walked, a list that draws only what is in view, then remove", async () => {
  const dir = join(work, "many");
  mkdirSync(dir);
  cpSync(tree.images[4], join(dir, "seed.png"));
  const n = 20000;
  for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}.jpg`), "");
  const texts = await addPaths([dir]);
  assert.equal(texts.at(-1), `${n + 1} new images added`);
  const live = texts.filter((t) => t.startsWith("adding… ") && t !== "adding…");
  assert.ok(live.length >= 1, `no count while walking: ${texts}`);
  for (const t of live) assert.match(t, /^adding… \d+ found(: (f\d{5}\.jpg|seed\.png))?$/);
  assert.equal((await totals()).images, String(n + 6));
  // Only the rows in view exist as elements.
  assert.ok((await page.$$eval(".item", (els) => els.length)) < 80);

  await page.$eval("#list", (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(() => [...document.querySelectorAll(".item:not([hidden]) .name")].some((e) => e.textContent === "seed.png"), PATIENCE);

  // Select all, then keep the tree's images: remove the folder's.
  await page.click("#selectAll");
  await waitSelected(n + 6);
  await page.click("#selectAll");
  await waitSelected(0);
  await page.click("#selectAll");
  await page.$eval("#list", (el) => (el.scrollTop = 0));
  await page.waitForFunction(() => document.querySelector(".item:not([hidden]) .name")?.textContent === "a.jpg", PATIENCE);
  await page.evaluate(() => {
    for (const box of [...document.querySelectorAll(".item:not([hidden]) .check")].slice(0, 5)) box.click();
  });
  await waitSelected(n + 1);
  await page.click("#removeBtn");
  await page.waitForFunction(() => document.getElementById("totals").dataset.images === "5", PATIENCE);
  assert.deepEqual(
    (await drawnRows()).map((r) => r.path),
    tree.images,
  );
  // Removing forgets the images; their files stay.
  assert.equal(existsSync(join(dir, "f19999.jpg")), true);
  assert.equal(existsSync(join(dir, "seed.png")), true);
});

test("the back-end stopped: the page says so; started again: it reconnects and shows what the new one holds", async () => {
  const port = be.port;
  await be.stop();
  await page.waitForSelector('#conn[data-state="offline"]', PATIENCE);
  assert.equal(await page.$eval("#offline", (el) => el.hidden), false);
  await drawn();
  assert.equal(await page.$eval("#addBtn", (el) => el.disabled), true);
  assert.equal(await page.$eval("#compressBtn", (el) => el.disabled), true);

  be = await startBackend({ port });
  await waitConnected();
  assert.equal(await page.$eval("#offline", (el) => el.hidden), true);
  // A new back-end holds nothing: the list says so rather than showing images it cannot act on.
  await page.waitForFunction(() => document.getElementById("totals").dataset.images === "0", PATIENCE);
  assert.equal(await page.$eval("#empty", (el) => el.hidden), false);

  // And it works again: add and compress one image.
  const one = join(work, "again");
  mkdirSync(one);
  writeFileSync(join(one, "a.jpg"), originals.get(tree.images[0]));
  await addPaths([one]);
  const [r] = await drawnRows();
  await select([r.id]);
  await page.click("#compressBtn");
  await waitEnded([r.id]);
  const after = await rowByPath(join(one, "a.jpg"));
  assert.equal(after.state, "done");
  assert.equal(after.compressed, statSync(join(one, "a.jpg")).size);

  // While it was gone the page's own requests failed; nothing else went wrong.
  const problems = page.problems().filter((p) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(p));
  assert.deepEqual(problems, []);
});
