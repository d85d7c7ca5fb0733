// The vault gate of the real application, in headless Chromium, served and
// signed in: a person creates a vault, writes down and confirms the Recovery
// Key, reaches the unlocked view, locks it, is refused a wrong master
// password with the vault's words (what was typed is kept), unlocks, keeps a
// login whose name holds markup (shown as text), reveals its password and
// deletes it after a confirmation it first cancels.
//   node tests/passwords_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, privateHome, signIn, startAccountStandin, terminalEnvironment } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: passwords_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-passwords-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const terminal = spawn(program, ["--serve"], { stdio: ["ignore", "pipe", "pipe"], env: terminalEnvironment(home, standin.hosts) });
children.push(terminal);
let log = ""; terminal.stderr.on("data", (c) => (log += c));
const address = await firstLine(terminal, "velk-terminal", () => log);
const invokeList = (page) => page.evaluate(() => window.__velk.invoke("vault_list"));

const browser = await chromium.launch();
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `passwords-${name}.png`) });
};
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(address);
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 30000 });
  await signIn(page, standin.codeFromLog);
  await page.locator("[data-entry=passwords]").click();
  const view = page.locator("[data-view-id=passwords][data-active=true]");
  await view.getByRole("region", { name: "Create your vault" }).waitFor({ timeout: 20000 });
  await view.getByLabel("Master password", { exact: true }).fill("correct horse battery staple");
  await view.getByLabel("Confirm password").fill("correct horse battery staple");
  await view.getByRole("button", { name: "Create vault" }).click();
  await view.getByRole("region", { name: "Write down your Recovery Key" }).waitFor({ timeout: 20000 });
  await shot(page, "ceremony");
  const words = await view.getByRole("list", { name: "Recovery Key words" }).locator("li").allInnerTexts();
  assert.equal(words.length, 24, "the Recovery Key is 24 words");
  await view.getByRole("button", { name: "I have written it down" }).click();
  await view.getByRole("region", { name: "Confirm your Recovery Key" }).waitFor();
  const fields = view.getByRole("textbox", { name: /^Word \d+$/ });
  const n = await fields.count();
  for (let i = 0; i < n; i++) {
    const f = fields.nth(i);
    const label = await f.getAttribute("aria-label") ?? (await f.evaluate((el) => el.labels?.[0]?.innerText ?? ""));
    const pos = Number(/(\d+)/.exec(label)[1]);
    const w = words[pos - 1].replace(/^\d+\.?\s*/, "").trim();
    await f.fill(w);
  }
  await view.getByRole("button", { name: "Confirm" }).click();
  await view.getByRole("region", { name: "Add Velk to your browser" }).waitFor({ timeout: 20000 });
  await view.getByRole("button", { name: /^Later/ }).click();
  await view.getByRole("tab", { name: "Logins" }).waitFor({ timeout: 20000 });
  await shot(page, "unlocked");
  await view.getByRole("button", { name: "Lock now" }).click();
  await view.getByRole("region", { name: "Unlock your vault" }).waitFor({ timeout: 20000 });
  await view.getByLabel("Master password", { exact: true }).fill("wrong password");
  await view.getByRole("button", { name: "Unlock" }).click();
  await view.getByRole("alert").waitFor({ timeout: 10000 });
  assert.equal(await view.getByRole("alert").innerText(), "incorrect master password", "the vault's own words");
  assert.equal(await view.getByLabel("Master password", { exact: true }).inputValue(), "wrong password", "kept");
  await shot(page, "gate");
  await view.getByLabel("Master password", { exact: true }).fill("correct horse battery staple");
  await view.getByRole("button", { name: "Unlock" }).click();
  await view.getByRole("tab", { name: "Logins" }).waitFor({ timeout: 20000 });

  // A login kept, found by search, its markup shown as text, its password revealed.
  await view.getByRole("button", { name: "New login" }).click();
  await view.getByLabel("Name", { exact: true }).fill("Example <b>mail</b>");
  await view.getByLabel("Username", { exact: true }).fill("ann@example.com");
  await view.getByLabel("Password", { exact: true }).fill("s3cret-pass-word");
  await view.getByLabel("Websites").fill("mail.example.com");
  await view.getByRole("button", { name: "Save" }).click();
  await view.getByRole("region", { name: "Example <b>mail</b>" }).waitFor({ timeout: 20000 });
  await view.getByLabel("Search logins").fill("ann@");
  await view.getByRole("button", { name: "Example <b>mail</b>" }).first().waitFor();
  await view.getByRole("button", { name: "Reveal" }).first().click();
  await view.getByText("s3cret-pass-word").waitFor({ timeout: 20000 });
  await shot(page, "login");
  await view.getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete this login?" });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await view.getByRole("region", { name: "Example <b>mail</b>" }).waitFor();
  await view.getByRole("button", { name: "Delete" }).click();
  await confirm.getByRole("button", { name: "Delete" }).click();
  await view.getByText("Pick a login, or add one.").waitFor({ timeout: 20000 });
  assert.deepEqual(await invokeList(page), [], "the login is gone");

  assert.deepEqual(problems, [], "the page ran without errors");
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log("created a vault through the Recovery Key ceremony, locked and unlocked it, kept, revealed and deleted a login");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
