// The page's before/after view and its failure texts in headless chromium: a 12-megapixel photo
// served as it is, zoomed to fit, to 1:1 and beyond, moved by dragging, with both pictures in step
// under the slider; and failed images shown as short sentences with the back-end's own text one
// click away.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { jpeg, png } from "./lib/bad_images.js";
import { launchBrowser, screenshot } from "./lib/browser.js";
import { cacheName, getImage } from "./lib/task_images.js";

const work = mkdtempSync(join(tmpdir(), "quorv-e2e-compare-"));
const PATIENCE = { timeout: 180000 };
const uuid = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/;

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

// Adds a folder, selects every row of it, compresses in place and waits until each has ended;
// returns the rows: { id, path, state, text }.
async function compressFolder(dir) {
  await page.waitForSelector('#conn[data-state="connected"]', PATIENCE);
  await page.$eval("#paths", (el, text) => (el.value = text), dir);
  await page.click("#addBtn");
  await page.waitForFunction(() => document.getElementById("includeStatus").dataset.state === "done", PATIENCE);
  const rows = () =>
    page.$$eval(".item:not([hidden])", (els) =>
      els.map((el) => ({
        id: Number(el.dataset.id),
        path: el.querySelector(".name").title,
        state: el.querySelector(".state").dataset.state,
        text: el.querySelector(".state").textContent,
        title: el.querySelector(".state").title,
      })),
    );
  const mine = (await rows()).filter((r) => r.path.startsWith(`${dir}/`));
  await page.evaluate((ids) => {
    for (const el of document.querySelectorAll(".item:not([hidden])")) {
      const box = el.querySelector(".check");
      if (box.checked !== ids.includes(Number(el.dataset.id))) box.click();
    }
  }, mine.map((r) => r.id));
  await page.waitForFunction((n) => document.getElementById("selCount").textContent === `${n} selected`, PATIENCE, mine.length);
  await page.click("#compressBtn");
  await page.waitForFunction(
    (ids) => ids.every((id) => ["done", "failed"].includes(document.querySelector(`.item[data-id="${id}"] .state`)?.dataset.state)),
    PATIENCE,
    mine.map((r) => r.id),
  );
  return (await rows()).filter((r) => r.path.startsWith(`${dir}/`));
}

test("failures read as short sentences; a click on one shows the back-end's own text, a second click the sentence again", async () => {
  const dir = join(work, "bad");
  mkdirSync(dir);
  const whole = png(64, 48);
  writeFileSync(join(dir, "cut.png"), whole.subarray(0, 120)); // signature and header, then nothing
  writeFileSync(join(dir, "junk.gif"), Buffer.concat([Buffer.from("GIF89a\x10\x00\x10\x00", "latin1"), Buffer.alloc(12, 0x62)]));
  writeFileSync(join(dir, "text.jpg"), "this is not a JPEG\n");
  const rows = await compressFolder(dir);
  const want = {
    "cut.png": /^failed: pngquant could not read this PNG: \S/,
    "junk.gif": /^failed: gifsicle could not read this GIF: \S/,
    "text.jpg": /^failed: not a JPEG, PNG or GIF inside: left as it was$/,
  };
  assert.equal(rows.length, 3);
  for (const r of rows) {
    const name = r.path.slice(dir.length + 1);
    assert.equal(r.state, "failed", `${name}: ${r.text}`);
    assert.match(r.text, want[name], name);
    assert.doesNotMatch(r.text, /\|/, `${name}: no raw tool output in the sentence`);
  }

  // The raw text of the GIF names the image itself, never the run's temporary file.
  const gifRow = rows.find((r) => r.path.endsWith("junk.gif"));
  const cell = `.item[data-id="${gifRow.id}"] .state`;
  await page.click(cell);
  const raw = await page.$eval(cell, (el) => el.textContent);
  assert.match(raw, /^failed: exit status \d+\|gifsicle:/);
  assert.ok(raw.includes(`${dir}/junk.gif`), raw);
  assert.doesNotMatch(raw, uuid, raw);
  assert.ok(gifRow.title.startsWith(raw.slice("failed: ".length)), "the tooltip holds the raw text too");
  await page.click(cell);
  assert.equal(await page.$eval(cell, (el) => el.textContent), gifRow.text);
  const bmpLike = rows.find((r) => r.path.endsWith("text.jpg"));
  await page.click(`.item[data-id="${bmpLike.id}"] .state`);
  assert.equal(await page.$eval(`.item[data-id="${bmpLike.id}"] .state`, (el) => el.textContent), "failed: FORMAT_NOT_SUPPORTED");
  await screenshot(page, "page-failures.png");
});

// Where each picture and the slider's line are on the screen.
const geometry = () =>
  page.evaluate(() => {
    const rect = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    };
    return {
      before: rect("before"),
      after: rect("after"),
      stage: rect("stage"),
      divider: rect("divider").x + rect("divider").w / 2,
      clip: document.getElementById("afterClip").style.clipPath,
      scale: Number(document.getElementById("viewer").dataset.scale),
      zoomText: document.getElementById("zoomText").textContent,
    };
  });

// Where the result's edge is cut, in stage pixels.
const clipAt = (g) => Number(/^inset\(0px 0px 0px ([\d.]+)px\)$/.exec(g.clip)?.[1]);
const near = (a, b, what, tol = 0.6) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} against ${b}`);
function inStep(g, what) {
  for (const k of ["x", "y", "w", "h"]) near(g.after[k], g.before[k], `${what}: after.${k} on before.${k}`);
}
const nextFrame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

test("a 12-megapixel photo: served as it is, fitted, then 1:1 and beyond, dragged and wheeled, both pictures in step under the slider", async () => {
  const dir = join(work, "photo");
  mkdirSync(dir);
  const photo = join(dir, "big.jpg");
  const original = jpeg(4000, 3000, 9, 95);
  writeFileSync(photo, original);
  const [row] = await compressFolder(dir);
  assert.equal(row.state, "done", row.text);

  // The files themselves, byte for byte: the backup of the original and the result in its place.
  assert.ok((await getImage(be.baseUrl, row.id, "original")).body.equals(original));
  assert.ok((await getImage(be.baseUrl, row.id, "compressed")).body.equals(readFileSync(photo)));
  assert.ok(readFileSync(join(be.cacheDir, "backup", cacheName(photo))).equals(original));

  await page.evaluate((id) => document.querySelector(`.item[data-id="${id}"] .name`).click(), row.id);
  await page.waitForSelector('#viewer[data-loaded="both"]', PATIENCE);
  const sizes = await page.evaluate(() => ["before", "after"].map((id) => [document.getElementById(id).naturalWidth, document.getElementById(id).naturalHeight]));
  assert.deepEqual(sizes, [[4000, 3000], [4000, 3000]]);

  // Fitted: the whole picture in the stage, centred on the axis it does not fill.
  let g = await geometry();
  assert.ok(g.scale < 1, `fit scale ${g.scale}`);
  near(g.before.w, 4000 * g.scale, "fitted width");
  assert.ok(g.before.w <= g.stage.w + 0.5 && g.before.h <= g.stage.h + 0.5, JSON.stringify(g));
  assert.ok(Math.abs(g.before.w - g.stage.w) < 1 || Math.abs(g.before.h - g.stage.h) < 1, "fills one side");
  inStep(g, "fitted");
  near(clipAt(g), g.before.x - g.stage.x + g.before.w / 2, "the result cut at the picture's middle", 1);
  near(g.divider, g.stage.x + g.stage.w / 2, "divider at the middle", 1);

  // 1:1: one image pixel to one screen pixel, the stage's centre kept on the same image point.
  const centreBefore = (g.stage.x + g.stage.w / 2 - g.before.x) / g.scale;
  await page.click("#zoom1");
  g = await geometry();
  assert.equal(g.scale, 1);
  assert.equal(g.zoomText, "100%");
  near(g.before.w, 4000, "1:1 width");
  near(g.stage.x + g.stage.w / 2 - g.before.x, centreBefore, "the centre stays", 1);
  inStep(g, "1:1");

  // Beyond 1:1, with the pixels drawn as squares.
  await page.click("#zoomIn");
  g = await geometry();
  assert.equal(g.scale, 1.5);
  near(g.before.w, 6000, "1.5× width");
  assert.equal(await page.$eval("#stage", (el) => el.classList.contains("pixels")), true);
  inStep(g, "150%");

  // A drag moves both pictures by the same amount; the slider's line stays where it is.
  const from = { x: g.stage.x + 300, y: g.stage.y + 200 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x - 120, from.y - 80, { steps: 4 });
  await page.mouse.up();
  const moved = await geometry();
  near(moved.before.x, g.before.x - 120, "dragged x");
  near(moved.before.y, g.before.y - 80, "dragged y");
  inStep(moved, "dragged");
  near(moved.divider, g.divider, "the line does not move with the pictures");

  // The wheel zooms about the pointer: the image point under it stays under it.
  const at = { x: moved.stage.x + 200, y: moved.stage.y + 150 };
  const pointBefore = [(at.x - moved.before.x) / moved.scale, (at.y - moved.before.y) / moved.scale];
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel({ deltaY: -300 });
  await nextFrame();
  const wheeled = await geometry();
  assert.ok(wheeled.scale > moved.scale, `${wheeled.scale} after ${moved.scale}`);
  near((at.x - wheeled.before.x) / wheeled.scale, pointBefore[0], "image x under the pointer", 0.5);
  near((at.y - wheeled.before.y) / wheeled.scale, pointBefore[1], "image y under the pointer", 0.5);
  inStep(wheeled, "wheeled");

  // The slider moves the line and the edge of the result together, at any zoom.
  await page.$eval("#slider", (el) => {
    el.value = "30";
    el.dispatchEvent(new Event("input"));
  });
  g = await geometry();
  // Zoomed in, the picture fills the stage: the slider's share is of the stage.
  near(clipAt(g), 0.3 * g.stage.w, "the result cut at 30 %", 1);
  near(g.divider, g.stage.x + 0.3 * g.stage.w, "divider at 30 %", 1);
  inStep(g, "slid");
  await screenshot(page, "page-before-after-zoomed.png");

  // Back to fit with the keyboard; the picture may not be dragged off the stage.
  await page.keyboard.press("0");
  g = await geometry();
  near(g.before.w, 4000 * g.scale, "fit again");
  assert.ok(g.scale < 1);
  await page.mouse.move(g.stage.x + 100, g.stage.y + 100);
  await page.mouse.down();
  await page.mouse.move(g.stage.x + 600, g.stage.y + 500, { steps: 3 });
  await page.mouse.up();
  const kept = await geometry();
  near(kept.before.x, g.before.x, "a fitted picture stays centred");
  near(kept.before.y, g.before.y, "a fitted picture stays centred");
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#viewer", (el) => el.hidden), true);
  assert.deepEqual(page.problems(), []);
});

test("a tiny JPEG that cannot get smaller: the sentence says the original was kept", async () => {
  const dir = join(work, "tiny");
  mkdirSync(dir);
  // Eight by eight grey pixels at quality 30: the back-end's own quality only makes it larger.
  execFileSync("convert", ["-size", "8x8", "xc:gray", "-quality", "30", join(dir, "grey.jpg")]);
  const [row] = await compressFolder(dir);
  assert.equal(row.text, "failed: not smaller than the original: the original was kept");
});
