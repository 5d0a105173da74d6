// Debian's chromium, headless, driven by puppeteer-core, for the tests of the browser page. Each
// browser gets a fresh profile; the flags keep it from reaching out to the network on its own.
//
//   const browser = await launchBrowser();
//   const noJxl = await launchBrowser({ args: ["--disable-features=JXLImageFormat"] });  // extra flags
//   const page = await browser.open(be.baseUrl);   // page.problems(): console errors, page errors
//   await browser.close();
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { repoDir } from "./backend.js";

export const chromiumBin = process.env.QUORV_CHROMIUM || "/usr/bin/chromium";
// Where the tests leave their screenshots: a build artefact, never committed.
export const screenshotDir = process.env.QUORV_SCREENSHOT_DIR || join(repoDir, "build/browser-tests");

export async function launchBrowser({ args: extra = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "quorv-chromium-"));
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--window-size=1280,900",
    ...extra,
  ];
  // Chromium's sandbox cannot run as root.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: chromiumBin,
    headless: true,
    userDataDir: profile,
    args,
    defaultViewport: { width: 1280, height: 900 },
  });
  return {
    browser,
    // A new tab at `url`, with everything the page reports as going wrong collected.
    async open(url) {
      const page = await browser.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => {
        // A browser asks for /favicon.ico on its own; the back-end has none.
        if (m.type() === "error" && !m.location()?.url?.endsWith("/favicon.ico")) problems.push(`console: ${m.text()}${m.location()?.url ? ` (${m.location().url})` : ""}`);
      });
      page.problems = () => problems;
      await page.goto(url, { waitUntil: "load" });
      return page;
    },
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, name);
  await page.screenshot({ path });
  return path;
}
