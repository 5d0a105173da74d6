// The page as a photographer uses it, in headless chromium: a Stop in the middle of a batch, two
// windows and a reload that agree with Images, the prompt before Remove deletes backups, the
// viewer as a modal dialog driven by the keyboard and at a pixel ratio of 2, refusals of options
// that cannot work, filtering, sorting and the end-of-batch summary, and axe-core's checks.
//
// The Stop test runs a back-end whose JPEG encoder waits at a gate (a file this test creates): the
// batch is stopped while its first images are held running and the rest wait, whatever the speed
// of the machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, cpSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend, toolsDir } from "./lib/backend.js";
import { jpeg, png } from "./lib/bad_images.js";
import { launchBrowser, screenshot } from "./lib/browser.js";
import { makeClient } from "./lib/client.js";
import { cacheName } from "./lib/task_images.js";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const work = mkdtempSync(join(tmpdir(), "quorv-e2e-ux-"));
const PATIENCE = { timeout: 120000 };

let be;
let client;
let browser;
let page;
before(async () => {
  be = await startBackend();
  client = makeClient(be.baseUrl);
  browser = await launchBrowser();
  page = await browser.open(`${be.baseUrl}/`);
});
after(async () => {
  await browser?.close();
  await be?.stop();
  rmSync(work, { recursive: true, force: true });
});

// --- helpers -------------------------------------------------------------------------------------

const drawnRows = (p = page) =>
  p.$$eval(".item:not([hidden])", (els) =>
    els
      .map((el) => ({
        id: Number(el.dataset.id),
        path: el.querySelector(".name").title,
        compressed: el.querySelector(".compressed").dataset.bytes ? Number(el.querySelector(".compressed").dataset.bytes) : 0,
        dims: el.querySelector(".dims").textContent,
        state: el.querySelector(".state").dataset.state,
        text: el.querySelector(".state").textContent,
        score: el.querySelector(".score").textContent,
        top: el.getBoundingClientRect().top,
      }))
      .sort((a, b) => a.top - b.top),
  );
const drawn = (p = page) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const totals = async (p = page) => {
  await drawn(p);
  return p.$eval("#totals", (el) => ({ ...el.dataset }));
};
const setField = (sel, value, p = page) =>
  p.$eval(
    sel,
    (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
    },
    value,
  );

async function addPaths(paths, p = page) {
  await p.waitForSelector('#conn[data-state="connected"]', PATIENCE);
  await p.waitForFunction(() => !document.getElementById("addBtn").disabled, PATIENCE);
  await p.evaluate(() => delete document.getElementById("includeStatus").dataset.state);
  await p.$eval("#paths", (el, text) => (el.value = text), paths.join("\n"));
  await p.click("#addBtn");
  await p.waitForFunction(() => ["done", "failed"].includes(document.getElementById("includeStatus").dataset.state), PATIENCE);
  return p.$eval("#includeStatus", (el) => el.textContent);
}

async function select(ids, p = page) {
  await p.evaluate((want) => {
    for (const el of document.querySelectorAll(".item:not([hidden])")) {
      const box = el.querySelector(".check");
      if (box.checked !== want.includes(Number(el.dataset.id))) box.click();
    }
  }, ids);
  await p.waitForFunction((t) => document.getElementById("selCount").textContent === t, PATIENCE, `${ids.length} selected`);
}

const waitEnded = (ids, p = page) =>
  p.waitForFunction(
    (want) => want.every((id) => ["done", "failed"].includes(document.querySelector(`.item[data-id="${id}"]:not([hidden]) .state`)?.dataset.state)),
    PATIENCE,
    ids,
  );

// Adds a folder and compresses all of its rows with the options as the form stands; returns them.
async function compressFolder(dir) {
  await addPaths([dir]);
  const mine = (await drawnRows()).filter((r) => r.path.startsWith(`${dir}/`));
  await select(mine.map((r) => r.id));
  await page.click("#compressBtn");
  await waitEnded(mine.map((r) => r.id));
  return (await drawnRows()).filter((r) => r.path.startsWith(`${dir}/`));
}

// Axe-core's violations on the page as it stands (the back-end's policy admits no script from
// elsewhere; the DevTools protocol evaluates it all the same).
async function violations(p = page) {
  await p.evaluate(axeSource);
  const found = await p.evaluate(async () => (await window.axe.run(document)).violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(" ")) })));
  return found;
}

// Presses Tab until `sel` has the focus, as a person without a mouse does; fails after `max`.
async function tabTo(sel, max = 400, p = page) {
  for (let i = 0; i < max; i++) {
    if (await p.evaluate((s) => document.activeElement?.matches(s), sel)) return;
    await p.keyboard.press("Tab");
  }
  assert.fail(`${sel} not reached by Tab`);
}

// The back-end's own listing, as a row would show it: state, compressed size, failure text.
async function listed() {
  const res = await client.images({});
  const waiting = new Set(res.waiting.map(Number));
  return new Map(res.images.map((i) => [i.path, { compressed: Number(i.compressedSize), error: i.error, waiting: waiting.has(Number(i.id)) }]));
}

// --- tests ---------------------------------------------------------------------------------------

test("combinations that cannot work are refused once by the page or the back-end, before anything is queued", async () => {
  const dir = join(work, "refuse");
  mkdirSync(dir);
  writeFileSync(join(dir, "a.jpg"), jpeg(320, 240, 3));
  await addPaths([dir]);
  const [row] = await drawnRows();
  await select([row.id]);
  const missing = join(work, "no-such-folder");
  const cases = [
    [{ format: "jxl", targetSize: "50" }, /^not compressed: a target size cannot be combined with JPEG XL/],
    [{ format: "jpg", targetSize: "50" }, /^not compressed: a target size cannot be combined with JPEG:/],
    [{ format: "webp_lossy", targetSize: "50" }, /^not compressed: a target size cannot be combined with WebP/],
    [{ targetSize: "50", targetScore: "90" }, /^not compressed: a target score and a target size cannot be combined/],
    [{ format: "jpg", targetScore: "90" }, /^not compressed: a target score cannot be combined with JPEG/],
    [{ targetWidth: "100" }, /^not compressed: a width and a height go together/],
    [{ targetWidth: "100", targetHeight: "80" }, /^not compressed: a width and a height only act with a target size/],
    // The back-end's own refusal, by its path: the page cannot see the file system.
    [{ outputDir: missing }, new RegExp(`^not compressed: .*${missing.replace(/[/.]/g, "\\$&")}`)],
  ];
  const blank = { format: "", targetSize: "", targetWidth: "", targetHeight: "", targetScore: "", outputDir: "" };
  for (const [fields, want] of cases) {
    for (const [k, v] of Object.entries({ ...blank, ...fields })) await setField(`#${k}`, v);
    await page.evaluate(() => (document.getElementById("actionStatus").textContent = ""));
    await page.click("#compressBtn");
    await page.waitForFunction(() => document.getElementById("actionStatus").textContent !== "", PATIENCE);
    const said = await page.$eval("#actionStatus", (el) => ({ text: el.textContent, error: el.classList.contains("error") }));
    assert.match(said.text, want, JSON.stringify(fields));
    assert.ok(said.error, said.text);
    // Nothing queued, nothing failed: the row is as it was.
    await drawn();
    assert.equal((await drawnRows())[0].state, "", `${JSON.stringify(fields)}: ${said.text}`);
    assert.equal((await client.images({})).waiting.length, 0);
  }
  assert.equal(existsSync(missing), false, "the back-end creates no folder of its own");
  for (const [k, v] of Object.entries(blank)) await setField(`#${k}`, v);
  await select([]);
  assert.deepEqual(page.problems(), []);
});

test("the quality presets write their score; a score typed picks its preset; the summary shows the scores reached", async () => {
  await setField("#quality", "90");
  assert.equal(await page.$eval("#targetScore", (el) => el.value), "90");
  await setField("#targetScore", "80");
  assert.equal(await page.$eval("#quality", (el) => el.value), "80");
  await setField("#targetScore", "87.5");
  assert.equal(await page.$eval("#quality", (el) => el.value), "custom");
  await setField("#quality", "");
  assert.equal(await page.$eval("#targetScore", (el) => el.value), "", "the default is the tools' own settings");

  const dir = join(work, "quality");
  mkdirSync(dir);
  writeFileSync(join(dir, "q1.jpg"), jpeg(320, 240, 4));
  writeFileSync(join(dir, "q2.jpg"), jpeg(240, 180, 5));
  await setField("#quality", "80");
  const rows = await compressFolder(dir);
  await setField("#quality", "");
  const scores = rows.map((r) => Number(r.score));
  for (const r of rows) assert.equal(r.state, "done", r.text);
  for (const s of scores) assert.ok(s >= 80, `the target is met: ${s}`);
  await page.waitForSelector("#batchSummary:not([hidden])", PATIENCE);
  const text = await page.$eval("#batchSummary", (el) => el.textContent);
  const lo = Math.min(...scores).toFixed(1);
  const hi = Math.max(...scores).toFixed(1);
  assert.ok(text.includes(lo === hi ? `score ${lo}` : `scores ${lo} to ${hi}`), text);
});

test("find and judge: whole failure texts wrapped in their rows, a filter, sorting, the end-of-batch summary, resized sides", async () => {
  const dir = join(work, "mixed");
  mkdirSync(dir);
  writeFileSync(join(dir, "m1.jpg"), jpeg(320, 240, 7));
  writeFileSync(join(dir, "m2.jpg"), jpeg(400, 300, 8, 98));
  writeFileSync(join(dir, "m3.png"), png(160, 120, 3));
  writeFileSync(join(dir, "x-cut.png"), png(64, 48).subarray(0, 120));
  writeFileSync(join(dir, "x-text.jpg"), "this is not a JPEG\n");
  await page.$eval("#score", (el) => el.checked || el.click());
  const rows = await compressFolder(dir);
  await page.$eval("#score", (el) => el.checked && el.click());
  const failed = rows.filter((r) => r.state === "failed");
  const done = rows.filter((r) => r.state === "done");
  assert.equal(failed.length, 2, JSON.stringify(rows));
  assert.equal(done.length, 3, JSON.stringify(rows));

  // The summary of this batch alone.
  await page.waitForSelector("#batchSummary:not([hidden])", PATIENCE);
  const sum = await page.$eval("#batchSummary", (el) => ({ ...el.dataset, text: el.textContent }));
  assert.equal(sum.images, "5");
  assert.equal(sum.done, "3");
  assert.equal(sum.failed, "2");
  assert.match(sum.text, /^Finished 5 images in \d+\.\d s · 3 compressed · saved .* · 2 failed/);
  await screenshot(page, "page-summary.png");

  // Each failure's whole text: nothing cut, its row tall enough, no row over another.
  const cells = await page.$$eval(".item:not([hidden])", (els) =>
    els.map((el) => {
      const s = el.querySelector(".state");
      const r = el.getBoundingClientRect();
      const c = s.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, cellBottom: c.bottom, overflow: s.scrollHeight > s.clientHeight + 1 || s.scrollWidth > s.clientWidth + 1, state: s.dataset.state };
    }),
  );
  cells.sort((a, b) => a.top - b.top);
  for (const [i, c] of cells.entries()) {
    assert.equal(c.overflow, false, JSON.stringify(c));
    assert.ok(c.cellBottom <= c.bottom + 0.5, JSON.stringify(c));
    if (i) assert.ok(c.top >= cells[i - 1].bottom - 1.5, `rows overlap: ${JSON.stringify([cells[i - 1], c])}`);
  }

  // Filters.
  await setField("#filter", "failed");
  await drawn();
  assert.deepEqual((await drawnRows()).map((r) => r.state), ["failed", "failed"]);
  await screenshot(page, "page-list-failed-only.png");
  await setField("#filter", "done");
  await drawn();
  assert.ok((await drawnRows()).every((r) => r.state === "done"));
  await setField("#filter", "all");

  // Sorting: by saving, the largest first; by score, the lowest first; by name.
  const mine = () => drawnRows().then((rs) => rs.filter((r) => r.path.startsWith(`${dir}/`)));
  await setField("#sort", "saving");
  await drawn();
  const bySaving = (await mine()).filter((r) => r.state === "done");
  const savingOf = async (r) => {
    const res = await client.images({});
    const i = res.images.find((x) => x.path === r.path);
    return 1 - Number(i.compressedSize) / Number(i.originalSize);
  };
  const savings = [];
  for (const r of bySaving) savings.push(await savingOf(r));
  assert.deepEqual(savings, [...savings].sort((a, b) => b - a), "largest saving first");
  await setField("#sort", "score");
  await drawn();
  const byScore = (await mine()).filter((r) => r.score !== "").map((r) => Number(r.score));
  assert.equal(byScore.length, 3);
  assert.deepEqual(byScore, [...byScore].sort((a, b) => a - b), "lowest score first");
  await setField("#sort", "name");
  await drawn();
  const names = (await drawnRows()).map((r) => r.path.slice(r.path.lastIndexOf("/") + 1));
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" })));
  await setField("#sort", "added");

  // A target size that shrinks the picture: the row shows the result's sides.
  const big = join(work, "shrink");
  mkdirSync(big);
  writeFileSync(join(big, "wide.jpg"), jpeg(1600, 1200, 11, 95));
  await setField("#targetSize", "12");
  const [shrunk] = await compressFolder(big);
  await setField("#targetSize", "");
  assert.equal(shrunk.state, "done", shrunk.text);
  const info = (await client.images({})).images.find((i) => i.path === shrunk.path);
  assert.ok(info.width < 1600n, `resized: ${info.width}×${info.height}`);
  assert.equal(shrunk.dims, `${info.width}×${info.height}`);
  // Unchanged sides are not repeated on a row.
  assert.ok(rows.every((r) => r.dims === ""), JSON.stringify(rows));
  await screenshot(page, "page-list-resized.png");
  assert.deepEqual(page.problems(), []);
});

test("a result left in an output folder because it is not smaller says so; 0 new images is explained", async () => {
  const dir = join(work, "tiny");
  const out = join(work, "tiny-out");
  mkdirSync(dir);
  mkdirSync(out);
  execFileSync("convert", ["-size", "8x8", "xc:gray", "-quality", "30", join(dir, "grey.jpg")]);
  await setField("#outputDir", out);
  const [row] = await compressFolder(dir);
  await setField("#outputDir", "");
  assert.equal(row.text, `failed: not smaller than the original: the original is untouched, and the larger result was left in ${out}`);
  assert.equal(existsSync(join(out, "grey.jpg")), true, "the larger result is there, as the row says");

  const none = join(work, "nothing-here");
  assert.match(await addPaths([none]), new RegExp(`^0 new images added: nothing at ${none.replace(/[/.]/g, "\\$&")} is an image to compress\\. Is the path right`));
  assert.equal(await addPaths([dir]), "0 new images added: they are in the list already");
  // A path pasted with quotes around it is the path.
  const quoted = join(work, "quoted");
  mkdirSync(quoted);
  writeFileSync(join(quoted, "q.jpg"), jpeg(64, 48, 2));
  assert.equal(await addPaths([`"${quoted}"`]), "1 new image added");
});

test("Remove of compressed images asks first and says the backups go; Cancel keeps everything", async () => {
  const dir = join(work, "remove");
  mkdirSync(dir);
  writeFileSync(join(dir, "r1.jpg"), jpeg(320, 240, 12));
  writeFileSync(join(dir, "r2.jpg"), jpeg(320, 240, 13));
  const rows = await compressFolder(dir);
  assert.ok(rows.every((r) => r.state === "done"), JSON.stringify(rows));
  const backups = rows.map((r) => join(be.cacheDir, "backup", cacheName(r.path)));
  for (const b of backups) assert.equal(existsSync(b), true, b);

  await select(rows.map((r) => r.id));
  await page.click("#removeBtn");
  await page.waitForSelector("#confirmRemove[open]", PATIENCE);
  const prompt = await page.evaluate(() => ({
    title: document.getElementById("confirmTitle").textContent,
    text: document.getElementById("confirmText").textContent,
    yes: document.getElementById("confirmYes").textContent,
    focused: document.activeElement.id,
    modal: document.getElementById("confirmRemove").matches(":modal"),
  }));
  assert.equal(prompt.title, "Remove 2 images from the list?");
  assert.match(prompt.text, /^All of them are compressed in place\. Removing deletes their backups: the compressed files become the only copies/);
  assert.equal(prompt.yes, "Remove and delete 2 backups");
  assert.equal(prompt.focused, "confirmNo", "Enter gives the safe answer");
  assert.ok(prompt.modal);
  assert.deepEqual(await violations(), [], "the prompt passes axe-core");
  await screenshot(page, "page-remove-prompt.png");

  // Escape is Cancel: nothing removed.
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("confirmRemove").open, PATIENCE);
  assert.equal(await page.$eval("#actionStatus", (el) => el.textContent), "nothing removed");
  for (const b of backups) assert.equal(existsSync(b), true, b);
  assert.equal((await client.images({})).images.filter((i) => i.path.startsWith(dir)).length, 2);

  // Confirmed from the keyboard: the images go, and their backups with them.
  await page.click("#removeBtn");
  await page.waitForSelector("#confirmRemove[open]", PATIENCE);
  await page.keyboard.down("Shift"); // from Cancel back to Remove
  await page.keyboard.press("Tab");
  await page.keyboard.up("Shift");
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirmYes");
  await page.keyboard.press("Enter");
  await page.waitForFunction((d) => ![...document.querySelectorAll(".item:not([hidden]) .name")].some((e) => e.title.startsWith(d)), PATIENCE, `${dir}/`);
  assert.equal((await client.images({})).images.filter((i) => i.path.startsWith(dir)).length, 0);
  for (const b of backups) assert.equal(existsSync(b), false, b);
  assert.deepEqual(page.problems(), []);
});

test("keyboard only: add, select, compress, toggle a failure's text, open the viewer, move its line, close it back to the row", async () => {
  const dir = join(work, "keys");
  mkdirSync(dir);
  writeFileSync(join(dir, "k1.jpg"), jpeg(320, 240, 21));
  writeFileSync(join(dir, "k2.jpg"), "not a JPEG\n");
  await page.evaluate(() => document.activeElement?.blur());
  await tabTo("#paths");
  await page.keyboard.type(dir);
  await tabTo("#addBtn");
  await page.keyboard.press("Enter");
  await page.waitForFunction((d) => document.getElementById("includeStatus").textContent === "2 new images added", PATIENCE, dir);
  const ids = (await drawnRows()).filter((r) => r.path.startsWith(`${dir}/`)).map((r) => r.id);
  await select([]);
  for (const id of ids) {
    await tabTo(`.item[data-id="${id}"] .check`);
    await page.keyboard.press("Space");
  }
  await page.waitForFunction(() => document.getElementById("selCount").textContent === "2 selected", PATIENCE);
  await tabTo("#compressBtn");
  await page.keyboard.press("Enter");
  await waitEnded(ids);
  const [good, bad] = ids;

  // A failure's text turns into the back-end's own with Enter.
  const cell = `.item[data-id="${bad}"] .state`;
  const short = await page.$eval(cell, (el) => el.textContent);
  await tabTo(cell);
  await page.keyboard.press("Enter");
  assert.equal(await page.$eval(cell, (el) => el.textContent), "failed: FORMAT_NOT_SUPPORTED");
  await page.keyboard.press("Enter");
  assert.equal(await page.$eval(cell, (el) => el.textContent), short);

  // The viewer: a modal dialog the focus moves into, that Tab does not leave.
  const name = `.item[data-id="${good}"] .name`;
  await tabTo(name);
  await page.keyboard.press("Enter");
  await page.waitForSelector('#viewer[data-loaded="both"]', PATIENCE);
  const opened = await page.evaluate(() => ({
    modal: document.getElementById("viewer").matches(":modal"),
    focused: document.activeElement.id,
    background: getComputedStyle(document.getElementById("viewer")).backgroundColor,
  }));
  assert.deepEqual(opened, { modal: true, focused: "slider", background: "rgb(20, 20, 20)" });
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.getElementById("viewer").contains(document.activeElement)), `Tab ${i} left the viewer`);
  }
  await page.focus("#slider");
  // Arrow keys move the line by five percent of the picture.
  const line = () => page.evaluate(() => Number(document.getElementById("viewer").dataset.line));
  const pic = await page.evaluate(() => {
    const b = document.getElementById("before").getBoundingClientRect();
    const s = document.getElementById("stage").getBoundingClientRect();
    return { x: b.x - s.x, w: b.width };
  });
  assert.ok(Math.abs((await line()) - (pic.x + pic.w / 2)) < 1);
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.$eval("#slider", (el) => el.value), "60");
  assert.ok(Math.abs((await line()) - (pic.x + pic.w * 0.6)) < 1);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.$eval("#slider", (el) => el.value), "55");
  assert.deepEqual(await violations(), [], "the viewer passes axe-core");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("viewer").hidden, PATIENCE);
  assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), name), true, "focus back on the row");
  await select([]);
  assert.deepEqual(page.problems(), []);
});

test("the viewer at a pixel ratio of 2: a loading sign, 1:1 in device pixels, the line across a narrow picture and dragged", async () => {
  const dir = join(work, "dpr");
  mkdirSync(dir);
  writeFileSync(join(dir, "tall.jpg"), jpeg(1200, 1800, 31));
  const [row] = await compressFolder(dir);
  assert.equal(row.state, "done", row.text);
  await page.setViewport({ width: 1280, height: 900, deviceScaleFactor: 2 });
  try {
    // The sign is up from the moment the viewer opens until both pictures are in.
    const shown = await page.evaluate((id) => {
      document.querySelector(`.item[data-id="${id}"] .name`).click();
      return !document.getElementById("viewerLoading").hidden;
    }, row.id);
    assert.equal(shown, true);
    await page.waitForSelector('#viewer[data-loaded="both"]', PATIENCE);
    assert.equal(await page.$eval("#viewerLoading", (el) => el.hidden), true);

    const geo = () =>
      page.evaluate(() => {
        const b = document.getElementById("before").getBoundingClientRect();
        const s = document.getElementById("stage").getBoundingClientRect();
        const d = document.getElementById("divider").getBoundingClientRect();
        return { x: b.x, w: b.width, sx: s.x, sw: s.width, sy: s.y, sh: s.height, line: d.x + d.width / 2, zoom: document.getElementById("zoomText").textContent };
      });
    // Fitted, the tall picture is narrower than the window: the line is across it, not the window.
    let g = await geo();
    assert.ok(g.w < g.sw / 2, JSON.stringify(g));
    // (The slider keeps its place from one picture to the next.)
    const share = Number(await page.$eval("#slider", (el) => el.value)) / 100;
    assert.ok(Math.abs(g.line - (g.x + g.w * share)) < 1, JSON.stringify(g));
    await screenshot(page, "page-viewer.png");

    // Dragging the line to a quarter of the picture: the slider follows, the picture stays.
    await page.mouse.move(g.line, g.sy + g.sh / 2);
    await page.mouse.down();
    await page.mouse.move(g.x + g.w / 4, g.sy + g.sh / 2, { steps: 5 });
    await page.mouse.up();
    const dragged = await geo();
    assert.equal(dragged.x, g.x, "the picture did not move");
    assert.ok(Math.abs(Number(await page.$eval("#slider", (el) => el.value)) - 25) <= 1);
    assert.ok(Math.abs(dragged.line - (g.x + g.w / 4)) < 1.5, JSON.stringify(dragged));

    // 1:1 is one image pixel to one device pixel: 600 CSS pixels for 1200, drawn unsmoothed.
    await page.click("#zoom1");
    g = await geo();
    assert.ok(Math.abs(g.w - 600) < 0.5, JSON.stringify(g));
    assert.equal(g.zoom, "100%");
    const look = await page.evaluate(() => ({
      rendering: getComputedStyle(document.getElementById("before")).imageRendering,
      devicePixels: document.getElementById("viewer").dataset.devicePixels,
    }));
    assert.deepEqual(look, { rendering: "pixelated", devicePixels: "1" });
    await page.click("#viewerClose");
  } finally {
    await page.setViewport({ width: 1280, height: 900, deviceScaleFactor: 1 });
  }
});

test("axe-core finds no violation on the page, in the list with failures, or after a filter", async () => {
  assert.deepEqual(await violations(), []);
  await setField("#filter", "failed");
  await drawn();
  assert.deepEqual(await violations(), []);
  await setField("#filter", "all");
});

// A tools directory whose JPEG encoder waits until `gate` exists, then runs the real one.
function gatedTools(gate) {
  const bin = join(work, "gated-bin");
  cpSync(toolsDir, bin, { recursive: true });
  const real = join(toolsDir, "cjpeg-mod");
  writeFileSync(join(bin, "cjpeg-mod"), `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\nexec '${real}' "$@"\n`);
  chmodSync(join(bin, "cjpeg-mod"), 0o755);
  return bin;
}

test("Stop in a batch of 100: the waiting ones come off the queue at once, the running ones finish; two windows and a reload agree with Images", async () => {
  const gate = join(work, "gate");
  const gated = await startBackend({ args: ["-binDir", gatedTools(gate)] });
  const gc = makeClient(gated.baseUrl);
  const a = await browser.open(`${gated.baseUrl}/`);
  let b;
  try {
    const dir = join(work, "hundred");
    mkdirSync(dir);
    const seed = jpeg(320, 240, 41);
    for (let i = 0; i < 100; i++) writeFileSync(join(dir, `p${String(i).padStart(3, "0")}.jpg`), seed);
    await addPaths([dir], a);
    await a.click("#selectAll");
    await a.waitForFunction(() => document.getElementById("selCount").textContent === "100 selected", PATIENCE);
    await a.click("#compressBtn");
    // The first ones are held running at the gate, the rest wait.
    await a.waitForFunction(() => Number(document.getElementById("totals").dataset.running) > 0 && !document.getElementById("stopBtn").hidden, PATIENCE);
    // A page in a background tab draws nothing (no animation frames): each is looked at in front.
    const busy = async (p) => {
      await p.bringToFront();
      await drawn(p);
      return p.evaluate(() => ({ ...document.getElementById("totals").dataset, progress: document.getElementById("progressText").dataset.total }));
    };

    // A second window and a reload mid-batch show what the back-end holds, progress included.
    const held = await gc.images({});
    b = await browser.open(`${gated.baseUrl}/`);
    await b.waitForSelector('#conn[data-state="connected"]', PATIENCE);
    await a.reload({ waitUntil: "load" });
    await a.waitForSelector('#conn[data-state="connected"]', PATIENCE);
    for (const p of [a, b]) {
      const t = await busy(p);
      assert.equal(Number(t.waiting), held.waiting.length, JSON.stringify(t));
      assert.equal(Number(t.waiting) + Number(t.running), 100, JSON.stringify(t));
      assert.equal(t.progress, "100", "the batch's progress survives a reload and shows in a new window");
    }
    await a.bringToFront();
    await screenshot(a, "page-batch-running.png");

    // Stop, from the second window.
    const running = Number((await busy(b)).running);
    await b.bringToFront();
    await b.click("#stopBtn");
    for (const p of [a, b]) {
      await p.bringToFront();
      await p.waitForFunction(() => document.getElementById("totals").dataset.waiting === "0" && document.getElementById("stopBtn").hidden, PATIENCE);
    }
    assert.equal((await gc.images({})).waiting.length, 0, "nothing queued any more, before any image ended");
    assert.match(await b.$eval("#actionStatus", (el) => el.textContent), /^stopped: \d+ taken off the queue/);
    writeFileSync(gate, "");
    for (const p of [a, b]) {
      await p.bringToFront();
      await p.waitForFunction(() => document.getElementById("totals").dataset.running === "0", PATIENCE);
    }

    // The ones that were running finished; every other file is as it was.
    const res = await gc.images({});
    const compressed = res.images.filter((i) => i.compressedSize > 0n);
    assert.equal(compressed.length, running);
    for (const i of res.images) if (i.compressedSize === 0n) assert.ok(readFileSync(i.path).equals(seed), i.path);
    for (const p of [a, b]) {
      await p.bringToFront();
      await p.waitForSelector("#batchSummary:not([hidden])", PATIENCE);
      const s = await p.$eval("#batchSummary", (el) => ({ ...el.dataset }));
      assert.equal(s.done, String(running));
      assert.equal(s.stopped, String(100 - running));
      // Every drawn row agrees with the back-end's listing.
      const want = new Map(res.images.map((i) => [i.path, Number(i.compressedSize)]));
      for (const r of await drawnRows(p)) {
        assert.equal(r.compressed, want.get(r.path), r.path);
        assert.equal(r.state, want.get(r.path) ? "done" : "", r.path);
      }
    }
    await b.bringToFront();
    await screenshot(b, "page-batch-stopped.png");
    assert.deepEqual(a.problems(), []);
    assert.deepEqual(b.problems(), []);
  } finally {
    await b?.close();
    await a.close();
    await gated.stop();
    await page.bringToFront();
  }
});

test("failures survive a reload: the text comes from the back-end", async () => {
  // (A result left in an output folder is told apart by the folder this page asked for, which a
  // reloaded page does not know: that row reads as "the original was kept" after a reload.)
  const failedRows = async () => (await drawnRows()).filter((r) => r.state === "failed" && !r.path.includes("/tiny/"));
  const before = await failedRows();
  assert.ok(before.length >= 2);
  await page.reload({ waitUntil: "load" });
  await page.waitForSelector('#conn[data-state="connected"]', PATIENCE);
  await page.waitForFunction((n) => document.querySelectorAll('.item:not([hidden]) .state[data-state="failed"]').length >= n, PATIENCE, before.length);
  const after = await failedRows();
  assert.deepEqual(
    after.map((r) => [r.path, r.text]),
    before.map((r) => [r.path, r.text]),
  );
  const back = await listed();
  for (const r of after) assert.ok(back.get(r.path).error, r.path);
});
