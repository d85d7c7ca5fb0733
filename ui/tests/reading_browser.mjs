// The page history of the real application served to headless Chromium.
// Served mode has no tabs to read in, so the readings are written into
// korvex.db as the desktop records them; keeping, liking and noting go
// through the application's commands, and the browsing view lists them, its
// keep toggle and forgetting reaching the store. Their copies hold no words,
// which the page copy view says, as it says of an address never read.
//   node tests/reading_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { clearOfMidnight, ended, privateHome, signIn, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: reading_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-reading-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address, log } = await startServedTerminal(program, home, standin.hosts, children);
const db = path.join(home, "share/Velk/korvex.db");

// Pages read minutes ago are listed under "Today": the day must not turn mid-test.
await clearOfMidnight(150);
const now = Math.floor(Date.now() / 1000);
const sql = (statements) => {
  const run = spawnSync("/usr/bin/sqlite3", [db, `PRAGMA busy_timeout = 10000; ${statements}`]);
  assert.equal(run.status, 0, `sqlite3: ${run.stderr}\n${log()}`);
};

const browser = await chromium.launch();
try {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(address);
  await signIn(page, standin.codeFromLog);
  await until(async () => existsSync(db), (there) => there, "the engine database is made");
  const invoke = (name, values = {}) => page.evaluate(([n, v]) => window.__velk.invoke(n, v), [name, values]);
  await until(() => invoke("web_history").catch(() => null), Array.isArray, "the history answers");

  sql(`
    INSERT INTO pages (url, title, domain, indexed_at) VALUES
      ('https://rivers.example.org/spring', 'Rivers in spring', 'rivers.example.org', ${now - 60}),
      ('https://video.example.org/boat', 'Boat repairs', 'video.example.org', ${now - 120}),
      ('https://old.example.org/tea', 'Growing tea', 'old.example.org', ${now - 3 * 86400});
    INSERT INTO readings (page_url, kind, seconds, duration, position, channel, first_at, last_at) VALUES
      ('https://rivers.example.org/spring', 'page', 40, 0, 0, '', ${now - 60}, ${now - 60}),
      ('https://video.example.org/boat', 'video', 200, 361, 90, 'Yard TV', ${now - 120}, ${now - 120}),
      ('https://old.example.org/tea', 'page', 30, 0, 0, '', ${now - 3 * 86400}, ${now - 3 * 86400});`);
  assert.equal(await invoke("web_keep_url", { url: "https://rivers.example.org/spring" }), true);
  assert.equal(await invoke("web_like", { url: "https://rivers.example.org/spring", liked: true }), true);
  await invoke("web_note", { url: "https://rivers.example.org/spring", body: "ask about the dam" });
  assert.deepEqual(await invoke("web_marks", { url: "https://rivers.example.org/spring" }), { kept: true, liked: true, note: "ask about the dam" });

  await page.locator("aside").getByRole("button", { name: "Web", exact: true }).click();
  const view = page.locator("[data-view-id=browsing][data-active=true] [data-page-history]");
  await view.getByText("Rivers in spring").waitFor({ timeout: 20000 });
  await view.getByText("Yard TV · 1:30 / 6:01").waitFor();
  await view.getByText("ask about the dam").waitFor();
  assert.deepEqual(await view.locator("h3").allInnerTexts().then((list) => list.slice(0, 1)), ["Today"]);
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "web-history-served.png") });
  }

  // The rows written here keep no words: their copies say so, from the day feed and from the list.
  const copy = page.locator("[data-view-id='page-copy'][data-active=true]");
  const noWords = "Only its address was kept here. Open the page to read it.";
  await view.getByText("Rivers in spring").click();
  await copy.locator("[data-copy-empty]").filter({ hasText: noWords }).waitFor({ timeout: 20000 });
  await page.locator("aside").getByRole("button", { name: "Me", exact: true }).click();
  const feed = page.locator("[data-view-id=home][data-active=true] [data-day='0']");
  await feed.getByRole("button", { name: /Read Rivers in spring/ }).click();
  await copy.locator("[data-copy-empty]").filter({ hasText: noWords }).waitFor({ timeout: 20000 });
  assert.equal(await copy.locator("p").first().innerText(), "Web › Rivers in spring");
  assert.equal(await copy.locator("[data-copy-title]").innerText(), "Rivers in spring");
  assert.equal(await copy.locator("[data-copy-domain]").innerText(), "rivers.example.org");
  assert.equal(await copy.locator("[data-copy-kept]").innerText(), "Kept");
  await copy.locator("[data-copy-read]").filter({ hasText: /^Read / }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("velk-open-copy", { detail: { url: "https://never.example.org/" } })));
  await copy.locator("[data-copy-empty]").filter({ hasText: "This page is no longer kept on this computer." }).waitFor();
  assert.equal(await copy.locator("[data-copy-title]").innerText(), "https://never.example.org/");
  await page.locator("aside").getByRole("button", { name: "Web", exact: true }).click();
  await view.getByText("Rivers in spring").waitFor();

  await view.getByRole("button", { name: "Kept", exact: true }).click();
  await view.getByRole("button", { name: "★ Kept" }).click();
  await until(() => invoke("web_marks", { url: "https://rivers.example.org/spring" }), (marks) => marks.kept === false, "taken off kept");
  assert.equal(await view.locator("[data-history-row]").count(), 0, "nothing kept is left to list");
  await view.getByRole("button", { name: "Notes & highlights" }).click();
  await view.locator("[data-history-row='https://rivers.example.org/spring']").getByRole("button", { name: "Keep" }).click();
  await until(() => invoke("web_marks", { url: "https://rivers.example.org/spring" }), (marks) => marks.kept === true, "kept again");
  await view.getByRole("button", { name: "All", exact: true }).click();
  await view.locator("[data-history-row='https://old.example.org/tea']").getByRole("button", { name: "Forget" }).click();
  await until(() => invoke("web_history"), (rows) => !rows.some((row) => row.url === "https://old.example.org/tea"), "the page is forgotten");
  assert.equal(await invoke("web_is_read", { url: "https://old.example.org/tea" }), false);

  assert.deepEqual(problems, [], "the page ran without errors");
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log("served mode: the browsing view lists what was read and kept, and its edits reach the store");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
