// The history view of the real application, in headless Chromium, served and
// signed in: a question is kept with nothing found, a matching file is put in
// an added folder, the first round of re-runs (three minutes after start)
// sets it aside, and the view says "1 new since you asked"; "Delete all"
// forgets the kept searches in velk.db. Zone: UTC throughout.
//   node tests/history_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: history_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-history-browser-", children);
const folder = path.join(home, "Boats");
mkdirSync(folder, { recursive: true });

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });

  await invoke("search_keep", { id: "boat-search", question: "harbour mooring fees", story: { turns: [{ question: "harbour mooring fees", facts: [], pages: [], answer: "" }] } });
  writeFileSync(path.join(folder, "mooring.txt"), "The harbour mooring fees for the summer.\n");
  await invoke("add_data_source", { path: folder });
  const dashboard = () => invoke("get_file_dashboard", { deviceId: null });
  await until(dashboard, (d) => d.health.total >= 1 && d.health.pending === 0, "the folder is read");

  // The first round runs three minutes after start; the kept search then holds the file as fresh.
  let kept;
  for (let tries = 0; tries < 2400 && !(kept?.fresh.length > 0); tries++) {
    kept = await invoke("search_get", { id: "boat-search" });
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.ok(kept?.fresh.length > 0, "the round set the new file aside");
  assert.equal(kept.fresh[0].path, path.join(folder, "mooring.txt"));

  await page.locator("[data-entry=history]").click();
  const view = page.locator("[data-view-id=history][data-active=true]");
  await view.getByText("harbour mooring fees").waitFor({ timeout: 20000 });
  await view.getByText(/^1 new since you asked · /).waitFor();
  await view.getByText("Nothing asked yet.").waitFor();
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, "history-en.png") });

  await view.getByRole("region", { name: "Searches" }).getByRole("button", { name: "Delete all" }).click();
  await until(() => invoke("searches_list", {}), (list) => list.length === 0, "the kept searches are forgotten");
  await view.getByText("Each search you make from the box is kept here, with what it found.").waitFor();
  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`history shown; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
