// The settings view's account copy and deletion in the real application,
// served and signed in on the account stand-in, in headless Chromium. The
// stand-in is given an ask, a profile line and a thought in the account's own
// chat as the account's first device would have left them. "Make a copy"
// writes the copy into the private home's Downloads folder (named by its
// user-dirs file), a second one beside it with " (2)"; "Delete now" after two
// presses and the typed number brings the sign-in gate back, and the stand-in
// holds no session of the account any more. Shots in English and Chinese.
//   node tests/account_copy_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, invokeOn, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: account_copy_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-account-copy-", children);
const downloads = path.join(home, "Downloads");
mkdirSync(downloads);
mkdirSync(path.join(home, "config"));
writeFileSync(path.join(home, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const standinDb = path.join(home, "standin.db");
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

// What the stand-in's database holds for the account, read beside it.
const heldAtStandin = () => JSON.parse(execFileSync("/usr/bin/python3", ["-c", `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(json.dumps({"sessions": db.execute("SELECT count(*) FROM sessions").fetchone()[0],
                  "deleted": [row[0] for row in db.execute("SELECT deleted FROM accounts")]}))
`, standinDb]).toString());

const settingsOf = async (page) => {
  await page.locator("[data-entry=settings]").click();
  return page.locator("[data-view-id=settings][data-active=true]");
};
// The copy's file name the view links to, once it shows.
const copied = async (view, saved) => {
  const line = view.getByRole("status").filter({ hasText: saved });
  await line.waitFor({ timeout: 60000 });
  return (await line.getByRole("button").innerText()).trim();
};

const browser = await chromium.launch();
try {
  const { page, problems } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  const seed = (what, text) => execFileSync(seedProgram, [standinDb, "+447700900123", what, text]);
  seed("ask", "When is the harbour fee due?");
  // The frame sends this device's lines (none here) once it shows; the line
  // is seeded after that send, or the send would take it away again.
  await invokeOn(page)("profile_send", { lang: "en" });
  seed("line", "Keeps a sailing boat in Brighton");
  seed("thought", "Repaint the keel before the regatta");

  let view = await settingsOf(page);
  await view.getByRole("button", { name: "Make a copy" }).click();
  const first = await copied(view, "Saved in Downloads:");
  assert.match(first, /^Velk account copy \d{4}-\d{2}-\d{2}\.json$/);
  const copy = JSON.parse(readFileSync(path.join(downloads, first), "utf8"));
  assert.equal(copy.schema, "velk-account/1");
  assert.match(copy.made_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?\+00:00$/);
  assert.equal(copy.profile[0].phone, "+447700900123");
  assert.equal(copy.history[0].question, "When is the harbour fee due?");
  assert.equal(copy.profile_lines[0].text, "Keeps a sailing boat in Brighton");
  assert.deepEqual(copy.messages.map((row) => [row.kind, row.text]), [["text", "Repaint the keel before the regatta"]]);
  assert.deepEqual(Object.keys(copy), [...Object.keys(copy)].sort());

  await view.getByRole("button", { name: "Make a copy" }).click();
  await view.getByRole("button", { name: first.replace(".json", " (2).json") }).waitFor({ timeout: 60000 });
  assert.deepEqual(readdirSync(downloads).sort(), [first.replace(".json", " (2).json"), first].sort());
  await page.screenshot({ path: path.join(shots, "account-copy-en.png"), fullPage: true });

  const zh = await browser.newPage({ locale: "zh-CN", viewport: { width: 1280, height: 900 }, timezoneId: "UTC" });
  await zh.goto(address);
  const zhView = await settingsOf(zh);
  await zhView.getByRole("button", { name: "生成副本" }).click();
  assert.equal(await copied(zhView, "已存入「下载」："), first.replace(".json", " (3).json"));
  await zh.screenshot({ path: path.join(shots, "account-copy-zh.png"), fullPage: true });
  await zh.close();

  assert.deepEqual(heldAtStandin(), { sessions: 1, deleted: [0] });
  view = await settingsOf(page);
  await view.getByRole("textbox", { name: "Your number, to confirm" }).fill("+44 7700 900-123");
  await view.getByRole("button", { name: "Delete account" }).click();
  await view.getByRole("button", { name: "Delete now — this can't be undone" }).click();
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 60000 });
  await page.screenshot({ path: path.join(shots, "account-deleted-en.png") });
  assert.deepEqual(heldAtStandin(), { sessions: 0, deleted: [1] });
  assert.deepEqual(problems, []);
} finally {
  await browser.close();
  terminal.kill("SIGTERM");
  await ended(terminal);
  for (const child of children) child.kill("SIGKILL");
}
console.log("account copy and deletion from the settings view: ok");
