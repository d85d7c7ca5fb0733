// The Passwords view over 5,000 logins in headless Chromium against the real
// served application: `vault_list` over the served socket, the list's first
// paint and one search keystroke, and an import of 5,000 rows through the view
// (choose, preview, import) against `vault_import` called directly over the
// same socket. The direct import runs first, on the smaller vault, so the
// ratio (view / direct) errs against the view. A developer tool, not a test.
//   node bench/passwords_view.mjs <velk-terminal> <velk-account-standin> [rounds]

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { ended, firstLine, privateHome, signIn, startAccountStandin, terminalEnvironment } from "../ui/tests/served_terminal.mjs";

const [program, standinProgram, roundsText = "5"] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: passwords_view.mjs <velk-terminal> <velk-account-standin> [rounds]");
const rounds = Number(roundsText);
const LOGINS = 5_000;
const chromium = await chromiumOrSkip();

const children = [];
const home = privateHome("velk-passwords-bench-", children);
const csv = (name, tag) => {
  const file = path.join(home, name);
  const rows = Array.from({ length: LOGINS }, (_, i) => `${tag} site ${i},https://${tag}${i}.example.org/login,user${i}@example.org,pw-${tag}-${i}-${(i * 7919) % 10007}`);
  writeFileSync(file, `name,url,username,password\n${rows.join("\n")}\n`);
  return file;
};
const seed = csv("seed.csv", "seed");
const direct = csv("direct.csv", "direct");
const viaView = csv("view.csv", "view");

const standin = await startAccountStandin(standinProgram, home, children);
const terminal = spawn(program, ["--serve"], { stdio: ["ignore", "pipe", "pipe"], env: terminalEnvironment(home, standin.hosts) });
children.push(terminal);
const address = await firstLine(terminal, "velk-terminal");

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const timed = async (work) => {
  const start = performance.now();
  await work();
  return performance.now() - start;
};
const rows = [];
const report = (what, ms, note = "") => rows.push({ what, "ms (median)": ms.toFixed(1), note });

const browser = await chromium.launch();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(address);
  await signIn(page, standin.codeFromLog);
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__velk.invoke(c, a), [cmd, args]);
  await invoke("vault_init", { masterPassword: "correct horse battery staple" });
  await invoke("vault_import", { path: seed, deleteAfter: false });

  const lists = [];
  for (let i = 0; i < rounds; i++) lists.push(await timed(() => invoke("vault_list")));
  report(`vault_list, ${LOGINS} logins`, median(lists), "over the served socket");

  const view = page.locator("[data-view-id=passwords][data-active=true]");
  const lastRow = () => view.locator("aside li").nth(LOGINS - 1).waitFor({ state: "attached", timeout: 120_000 });
  // The view reads the list once, when it first opens: one sample.
  const paint = await timed(async () => {
    await page.locator("[data-entry=passwords]").click();
    await lastRow();
  });
  report(`first paint of ${LOGINS} logins`, paint, "from the click to the last row, once");
  const search = view.getByLabel("Search logins");
  const keystrokes = [];
  for (let i = 0; i < rounds; i++) {
    await search.fill("");
    await lastRow();
    keystrokes.push(await timed(async () => {
      await search.press("9");
      await page.waitForFunction(
        (total) => document.querySelectorAll("[data-view-id=passwords][data-active=true] aside li").length < total, LOGINS);
    }));
  }
  await search.fill("");
  report("one search keystroke", median(keystrokes), "to the filtered list");

  const directMs = await timed(() => invoke("vault_import", { path: direct, deleteAfter: false }));
  report(`vault_import of ${LOGINS} rows, direct`, directMs, `into ${LOGINS} logins`);
  const viewMs = await timed(async () => {
    await view.getByRole("button", { name: "Import from a file…" }).click();
    await view.getByRole("button", { name: "Choose a CSV file…" }).click();
    const asked = page.getByRole("dialog", { name: "Choose a CSV file…" });
    await asked.getByRole("textbox").fill(viaView);
    await asked.getByRole("textbox").press("Enter");
    await view.getByRole("button", { name: `Import ${LOGINS.toLocaleString("en")} logins` }).or(
      view.getByRole("button", { name: `Import ${LOGINS} logins` })).click({ timeout: 120_000 });
    await view.getByText(/^Imported [\d,]+ logins\.$/).waitFor({ timeout: 300_000 });
  });
  report(`import of ${LOGINS} rows through the view`, viewMs, `into ${2 * LOGINS} logins; preview included`);
  console.table(rows);
  console.log(`ratio view / direct import: ${(viewMs / directMs).toFixed(2)}`);
  terminal.kill("SIGTERM");
  await ended(terminal);
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGKILL");
}
