// The web view of the real application served to headless Chromium, signed
// in: served mode has no desktop window for pages, so the view opens nothing
// and says why in its error line, and the tab list stays empty.
//   node tests/web_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signIn, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: web_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-web-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

const browser = await chromium.launch();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(address);
  await signIn(page, standin.codeFromLog);
  await page.keyboard.press("Control+t");
  const view = page.locator("[data-view-id=web][data-active=true]");
  const field = view.getByRole("textbox", { name: "Search or type an address" });
  await field.waitFor({ timeout: 20000 });
  await view.getByRole("alert").getByText("Web pages open only in the desktop window.").waitFor({ timeout: 20000 });
  assert.equal(await view.getByRole("button", { name: "Back" }).isDisabled(), true, "no tabs to go back in");
  await field.fill("example.com");
  await field.press("Enter");
  await view.getByRole("alert").getByText("Web pages open only in the desktop window.").waitFor({ timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => window.__velk.invoke("web_tabs")), { tabs: [], active: null });
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "web-served.png") });
  }
  assert.deepEqual(problems, [], "the page ran without errors");
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log("served mode: the web view opens no page and says why");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
