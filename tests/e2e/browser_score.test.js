// The page's perceptual score in a real headless browser (Debian's chromium through puppeteer-core):
// the Score switch makes each compressed row show the score the back-end measured (the Images
// listing is the reference), and a target score typed into its field reaches the back-end, whose
// answers come back on the rows: a met target, and a refused one with the back-end's own text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startBackend } from "./lib/backend.js";
import { launchBrowser, screenshot } from "./lib/browser.js";
import { makeClient } from "./lib/client.js";
import { makeImageTree } from "./lib/task_images.js";

const work = mkdtempSync(join(tmpdir(), "quorv-e2e-browser-score-"));
const tree = makeImageTree(join(work, "photos"));
const outDir = join(work, "out");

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

const PATIENCE = { timeout: 120000 };

// Every row the page has drawn: { id, path, state, text, score } with the score cell's text.
const drawnRows = () =>
  page.$$eval(".item:not([hidden])", (els) =>
    els.map((el) => ({
      id: Number(el.dataset.id),
      path: el.querySelector(".name").title,
      state: el.querySelector(".state").dataset.state,
      text: el.querySelector(".state").textContent,
      score: el.querySelector(".score").textContent,
    })),
  );
const rowOf = async (path) => (await drawnRows()).find((r) => r.path === path);

// The back-end's own record of each image's last measured score, by path.
async function listedScores() {
  const res = await client.images({});
  return new Map(res.images.map((i) => [i.path, i.score]));
}

async function addTree() {
  await page.waitForSelector('#conn[data-state="connected"]', PATIENCE);
  await page.waitForFunction(() => !document.getElementById("addBtn").disabled, PATIENCE);
  await page.$eval("#paths", (el, text) => (el.value = text), tree.root);
  await page.click("#addBtn");
  await page.waitForFunction(() => ["done", "failed"].includes(document.getElementById("includeStatus").dataset.state), PATIENCE);
  assert.equal(await page.$eval("#includeStatus", (el) => el.dataset.state), "done");
  await page.waitForFunction((n) => document.querySelectorAll(".item:not([hidden])").length === n, PATIENCE, tree.images.length);
}

// Selects exactly these paths' rows, compresses them with the options as the form stands, and
// waits until every one of them has ended.
async function compress(paths) {
  const ids = (await drawnRows()).filter((r) => paths.includes(r.path)).map((r) => r.id);
  assert.equal(ids.length, paths.length);
  await page.evaluate((want) => {
    for (const el of document.querySelectorAll(".item:not([hidden])")) {
      const box = el.querySelector(".check");
      if (box.checked !== want.includes(Number(el.dataset.id))) box.click();
    }
  }, ids);
  await page.waitForFunction((text) => document.getElementById("selCount").textContent === text, PATIENCE, `${ids.length} selected`);
  await page.click("#compressBtn");
  await page.waitForFunction(
    (want) =>
      want.every((id) => ["done", "failed"].includes(document.querySelector(`.item[data-id="${id}"] .state`)?.dataset.state)),
    PATIENCE,
    ids,
  );
}

const [jpg, png, gif, jpeg, png2] = tree.images;

test("with the Score switch on, each compressed row shows the score the back-end measured", async () => {
  await addTree();
  for (const r of await drawnRows()) assert.equal(r.score, "", `${r.path}: no score before any compression`);

  await page.$eval("#score", (el) => el.checked || el.click());
  await compress([jpg, png, gif]);
  const listed = await listedScores();
  let shown = 0;
  for (const path of [jpg, png, gif]) {
    const r = await rowOf(path);
    if (r.state !== "done") {
      assert.equal(r.score, "", `${path}: ${r.text}, and no score`);
      continue;
    }
    const s = listed.get(path);
    assert.equal(typeof s, "number", `${path}: the listing has its score`);
    assert.ok(s > 0 && s <= 100, `${path}: score ${s}`);
    assert.equal(r.score, s.toFixed(1), path);
    shown++;
  }
  assert.ok(shown >= 2, "the JPEG and the PNG compress and show their scores");
  // Rows that were not compressed stay without a score.
  for (const path of [jpeg, png2]) assert.equal((await rowOf(path)).score, "", path);
  await page.$eval("#score", (el) => el.checked && el.click());
  await screenshot(page, "page-scores.png");
  assert.deepEqual(page.problems(), []);
});

test("a target score typed into its field reaches the back-end and is met into an output folder; one out of range is refused by the page", async () => {
  mkdirSync(outDir, { recursive: true });
  await page.$eval("#outputDir", (el, v) => (el.value = v), outDir);
  await page.$eval("#targetScore", (el) => (el.value = "80"));
  await compress([jpeg]);
  const r = await rowOf(jpeg);
  assert.equal(r.state, "done", r.text);
  // The Score switch is off: the score is there because a target implies it.
  const s = (await listedScores()).get(jpeg);
  assert.equal(typeof s, "number", "the listing has the searched result's score");
  assert.ok(s >= 80, `the target is met: ${s}`);
  assert.equal(r.score, s.toFixed(1));
  assert.equal(await page.$eval("#targetScore", (el) => el.value), "80", "the field keeps what was typed");

  // Outside (0, 100]: the page refuses it once and queues nothing.
  await page.$eval("#targetScore", (el) => (el.value = "150"));
  const id = (await rowOf(png2)).id;
  await page.evaluate((want) => {
    for (const el of document.querySelectorAll(".item:not([hidden])")) {
      const box = el.querySelector(".check");
      if (box.checked !== (Number(el.dataset.id) === want)) box.click();
    }
  }, id);
  await page.waitForFunction(() => document.getElementById("selCount").textContent === "1 selected", PATIENCE);
  await page.click("#compressBtn");
  await page.waitForFunction(() => document.getElementById("actionStatus").classList.contains("error"), PATIENCE);
  assert.equal(await page.$eval("#actionStatus", (el) => el.textContent), "not compressed: a target score lies above 0 and at most 100");
  const refused = await rowOf(png2);
  assert.equal(refused.state, "");
  assert.equal((await client.images({})).waiting.length, 0);

  await page.$eval("#targetScore", (el) => (el.value = ""));
  await page.$eval("#outputDir", (el) => (el.value = ""));
  assert.deepEqual(page.problems(), []);
});
