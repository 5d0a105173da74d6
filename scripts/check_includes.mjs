// Checks every project include ("…" form) of the C++ sources against the module rules in
// ARCHITECTURE.md: the block between "<!-- modules -->" and "<!-- /modules -->" names each module's
// path prefixes and the modules it may include. An include from one module into another that its
// rule does not allow fails the check, unless scripts/include_allowlist.txt lists it as
// "<including file> -> <included file>"; a listed include that no longer exists fails too, so the
// list can only shrink.
//
//   node scripts/check_includes.mjs [repository root]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const root = process.argv[2] ?? new URL("..", import.meta.url).pathname;
const doc = readFileSync(join(root, "ARCHITECTURE.md"), "utf8");
const block = /<!-- modules -->([\s\S]*?)<!-- \/modules -->/.exec(doc);
if (!block) throw new Error("ARCHITECTURE.md has no <!-- modules --> block");

// Lines of the form: `name` | prefixes (comma-separated) | may include (comma-separated, or "any")
const modules = [];
for (const line of block[1].split("\n")) {
  const cells = line.split("|").map((c) => c.trim().replaceAll("`", ""));
  if (cells.length < 5 || cells[1] === "" || cells[1] === "module" || /^-+$/.test(cells[1])) continue;
  const [, name, prefixes, uses] = cells;
  modules.push({
    name,
    prefixes: prefixes.split(",").map((p) => p.trim()).filter(Boolean),
    uses: uses === "any" ? "any" : new Set(uses.split(",").map((u) => u.trim()).filter((u) => u && u !== "none")),
  });
}
const names = new Set(modules.map((m) => m.name));
for (const m of modules) {
  if (m.uses !== "any") for (const u of m.uses) if (!names.has(u)) throw new Error(`module ${m.name} uses unknown ${u}`);
}

// The module of a path: the one with the longest matching prefix (a prefix ending in "/" is a
// folder, any other a file).
function moduleOf(path) {
  let best = null;
  let len = -1;
  for (const m of modules) {
    for (const p of m.prefixes) {
      const hit = p.endsWith("/") ? path.startsWith(p) : path === p;
      if (hit && p.length > len) {
        best = m;
        len = p.length;
      }
    }
  }
  return best;
}

const isTestHelper = (p) => /(_testutil\.h|\/testing_[^/]*\.h)$/.test(p);
const isTest = (p) => /_test\.cpp$/.test(p) || isTestHelper(p);

const skip = new Set(["node_modules", ".git"]);
function* sources(dir) {
  for (const name of readdirSync(dir)) {
    if (skip.has(name) || name.startsWith("build")) continue;
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* sources(p);
    else if (/\.(cpp|cc|h)$/.test(name)) yield relative(root, p);
  }
}

const allowPath = join(root, "scripts", "include_allowlist.txt");
const allowed = new Map(); // "from -> to" -> used
for (const line of readFileSync(allowPath, "utf8").split("\n")) {
  const t = line.replace(/#.*/, "").trim();
  if (t) allowed.set(t.replace(/\s+->\s+/, " -> "), false);
}

const wrong = [];
let checked = 0;
for (const file of sources(root)) {
  const from = moduleOf(file);
  if (!from) continue;
  const text = readFileSync(join(root, file), "utf8");
  for (const [, target] of text.matchAll(/^\s*#\s*include\s+"([^"]+)"/gm)) {
    const to = moduleOf(target);
    if (!to || to === from) continue;
    checked++;
    if (from.uses === "any" || from.uses.has(to.name)) continue;
    // A test may use another module's test helpers (fixtures, builders of test files).
    if (isTest(file) && isTestHelper(target)) continue;
    const key = `${file} -> ${target}`;
    if (allowed.has(key)) {
      allowed.set(key, true);
      continue;
    }
    wrong.push(`${key}   (${from.name} may not include ${to.name})`);
  }
}
const stale = [...allowed].filter(([, used]) => !used).map(([k]) => k);

if (wrong.length || stale.length) {
  for (const w of wrong) console.error(`include against the module rules: ${w}`);
  for (const s of stale) console.error(`scripts/include_allowlist.txt lists an include that is gone (remove the line): ${s}`);
  process.exit(1);
}
console.log(`includes: ${checked} across modules, all as ARCHITECTURE.md allows (${allowed.size} listed exceptions)`);
