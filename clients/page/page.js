// The browser page of the back-end: add files and folders, choose options, compress, watch each
// image's state live, compare before and after, restore and remove. It speaks only to the back-end
// that served it: the gRPC-Web service and the /image route of the same origin.
//
// The list holds every image the back-end has (tens of thousands at times), so it draws only the
// rows in view, reuses their elements while scrolling, and on an event touches that one row if it
// is in view; totals are redrawn at most once a frame. The page builds its list from Images and
// then follows Events, which every window receives: a reload or a second window shows what the
// back-end holds, the work of other windows included.
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-web";
import { Event_Kind as Kind, Service } from "../gen/rpc_pb.js";
import { describeFailure } from "./failures.js";
import { refusal } from "./refusals.js";

const ROW = 56; // px: the height of a row with one line of text, as .item in page.css
const OVERSCAN = 6; // rows drawn above and below the view
const RETRY_MS = 1000; // how often a gone back-end is looked for
// While images wait or run and no event has come for this long, the list is checked against the
// back-end: events that came between the list's answer and the back-end taking this page's
// subscription are not sent again.
const QUIET_MS = 2000;

const client = createClient(Service, createGrpcWebTransport({ baseUrl: location.origin, useBinaryFormat: true }));
const $ = (id) => document.getElementById(id);

// --- model ---------------------------------------------------------------------------------------

// id -> { id, path, name, original, compressed, state, error }; state is one of
// "" (added, not queued), "waiting", "running", "done", "failed".
const images = new Map();
let order = []; // the ids in view, in the order shown (see reorder)
const selected = new Set();
// The compressions started since the list last went idle (by any window), when the first of them
// was seen queued, and how many were taken off the queue by a Stop.
const batch = { ids: new Set(), ended: 0, startedAt: 0, stopped: 0 };
let connected = false;
let epoch = 0; // counts connections to the back-end
let lastEventAt = 0;
let clock = 0; // counts state changes; an image's `touched` is the count at its last change

const baseName = (p) => p.slice(p.lastIndexOf("/") + 1);

function human(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(2)} MiB`;
}

function saving(im) {
  if (im.state !== "done" || !im.original) return "";
  return `${(((im.original - im.compressed) / im.original) * 100).toFixed(1)}%`;
}

// The perceptual score, when the last compression measured one.
const scoreText = (im) => (im.state === "done" && im.score !== undefined ? im.score.toFixed(1) : "");

function stateText(im) {
  switch (im.state) {
    case "waiting":
      return "waiting";
    case "running":
      return "running…";
    case "done":
      return "done";
    case "failed":
      // A short sentence; a click on it shows the back-end's own text instead (see the list's clicks).
      return `failed: ${im.showRaw ? im.error : describeFailure(im.error, { path: im.path, toFormat: im.toFormat, outputDir: im.outputDir }).short}`;
    default:
      return "—";
  }
}

function addImage(info, state = "") {
  const id = Number(info.id);
  const known = images.get(id);
  const im = {
    id,
    path: info.path,
    name: baseName(info.path),
    original: Number(info.originalSize),
    compressed: Number(info.compressedSize),
    state: info.compressedSize > 0n ? "done" : info.error ? "failed" : state,
    error: info.compressedSize > 0n ? "" : info.error,
    score: info.score,
    ...sidesOf(info),
  };
  // Same image as before (same back-end run): keep what only this page saw, a failure's text.
  if (known && known.path === im.path && known.state === "failed" && im.state === "") {
    im.state = "failed";
    im.error = known.error;
    im.toFormat = known.toFormat;
  }
  // Where this page sent it, for the texts that depend on it (known only to the page that asked).
  if (known && known.path === im.path) {
    im.toFormat ??= known.toFormat;
    im.outputDir = known.outputDir;
  }
  images.set(id, im);
  return im;
}

// The sides of an image's result and original, 0 when not known.
const sidesOf = (info) => ({
  width: Number(info.width ?? 0),
  height: Number(info.height ?? 0),
  originalWidth: Number(info.originalWidth ?? 0),
  originalHeight: Number(info.originalHeight ?? 0),
});

function setState(id, state, fields = {}) {
  const im = images.get(id);
  if (!im) return;
  const wasEnded = im.state === "done" || im.state === "failed";
  Object.assign(im, { state, touched: ++clock }, fields);
  if (batch.ids.has(id) && !wasEnded && (state === "done" || state === "failed")) batch.ended++;
  // A row that leaves or joins the filtered view, moves in a sort, or changes its height.
  if (filterMode !== "all" || sortMode !== "added" || heightOf(im) !== im.rowHeight) scheduleLayout(true);
  drawRowOf(id);
  scheduleSummary();
}

// --- the order shown -----------------------------------------------------------------------------

let filterMode = "all"; // "all", "failed" or "done"
let sortMode = "added";
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const savingOf = (im) => (im.state === "done" && im.original ? (im.original - im.compressed) / im.original : -Infinity);
const SORTS = {
  added: () => 0,
  name: (a, b) => collator.compare(a.name, b.name),
  // The largest saving first; images not compressed last.
  saving: (a, b) => savingOf(b) - savingOf(a),
  // The lowest score first, the ones to judge; images without a score last.
  score: (a, b) => (scoreOf(a) ?? Infinity) - (scoreOf(b) ?? Infinity),
};
const scoreOf = (im) => (im.state === "done" && im.score !== undefined ? im.score : undefined);

function reorder() {
  let ids = [...images.keys()];
  if (filterMode !== "all") ids = ids.filter((id) => images.get(id).state === filterMode);
  const by = SORTS[sortMode];
  ids.sort((a, b) => by(images.get(a), images.get(b)) || a - b);
  order = ids;
}

$("filter").addEventListener("change", (e) => {
  filterMode = e.target.value;
  list.scrollTop = 0;
  drawAll();
});
$("sort").addEventListener("change", (e) => {
  sortMode = e.target.value;
  list.scrollTop = 0;
  drawAll();
});

// Rebuilds the list from what the back-end holds: after a load, a reconnection, a restore, or a
// quiet spell while work was pending. Keeps this page's selection of images that are still there.
async function refresh() {
  const asked = clock;
  const res = await client.images({});
  const waiting = new Set(res.waiting.map(Number));
  const busy = new Set(res.busy.map(Number));
  const previous = new Map(images);
  images.clear();
  for (const info of res.images) {
    const id = Number(info.id);
    const before = previous.get(id);
    if (before && before.path === info.path) {
      // What happened here while the answer was on its way is newer than the answer.
      if (before.touched > asked) {
        images.set(id, before);
        continue;
      }
      images.set(id, before); // for addImage's failure text
    }
    const im = addImage(info);
    if (waiting.has(id)) {
      im.state = "waiting";
    } else if (busy.has(id)) {
      // Busy is a compression, a restore or the making of a thumbnail (this page's own rows ask for
      // those): what this page knew stands, unless it had the image waiting.
      if (before && before.path === im.path && before.state !== "waiting") {
        Object.assign(im, { state: before.state, compressed: before.compressed, error: before.error });
      } else {
        im.state = "running";
      }
    }
  }
  // A restarted back-end numbers its images from 1 again: a selection holds only the same images.
  for (const id of [...selected]) if (images.get(id)?.path !== previous.get(id)?.path) selected.delete(id);
  for (const id of [...batch.ids]) if (!images.has(id)) batch.ids.delete(id);
  // Work that another window (or this one before a reload) started is this page's batch too.
  for (const id of waiting) if (images.get(id)?.state === "waiting") batch.ids.add(id);
  for (const id of busy) if (images.get(id)?.state === "running") batch.ids.add(id);
  batch.ended = [...batch.ids].filter((id) => ["done", "failed"].includes(images.get(id).state)).length;
  drawAll();
}

// --- the list ------------------------------------------------------------------------------------

const list = $("list");
const spacer = $("spacer");
const rows = new Map(); // id -> row element in view
const spare = []; // row elements out of use

function makeRow() {
  const el = document.createElement("div");
  el.className = "item";
  const check = document.createElement("input");
  check.type = "checkbox";
  check.className = "check";
  el.setAttribute("role", "group");
  const img = document.createElement("img");
  img.alt = "";
  img.decoding = "async";
  img.className = "thumb";
  // A button, so that the viewer opens from the keyboard as with a click.
  const name = document.createElement("button");
  name.type = "button";
  name.className = "name";
  const original = document.createElement("span");
  original.className = "num original";
  const compressed = document.createElement("span");
  compressed.className = "num compressed";
  const bytes = document.createElement("span");
  const dims = document.createElement("span");
  dims.className = "dims";
  compressed.append(bytes, dims);
  const save = document.createElement("span");
  save.className = "num saving";
  const score = document.createElement("span");
  score.className = "num score";
  const state = document.createElement("span");
  state.className = "state";
  el.append(check, img, name, original, compressed, save, score, state);
  el.cells = { check, img, name, original, compressed, bytes, dims, save, score, state };
  return el;
}

// Writes one image into its row element; only what changed is touched.
function fillRow(el, im) {
  const c = el.cells;
  const key = `${im.id}\n${im.path}\n${epoch}`;
  if (el.key !== key) {
    el.key = key;
    el.dataset.id = String(im.id);
    // Per connection: a restarted back-end gives the same numbers to other images.
    c.img.src = `/image/${im.id}/thumbnail?e=${epoch}`;
    c.name.textContent = im.name;
    c.name.title = im.path;
    c.name.setAttribute("aria-label", `view ${im.name} before and after`);
    c.check.setAttribute("aria-label", `select ${im.name}`);
    el.setAttribute("aria-label", im.name);
    c.original.textContent = human(im.original);
    c.original.dataset.bytes = String(im.original);
  }
  const sel = selected.has(im.id);
  c.check.checked = sel;
  el.classList.toggle("sel", sel);
  const done = im.state === "done";
  const compressedText = done ? human(im.compressed) : "";
  const dimsText = done ? resizedText(im) : "";
  if (c.bytes.textContent !== compressedText || c.dims.textContent !== dimsText) {
    c.bytes.textContent = compressedText;
    c.compressed.dataset.bytes = done ? String(im.compressed) : "";
    // The result's sides, when they are not the original's (a target size may shrink a photo).
    c.dims.textContent = dimsText;
    c.dims.title = dimsText ? `resized from ${im.originalWidth}×${im.originalHeight}` : "";
  }
  c.save.textContent = saving(im);
  const scored = scoreText(im);
  if (c.score.textContent !== scored) c.score.textContent = scored;
  const text = stateText(im);
  if (c.state.textContent !== text || c.state.dataset.state !== im.state) {
    c.state.textContent = text;
    const failed = im.state === "failed";
    c.state.title = failed ? `${im.error}\n(click or Enter: the short text or the back-end's own)` : "";
    c.state.dataset.state = im.state;
    // A failure's text turns into the back-end's own and back: from the keyboard too.
    if (failed) {
      c.state.tabIndex = 0;
      c.state.setAttribute("role", "button");
      c.state.setAttribute("aria-pressed", String(Boolean(im.showRaw)));
    } else {
      c.state.removeAttribute("tabindex");
      c.state.removeAttribute("role");
      c.state.removeAttribute("aria-pressed");
    }
  }
}

// "741×555" for a result whose sides differ from the original's; "" when they are the same or unknown.
function resizedText(im) {
  if (!im.width || !im.height || !im.originalWidth) return "";
  if (im.width === im.originalWidth && im.height === im.originalHeight) return "";
  return `${im.width}×${im.height}`;
}

// --- row heights ---------------------------------------------------------------------------------

// A failed row holds its whole text, wrapped in the state column: its height is measured once per
// text and column width in an invisible row of the same layout; every other row is ROW high.
const measurer = makeRow();
measurer.className = "measure";
measurer.removeAttribute("role");
measurer.setAttribute("aria-hidden", "true");
measurer.cells.check.tabIndex = -1;
measurer.cells.name.tabIndex = -1;
list.appendChild(measurer);
const measured = new Map(); // `${width}\n${text}` -> px
let columnWidth = 0;

function heightOf(im) {
  if (im.state !== "failed") return ROW;
  const text = stateText(im);
  const key = `${columnWidth}\n${text}`;
  let h = measured.get(key);
  if (h === undefined) {
    measurer.cells.state.textContent = text;
    h = Math.max(ROW, Math.ceil(measurer.getBoundingClientRect().height));
    if (measured.size > 5000) measured.clear();
    measured.set(key, h);
  }
  return h;
}

let tops = [0]; // tops[i]: the top of the row of order[i]; tops[order.length]: the list's height
function layout() {
  columnWidth = measurer.cells.state.getBoundingClientRect().width;
  tops = new Array(order.length + 1);
  let y = 0;
  for (let i = 0; i < order.length; i++) {
    tops[i] = y;
    const im = images.get(order[i]);
    im.rowHeight = heightOf(im);
    y += im.rowHeight;
  }
  tops[order.length] = y;
  spacer.style.height = `${y}px`;
}

// The index of the row at height y of the list.
function rowAt(y) {
  let lo = 0;
  let hi = order.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

let layoutPending = false;
let reorderPending = false;
function scheduleLayout(reorderToo = false) {
  reorderPending ||= reorderToo;
  if (layoutPending) return;
  layoutPending = true;
  requestAnimationFrame(() => {
    layoutPending = false;
    if (reorderPending) reorder();
    reorderPending = false;
    layout();
    drawRows();
  });
}

function drawRowOf(id) {
  const el = rows.get(id);
  if (el) fillRow(el, images.get(id));
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    drawRows();
  });
}

// Draws the rows in view (and a few around them), reusing elements, in the document in the order
// shown so that Tab goes from row to row down the list.
function drawRows() {
  const first = Math.max(0, rowAt(list.scrollTop) - OVERSCAN);
  const last = Math.min(order.length, rowAt(list.scrollTop + list.clientHeight) + 1 + OVERSCAN);
  const want = new Set(order.slice(first, last));
  for (const [id, el] of rows) {
    if (!want.has(id)) {
      rows.delete(id);
      el.hidden = true;
      spare.push(el);
    }
  }
  for (let i = first; i < last; i++) {
    const id = order[i];
    let el = rows.get(id);
    if (!el) {
      el = spare.pop() ?? list.appendChild(makeRow());
      el.hidden = false;
      rows.set(id, el);
    }
    const im = images.get(id);
    el.style.transform = `translateY(${tops[i]}px)`;
    el.style.height = `${im.rowHeight ?? ROW}px`;
    fillRow(el, im);
  }
  // Out-of-order elements are moved after the ones above them; the focused one keeps its focus.
  const focused = document.activeElement;
  let prev = spacer;
  for (let i = first; i < last; i++) {
    const el = rows.get(order[i]);
    if (prev.nextElementSibling !== el) prev.after(el);
    prev = el;
  }
  if (focused instanceof HTMLElement && focused !== document.activeElement && list.contains(focused)) focused.focus({ preventScroll: true });
}

function drawAll() {
  reorder();
  layout();
  $("empty").hidden = order.length > 0;
  $("empty").textContent = images.size ? `No ${filterMode} images: "Show" chooses which are listed.` : "No images yet: add a file or a folder above.";
  drawRows();
  scheduleSummary();
}

list.addEventListener("scroll", scheduleDraw, { passive: true });
window.addEventListener("resize", () => scheduleLayout());

list.addEventListener("click", (e) => {
  const el = e.target.closest(".item");
  if (!el) return;
  const id = Number(el.dataset.id);
  if (e.target.classList.contains("check")) {
    if (e.target.checked) selected.add(id);
    else selected.delete(id);
    fillRow(el, images.get(id));
    scheduleSummary();
  } else if (e.target.classList.contains("thumb") || e.target.classList.contains("name")) {
    openViewer(id);
  } else if (e.target.classList.contains("state") && images.get(id)?.state === "failed") {
    toggleRaw(el, id);
  }
});
list.addEventListener("keydown", (e) => {
  if ((e.key !== "Enter" && e.key !== " ") || !e.target.classList.contains("state")) return;
  const el = e.target.closest(".item");
  if (images.get(Number(el.dataset.id))?.state !== "failed") return;
  e.preventDefault();
  toggleRaw(el, Number(el.dataset.id));
});

function toggleRaw(el, id) {
  const im = images.get(id);
  im.showRaw = !im.showRaw;
  fillRow(el, im);
  if (heightOf(im) !== im.rowHeight) scheduleLayout();
}

// "all" selects every image shown (with a filter, only those).
$("selectAll").addEventListener("change", (e) => {
  if (e.target.checked) for (const id of order) selected.add(id);
  else selected.clear();
  drawRows();
  scheduleSummary();
});

// The selected images among those shown, in the order shown: what the buttons act on.
const chosenIds = () => order.filter((id) => selected.has(id));

// --- totals and buttons --------------------------------------------------------------------------

let summaryPending = false;
function scheduleSummary() {
  if (summaryPending) return;
  summaryPending = true;
  requestAnimationFrame(() => {
    summaryPending = false;
    drawSummary();
  });
}

function drawSummary() {
  const count = { "": 0, waiting: 0, running: 0, done: 0, failed: 0 };
  let original = 0;
  let doneOriginal = 0;
  let doneCompressed = 0;
  for (const im of images.values()) {
    count[im.state]++;
    original += im.original;
    if (im.state === "done") {
      doneOriginal += im.original;
      doneCompressed += im.compressed;
    }
  }
  const saved = doneOriginal - doneCompressed;
  const parts = [`${images.size} images, ${human(original)}`];
  if (count.waiting) parts.push(`${count.waiting} waiting`);
  if (count.running) parts.push(`${count.running} running`);
  parts.push(`${count.done} done`);
  if (count.failed) parts.push(`${count.failed} failed`);
  if (count.done) parts.push(`saved ${human(saved)} (${((saved / doneOriginal) * 100).toFixed(1)}%)`);
  const totals = $("totals");
  totals.textContent = parts.join(" · ");
  Object.assign(totals.dataset, {
    images: images.size,
    waiting: count.waiting,
    running: count.running,
    done: count.done,
    failed: count.failed,
    saved,
  });

  const total = batch.ids.size;
  $("progress").max = Math.max(total, 1);
  $("progress").value = batch.ended;
  $("progressText").textContent = total ? `${batch.ended} / ${total}` : "";
  $("progressText").dataset.ended = batch.ended;
  $("progressText").dataset.total = total;
  // Once everything has ended, the batch is summed up and the next compression starts a new count.
  if (total && batch.ended >= total && !count.waiting && !count.running) {
    showBatchSummary();
    batch.ids.clear();
    batch.ended = 0;
    batch.startedAt = 0;
    batch.stopped = 0;
  }

  const chosen = chosenIds().length;
  $("selCount").textContent = `${chosen} selected`;
  $("selectAll").checked = chosen > 0 && chosen === order.length;
  $("selectAll").indeterminate = chosen > 0 && chosen < order.length;
  const can = connected && chosen > 0;
  $("compressBtn").disabled = !can;
  $("restoreBtn").disabled = !can;
  $("removeBtn").disabled = !can;
  $("stopBtn").hidden = !count.waiting;
  $("stopBtn").disabled = !connected;
  $("addBtn").disabled = !connected || including;
  if (count.waiting || count.running) watchQuiet();
}

// The end of a batch in one line: how many, what they saved, how many failed, the scores reached
// and how long it took (when this page saw it start).
function showBatchSummary() {
  let done = 0;
  let failed = 0;
  let original = 0;
  let compressed = 0;
  const scores = [];
  for (const id of batch.ids) {
    const im = images.get(id);
    if (!im) continue;
    if (im.state === "failed") failed++;
    if (im.state !== "done") continue;
    done++;
    original += im.original;
    compressed += im.compressed;
    if (im.score !== undefined) scores.push(im.score);
  }
  const saved = original - compressed;
  const parts = [`Finished ${batch.ids.size} image${batch.ids.size === 1 ? "" : "s"}`];
  if (batch.startedAt) parts[0] += ` in ${((performance.now() - batch.startedAt) / 1000).toFixed(1)} s`;
  parts.push(`${done} compressed`);
  if (done) parts.push(`saved ${human(saved)} of ${human(original)} (${((saved / original) * 100).toFixed(1)}%)`);
  parts.push(`${failed} failed${failed ? ": show failed to see why" : ""}`);
  if (batch.stopped) parts.push(`${batch.stopped} stopped before they started`);
  if (scores.length) {
    const lo = Math.min(...scores).toFixed(1);
    const hi = Math.max(...scores).toFixed(1);
    parts.push(lo === hi ? `score ${lo}` : `scores ${lo} to ${hi}`);
  }
  const el = $("batchSummary");
  el.textContent = parts.join(" · ");
  Object.assign(el.dataset, { images: batch.ids.size, done, failed, saved, stopped: batch.stopped });
  el.hidden = false;
}

// --- actions -------------------------------------------------------------------------------------

const whole = (id) => {
  const v = $(id).value.trim();
  return v === "" ? 0n : BigInt(Math.max(0, Math.floor(Number(v))));
};

function options() {
  return {
    outputDir: $("outputDir").value.trim(),
    format: $("format").value,
    targetSize: whole("targetSize") * 1024n,
    targetWidth: whole("targetWidth"),
    targetHeight: whole("targetHeight"),
    // A field a browser holds as not a number reads as "": refused rather than taken as none.
    targetScore: $("targetScore").validity.badInput ? NaN : Number($("targetScore").value.trim() || 0),
    score: $("score").checked,
  };
}

// The quality presets write their score into the field; a score typed there picks the preset it
// matches, or "a score of my own".
$("quality").addEventListener("change", (e) => {
  const v = e.target.value;
  if (v === "custom") return $("targetScore").focus();
  $("targetScore").value = v;
});
$("targetScore").addEventListener("input", (e) => {
  const v = e.target.value.trim();
  const preset = [...$("quality").options].find((o) => o.value !== "custom" && o.value === v);
  $("quality").value = preset ? preset.value : "custom";
});

function say(text, failed = false) {
  const s = $("actionStatus");
  s.textContent = text;
  s.classList.toggle("error", failed);
}

async function act(what, fn) {
  try {
    await fn();
  } catch (err) {
    say(`${what} failed: ${err.message ?? err}`, true);
    lost();
  }
}

$("compressBtn").addEventListener("click", () =>
  act("compress", async () => {
    const opts = options();
    const refused = refusal(opts);
    if (refused) return say(`not compressed: ${refused}`, true);
    // A compressed image would only fail as compressed already: restore it first to do it again.
    const chosen = chosenIds();
    const ids = chosen.filter((id) => images.get(id).state !== "done");
    if (!ids.length) return say("all of them are compressed already");
    if (!batch.ids.size) batch.startedAt = performance.now();
    $("batchSummary").hidden = true;
    const before = new Map(ids.map((id) => [id, { state: images.get(id).state, error: images.get(id).error, inBatch: batch.ids.has(id) }]));
    for (const id of ids) {
      batch.ids.add(id);
      if (images.get(id).state !== "running") setState(id, "waiting", { error: "", showRaw: false });
      // Which tool failed, in a failure's short text, depends on the conversion asked for, and
      // what a result that is not smaller leaves on the output folder.
      Object.assign(images.get(id), { toFormat: opts.format, outputDir: opts.outputDir });
    }
    batch.ended = [...batch.ids].filter((id) => ["done", "failed"].includes(images.get(id).state)).length;
    const res = await client.compress({ ids: ids.map(BigInt), options: opts });
    if (!res.success) {
      // Refused as a whole (a missing output folder, say): nothing was queued.
      for (const [id, b] of before) {
        if (!b.inBatch) batch.ids.delete(id);
        if (images.get(id)?.state === "waiting") setState(id, b.state, { error: b.error });
      }
      return say(`not compressed: ${res.error || "the back-end refused these options"}`, true);
    }
    const skipped = chosen.length - ids.length;
    say(`${ids.length} queued${skipped ? `, ${skipped} compressed already` : ""}`);
  }),
);

// Stop: every image still waiting, whichever window queued it, is taken off the queue in one
// Restore; the ones running finish.
$("stopBtn").addEventListener("click", () =>
  act("stop", async () => {
    const ids = [...images.values()].filter((im) => im.state === "waiting").map((im) => im.id);
    if (!ids.length) return;
    await client.restore({ ids: ids.map(BigInt) });
    say(`stopped: ${ids.length} taken off the queue, the running ones finish`);
  }),
);

$("restoreBtn").addEventListener("click", () =>
  act("restore", async () => {
    const ids = chosenIds();
    await client.restore({ ids: ids.map(BigInt) });
    // The answer does not tell which ones had anything to restore: ask what the back-end holds now.
    for (const id of ids) {
      const im = images.get(id);
      if (im && im.state !== "running") setState(id, "", { compressed: 0, error: "" });
    }
    await refresh();
    say(`${ids.length} restored`);
  }),
);

$("removeBtn").addEventListener("click", () =>
  act("remove", async () => {
    const ids = chosenIds();
    // Compressed in place, an image's backup is the only copy of its original, and Remove deletes it.
    const inPlace = ids.filter((id) => images.get(id).state === "done" && !images.get(id).outputDir).length;
    if (inPlace && !(await confirmRemove(ids.length, inPlace))) return say("nothing removed");
    // Off the list at once: while the back-end works through them, rows further down would come
    // into view and ask for thumbnails of images it has removed already.
    for (const id of ids) {
      images.delete(id);
      selected.delete(id);
      batch.ids.delete(id);
    }
    drawAll();
    await client.remove({ ids: ids.map(BigInt) });
    await refresh();
    say(`${ids.length} removed from the list`);
  }),
);

// Keeps Tab inside a modal dialog: past its last control to its first, and back.
function trapTab(dialog, e) {
  if (e.key !== "Tab") return;
  const controls = [...dialog.querySelectorAll("button, input, select, [tabindex]")].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
  if (!controls.length) return;
  const edge = e.shiftKey ? controls[0] : controls.at(-1);
  if (document.activeElement === edge || !dialog.contains(document.activeElement)) {
    e.preventDefault();
    (e.shiftKey ? controls.at(-1) : controls[0]).focus();
  }
}

// Asks before a Remove that deletes backups; resolves to true for "remove".
function confirmRemove(count, inPlace) {
  const d = $("confirmRemove");
  const them = inPlace === 1 ? "it" : "them";
  $("confirmTitle").textContent = `Remove ${count} image${count === 1 ? "" : "s"} from the list?`;
  $("confirmText").textContent =
    `${inPlace === count ? (count === 1 ? "It is" : "All of them are") : `${inPlace} of them ${inPlace === 1 ? "is" : "are"}`} compressed in place. ` +
    `Removing deletes ${inPlace === 1 ? "its backup" : "their backups"}: the compressed file${inPlace === 1 ? " becomes the only copy" : "s become the only copies"}, ` +
    `and the original${inPlace === 1 ? "" : "s"} can no longer be restored. To keep the original${inPlace === 1 ? "" : "s"}, restore ${them} first.`;
  $("confirmYes").textContent = `Remove and delete ${inPlace === 1 ? "the backup" : `${inPlace} backups`}`;
  const opener = document.activeElement;
  return new Promise((ok) => {
    const end = (yes) => {
      d.onclose = null;
      if (d.open) d.close();
      if (opener instanceof HTMLElement) opener.focus();
      ok(yes);
    };
    $("confirmYes").onclick = () => end(true);
    $("confirmNo").onclick = () => end(false);
    d.onclose = () => end(false); // Escape
    d.onkeydown = (e) => trapTab(d, e);
    d.showModal();
    // The safe answer is the one Enter gives.
    $("confirmNo").focus();
  });
}

// A path pasted with the quotes a file manager's "copy as path" puts around it.
const unquote = (p) => (/^(["']).*\1$/.test(p) && p.length >= 2 ? p.slice(1, -1) : p);

// Why an Include found nothing new: the paths' images are listed already, or nothing there is an
// image the back-end reads.
function nothingAdded(paths) {
  const listed = [...images.values()].map((im) => im.path);
  const known = (p) => listed.some((l) => l === p || l.startsWith(p.endsWith("/") ? p : `${p}/`));
  if (paths.every(known)) return "0 new images added: they are in the list already";
  const which = paths.filter((p) => !known(p));
  return (
    `0 new images added: nothing at ${which.join(", ")} is an image to compress. ` +
    "Is the path right (it must exist on this computer), is it a JPEG, PNG, GIF, WebP, AVIF or HEIC file, or a folder with some in it?"
  );
}

let including = false;
$("addBtn").addEventListener("click", async () => {
  const paths = $("paths")
    .value.split(/\r?\n/)
    .map((p) => unquote(p.trim()).trim())
    .filter(Boolean);
  if (!paths.length) return;
  const status = $("includeStatus");
  including = true;
  scheduleSummary();
  status.textContent = "adding…";
  status.dataset.state = "running";
  try {
    for await (const msg of client.include({ paths })) {
      if (!msg.done) {
        status.textContent = `adding… ${msg.included} found${msg.sampleName ? `: ${msg.sampleName}` : ""}`;
        continue;
      }
      const known = new Set(images.keys());
      for (const info of msg.images) if (!known.has(Number(info.id))) addImage(info);
      drawAll();
      status.textContent = msg.included === 0n ? nothingAdded(paths) : `${msg.included} new image${msg.included === 1n ? "" : "s"} added`;
      status.dataset.state = "done";
      status.dataset.added = String(msg.included);
      $("paths").value = "";
    }
  } catch (err) {
    status.textContent = `adding failed: ${err.message ?? err}`;
    status.dataset.state = "failed";
    lost();
  } finally {
    including = false;
    scheduleSummary();
  }
});

// --- before and after ----------------------------------------------------------------------------

// The original and the result as the back-end serves them (the files themselves, not re-encoded;
// for a file the browser cannot decode, the back-end's PNG rendering of it), one over the other at
// the original's size, under one view: `scale` CSS pixels per image pixel and the image's top left
// corner at (x, y) in the stage. The line between them sits at the slider's share of the part of
// the picture in view: across the picture when it is fitted, across the stage when it fills it, so
// it stays put while a large picture is moved under it and never falls beside a small one.
// The viewer is a modal dialog: focus moves into it and back to what opened it.
let viewing = 0;
let opener = null;
const view = { scale: 1, x: 0, y: 0, w: 0, h: 0 };
const MAX_SCALE = 32;
const ZOOM_STEP = 1.5;
const SLIDE_STEP = 5; // percent, for the arrow keys
const viewer = $("viewer");
const stage = $("stage");
const slider = $("slider");

// One image pixel to one device pixel: on a screen of pixel ratio 2 that is half a CSS pixel.
const dpr = () => window.devicePixelRatio || 1;

// The scale at which the whole picture fits the stage; never above 1:1 for a small one.
function fitScale() {
  if (!view.w || !view.h) return 1;
  return Math.min(1 / dpr(), stage.clientWidth / view.w, stage.clientHeight / view.h);
}

// Keeps the picture on the stage: a picture smaller than the stage is centred, a larger one
// cannot be moved past its edges. Positions fall on whole device pixels, so that at 1:1 each
// image pixel lands on one device pixel and nothing is smoothed.
function clampView() {
  for (const [pos, size, room] of [
    ["x", view.w * view.scale, stage.clientWidth],
    ["y", view.h * view.scale, stage.clientHeight],
  ]) {
    const v = size <= room ? (room - size) / 2 : Math.min(0, Math.max(room - size, view[pos]));
    view[pos] = Math.round(v * dpr()) / dpr();
  }
}

function drawView() {
  clampView();
  const t = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
  for (const img of [$("before"), $("after")]) {
    img.style.width = `${view.w}px`;
    img.style.height = `${view.h}px`;
    img.style.transform = t;
  }
  const devicePixels = view.scale * dpr();
  // From 1:1 on, every image pixel shows as a sharp square: the point of zooming in is to see them.
  stage.classList.toggle("pixels", devicePixels > 0.999);
  $("zoomText").textContent = `${Math.round(devicePixels * 1000) / 10}%`;
  viewer.dataset.scale = String(view.scale);
  viewer.dataset.devicePixels = String(devicePixels);
  slide();
}

// Zooms to `scale`, keeping the image point under (sx, sy) of the stage where it is; by default
// the stage's centre.
function zoomTo(scale, sx = stage.clientWidth / 2, sy = stage.clientHeight / 2) {
  const s = Math.min(MAX_SCALE, Math.max(Math.min(fitScale(), 1) / 4, scale));
  view.x = sx - ((sx - view.x) * s) / view.scale;
  view.y = sy - ((sy - view.y) * s) / view.scale;
  view.scale = s;
  drawView();
}

// The part of the stage's width the picture covers: [from, to] in stage pixels.
function span() {
  const from = Math.max(0, view.x);
  const to = Math.min(stage.clientWidth, view.x + view.w * view.scale);
  return to > from ? [from, to] : [0, stage.clientWidth];
}

function slide() {
  const [from, to] = span();
  const x = from + (Number(slider.value) / 100) * (to - from);
  $("afterClip").style.clipPath = `inset(0px 0px 0px ${x}px)`;
  $("divider").style.left = `${x}px`;
  viewer.dataset.line = String(x);
}

function setSlider(percent) {
  slider.value = String(Math.min(100, Math.max(0, percent)));
  slide();
}

function openViewer(id) {
  const im = images.get(id);
  if (!im) return;
  if (!viewing) opener = document.activeElement;
  viewing = id;
  const before = $("before");
  const after = $("after");
  $("viewerTitle").textContent = im.path;
  viewer.dataset.id = String(id);
  viewer.dataset.loaded = "";
  viewer.hidden = false;
  if (!viewer.open) viewer.showModal();
  $("viewerLoading").hidden = false;
  const hasAfter = im.state === "done";
  $("afterClip").hidden = !hasAfter;
  $("divider").hidden = !hasAfter;
  slider.disabled = !hasAfter;
  (hasAfter ? slider : $("viewerClose")).focus();
  $("viewerNote").textContent = hasAfter ? `${human(im.original)} → ${human(im.compressed)}` : "not compressed";
  const stamp = Date.now(); // the files change on disk when compressed or restored
  const loads = [loadPicture(before, `/image/${id}/original?v=${stamp}`)];
  if (hasAfter) {
    loads.push(loadPicture(after, `/image/${id}/compressed?v=${stamp}`));
  } else {
    after.removeAttribute("src");
    delete after.dataset.rendered;
  }
  Promise.all(loads).then(() => {
    if (viewing !== id) return;
    $("viewerLoading").hidden = true;
    // Both at the original's size, so that the slider compares the same spot of the picture.
    view.w = before.naturalWidth;
    view.h = before.naturalHeight;
    if (hasAfter && (after.naturalWidth !== view.w || after.naturalHeight !== view.h)) {
      $("viewerNote").textContent += ` (after is ${after.naturalWidth}×${after.naturalHeight}, shown at ${view.w}×${view.h})`;
    }
    const rendered = [before, after].filter((img) => img.dataset.rendered === "png").map((img) => img.id);
    if (rendered.length) {
      $("viewerNote").textContent += ` (${rendered.join(" and ")} shown as a PNG rendering: this browser cannot decode the file)`;
    }
    view.scale = fitScale();
    drawView();
    viewer.dataset.loaded = hasAfter ? "both" : "before";
  });
}

// Loads the back-end's file into the picture; one the browser cannot decode (JPEG XL, HEIC) is
// asked for once more as the back-end's PNG rendering of it, and `data-rendered` says so. Resolves
// once the picture has loaded or has failed for good; a later load into the same picture makes
// this one's events no longer count.
function loadPicture(img, url) {
  return new Promise((ok) => {
    img.dataset.rendered = "";
    img.onload = ok;
    img.onerror = () => {
      if (img.dataset.rendered) return ok();
      img.dataset.rendered = "png";
      img.src = `${url}&render=png`;
    };
    img.src = url;
  });
}

function closeViewer() {
  if (!viewing && viewer.hidden) return;
  const id = viewing;
  viewing = 0;
  viewer.hidden = true;
  if (viewer.open) viewer.close();
  // A 12-megapixel picture holds tens of megabytes once decoded: let it go.
  for (const img of [$("before"), $("after")]) {
    img.onload = img.onerror = null;
    img.removeAttribute("src");
  }
  // Back to what opened it; a row scrolled away since is drawn again by its id.
  const back = opener?.isConnected && opener.closest?.(".item")?.dataset.id === String(id) ? opener : rows.get(id)?.cells.name;
  (back ?? opener ?? list).focus?.();
  opener = null;
}

slider.addEventListener("input", slide);
$("zoomIn").addEventListener("click", () => zoomTo(view.scale * ZOOM_STEP));
$("zoomOut").addEventListener("click", () => zoomTo(view.scale / ZOOM_STEP));
$("zoomFit").addEventListener("click", () => zoomTo(fitScale()));
$("zoom1").addEventListener("click", () => zoomTo(1 / dpr()));
stage.addEventListener(
  "wheel",
  (e) => {
    e.preventDefault();
    const r = stage.getBoundingClientRect();
    // A notch of a wheel (100 in pixel mode) zooms by about a fifth; a touchpad's small steps less.
    const amount = e.deltaMode === 1 ? e.deltaY * 33 : e.deltaY;
    zoomTo(view.scale * Math.exp(-amount * 0.002), e.clientX - r.left, e.clientY - r.top);
  },
  { passive: false },
);

// Dragging the line moves the slider; dragging anywhere else moves the pictures.
let lineDrag = null;
$("divider").addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  e.stopPropagation();
  lineDrag = e.pointerId;
  $("divider").setPointerCapture(e.pointerId);
});
$("divider").addEventListener("pointermove", (e) => {
  if (e.pointerId !== lineDrag) return;
  const [from, to] = span();
  const x = e.clientX - stage.getBoundingClientRect().left;
  setSlider(((x - from) / (to - from)) * 100);
});
const endLineDrag = (e) => {
  if (e.pointerId === lineDrag) lineDrag = null;
};
$("divider").addEventListener("pointerup", endLineDrag);
$("divider").addEventListener("pointercancel", endLineDrag);

let drag = null;
stage.addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  drag = { id: e.pointerId, x: e.clientX - view.x, y: e.clientY - view.y };
  stage.setPointerCapture(e.pointerId);
  stage.classList.add("panning");
});
stage.addEventListener("pointermove", (e) => {
  if (!drag || e.pointerId !== drag.id) return;
  view.x = e.clientX - drag.x;
  view.y = e.clientY - drag.y;
  drawView();
});
const endDrag = (e) => {
  if (!drag || e.pointerId !== drag.id) return;
  drag = null;
  stage.classList.remove("panning");
};
stage.addEventListener("pointerup", endDrag);
stage.addEventListener("pointercancel", endDrag);
window.addEventListener("resize", () => {
  if (viewing) drawView();
});
$("viewerClose").addEventListener("click", closeViewer);
// Escape closes a modal dialog by itself: the viewer lets its pictures go as with Close.
viewer.addEventListener("close", closeViewer);
viewer.addEventListener("keydown", (e) => {
  trapTab(viewer, e);
  if (e.key === "Escape") {
    e.preventDefault();
    closeViewer();
  } else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && !slider.disabled) {
    e.preventDefault();
    setSlider(Number(slider.value) + (e.key === "ArrowLeft" ? -SLIDE_STEP : SLIDE_STEP));
  } else if (e.target instanceof HTMLInputElement && e.target !== slider) {
    return;
  } else if (e.key === "+" || e.key === "=") zoomTo(view.scale * ZOOM_STEP);
  else if (e.key === "-") zoomTo(view.scale / ZOOM_STEP);
  else if (e.key === "0") zoomTo(fitScale());
  else if (e.key === "1") zoomTo(1 / dpr());
});

// --- connection ----------------------------------------------------------------------------------

let streams = null; // AbortController of the open tick and progress streams
let retryTimer = 0;

function showConnection(state, text) {
  const c = $("conn");
  c.dataset.state = state;
  c.textContent = text;
  $("offline").hidden = state !== "offline";
  connected = state === "connected";
  scheduleSummary();
}

// The back-end has gone (a stream ended or a call failed): show it and look for it again.
function lost() {
  if (!connected && retryTimer) return;
  streams?.abort();
  streams = null;
  showConnection("offline", "back-end not answering");
  clearTimeout(retryTimer);
  retryTimer = setTimeout(reconnect, RETRY_MS);
}

async function reconnect() {
  retryTimer = 0;
  try {
    const r = await fetch("/info", { cache: "no-store" });
    if (!r.ok) throw new Error(`status ${r.status}`);
    await connect();
  } catch {
    showConnection("offline", "back-end not answering");
    retryTimer = setTimeout(reconnect, RETRY_MS);
  }
}

let marks = 0;
function onEvent(ev) {
  const id = Number(ev.id);
  lastEventAt = performance.now();
  // Where each event came in, for measuring how soon its row shows it; kept to the latest ones.
  if (++marks > 1000) {
    performance.clearMarks();
    marks = 0;
  }
  performance.mark(`quorv:event:${id}:${ev.kind}`);
  switch (ev.kind) {
    case Kind.START:
      return setState(id, "running");
    case Kind.SUCCESS:
      return setState(id, "done", { compressed: Number(ev.compressedSize), error: "", score: ev.score, ...(ev.image ? sidesOf(ev.image) : {}) });
    case Kind.FAILED:
      return setState(id, "failed", { error: ev.error });
    case Kind.QUEUED:
      if (!images.has(id)) return;
      if (!batch.ids.size) batch.startedAt = performance.now();
      if (!batch.ids.has(id)) $("batchSummary").hidden = true;
      batch.ids.add(id);
      if (images.get(id).state !== "running") setState(id, "waiting", { error: "", showRaw: false });
      return;
    case Kind.UNQUEUED:
      // Taken off the queue by a Stop (a Restore or a Remove of a waiting image): left as it was.
      if (batch.ids.delete(id)) batch.stopped++;
      return setState(id, "", { error: "" });
    case Kind.RESTORED:
      return setState(id, "", { compressed: 0, error: "", score: undefined, width: 0, height: 0 });
    case Kind.RESTORE_FAILED:
      return say(`restore of ${images.get(id)?.name ?? id} failed: ${ev.error}`, true);
    case Kind.INCLUDED:
      if (ev.image && !images.has(id)) {
        addImage(ev.image);
        scheduleLayout(true);
        scheduleSummary();
      }
      return;
    case Kind.REMOVED:
      if (!images.delete(id)) return;
      selected.delete(id);
      if (batch.ids.delete(id)) batch.stopped++;
      scheduleLayout(true);
      scheduleSummary();
      return;
  }
}

async function follow(start, each) {
  try {
    for await (const msg of start()) each(msg);
  } catch {
    // ended below
  }
}

function openStreams() {
  const ctl = new AbortController();
  streams = ctl;
  const ended = () => {
    if (streams === ctl) lost();
  };
  follow(() => client.events({}, { signal: ctl.signal }), onEvent).then(ended);
  follow(() => client.subscribeTick({}, { signal: ctl.signal }), () => {}).then(ended);
}

async function connect() {
  showConnection("connecting", "connecting…");
  epoch++;
  openStreams();
  try {
    await refresh();
  } catch (err) {
    streams?.abort();
    streams = null;
    throw err;
  }
  showConnection("connected", "connected");
}

// Work is pending but no event has come for a while: check the list against the back-end, and if
// it moved on without telling this page, subscribe again.
let quietTimer = 0;
function watchQuiet() {
  if (quietTimer) return;
  quietTimer = setTimeout(async () => {
    quietTimer = 0;
    if (!connected || performance.now() - lastEventAt < QUIET_MS) {
      scheduleSummary();
      return;
    }
    try {
      await refresh();
    } catch {
      lost();
      return;
    }
    lastEventAt = performance.now();
    scheduleSummary();
  }, QUIET_MS);
}

connect().catch(lost);
