// The Passwords view of the real application, in headless Chromium, served
// and signed in: a person creates a vault, writes down and confirms the
// Recovery Key, locks it, is refused a wrong master password with the vault's
// words (what was typed is kept) and unlocks; keeps a login whose name holds
// markup (shown as text), reveals its password through the step-up prompt and
// sees it hidden again, edits it, deletes it after a confirmation it first cancels;
// keeps a login with a 2FA secret whose code matches oathtool, copies it and
// sees the clipboard cleared; imports CSV exports with and without failing
// rows; reads Health; and sees the vault lock after the idle time and on a
// screensaver signal of a private session bus.
//   node tests/passwords_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import {
  createVault, ended, firstLine, movableClock, pause, privateHome, privateSessionBus, signIn, startAccountStandin,
  terminalEnvironment, until,
} from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: passwords_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const STEP_UP_SECS = 6;
const MASTER = "correct horse battery staple";
const TOTP_SECRET = "JBSWY3DPEHPK3PXP";

const children = [];
const home = privateHome("velk-passwords-browser-", children);
// The vault's clock is moved from a file the test rewrites.
const clock = movableClock(path.join(home, "vault-clock"));

// A session bus of our own for the screensaver's signal: no Secret Service
// answers there, so the vault's key stays in the file store.
const busAddress = await privateSessionBus(home, children);

const standin = await startAccountStandin(standinProgram, home, children);
const terminal = spawn(program, ["--serve"], {
  stdio: ["ignore", "pipe", "pipe"],
  env: terminalEnvironment(home, standin.hosts, {
    VELK_STEP_UP_SECS: String(STEP_UP_SECS),
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    ...clock.environment,
  }),
});
children.push(terminal);
let log = ""; terminal.stderr.on("data", (c) => (log += c));
const address = await firstLine(terminal, "velk-terminal", () => log);
const invokeList = (page) => page.evaluate(() => window.__velk.invoke("vault_list"));
// The codes of this 30 s step and its neighbours, so a step boundary between reading and asking does not matter.
const oathCodes = () => [-30, 0, 30].map((shift) =>
  execFileSync("oathtool", ["--totp", "-b", `--now=${new Date(Date.now() + shift * 1000).toISOString()}`, TOTP_SECRET]).toString().trim());

const browser = await chromium.launch();
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `passwords-${name}.png`) });
};
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(address).origin });
  const page = await context.newPage();
  await page.clock.install();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(address);
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 30000 });
  await signIn(page, standin.codeFromLog);
  await page.locator("[data-entry=passwords]").click();
  const view = page.locator("[data-view-id=passwords][data-active=true]");
  await createVault(view, MASTER, () => shot(page, "ceremony"));
  // The start installed the shipped extension: its folder and id are shown.
  const extensionFolder = path.join(home, "share", "Velk", "browser-extension");
  await view.getByText(extensionFolder, { exact: true }).waitFor({ timeout: 20000 });
  await view.getByText("(id gofillmggfcbnmaopplhgkaoammdabmp)").waitFor();
  await shot(page, "extension-panel");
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
  await view.getByLabel("Master password", { exact: true }).fill(MASTER);
  await view.getByRole("button", { name: "Unlock" }).click();
  await view.getByRole("tab", { name: "Logins" }).waitFor({ timeout: 20000 });
  const unlockedAt = Date.now();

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
  await shot(page, "login");
  // The unlock's proof runs out; a reveal then asks for the master password.
  await pause(Math.max(0, unlockedAt + (STEP_UP_SECS + 1) * 1000 - Date.now()));
  await view.getByRole("button", { name: "Reveal" }).first().click();
  const prompt = page.getByRole("dialog", { name: "Confirm with your master password" });
  await prompt.waitFor({ timeout: 20000 });
  await shot(page, "step-up");
  await prompt.getByLabel("Master password").fill("not it");
  await prompt.getByRole("button", { name: "Confirm" }).click();
  await prompt.getByText("That is not the master password.").waitFor({ timeout: 20000 });
  await prompt.getByLabel("Master password").fill(MASTER);
  await prompt.getByRole("button", { name: "Confirm" }).click();
  await view.getByText("s3cret-pass-word").waitFor({ timeout: 20000 });
  // Hidden again when the fresh proof runs out.
  await view.getByText("s3cret-pass-word").waitFor({ state: "detached", timeout: (STEP_UP_SECS + 10) * 1000 });
  // Editing opens the login through a fresh proof, too.
  await view.getByRole("button", { name: "Edit" }).click();
  await prompt.getByLabel("Master password").fill(MASTER);
  await prompt.getByRole("button", { name: "Confirm" }).click();
  const provenAt = Date.now();
  await view.getByRole("heading", { name: "Edit login" }).waitFor({ timeout: 20000 });
  assert.equal(await view.getByLabel("Password", { exact: true }).inputValue(), "s3cret-pass-word", "the form holds the opened login");
  await view.getByLabel("Username", { exact: true }).fill("  ann.b@example.com ");
  await view.getByRole("button", { name: "Save" }).click();
  await view.getByRole("region", { name: "Example <b>mail</b>" }).getByText("ann.b@example.com").first().waitFor({ timeout: 20000 });
  await view.getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete this login?" });
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await view.getByRole("region", { name: "Example <b>mail</b>" }).waitFor();
  await view.getByRole("button", { name: "Delete" }).click();
  await confirm.getByRole("button", { name: "Delete" }).click();
  await view.getByText("Pick a login, or add one.").waitFor({ timeout: 20000 });
  assert.deepEqual(await invokeList(page), [], "the login is gone");

  // A login with a 2FA secret: once the proof has run out its code stays hidden until asked for.
  await pause(Math.max(0, provenAt + (STEP_UP_SECS + 1) * 1000 - Date.now()));
  await view.getByRole("button", { name: "New login" }).click();
  await view.getByLabel("Name", { exact: true }).fill("Forge");
  await view.getByLabel("Username", { exact: true }).fill("ann");
  await view.getByRole("button", { name: "Random" }).click();
  await view.getByLabel("2FA secret").fill(`  ${TOTP_SECRET} `);
  await shot(page, "form");
  await view.getByRole("button", { name: "Save" }).click();
  await view.getByRole("region", { name: "Forge" }).waitFor({ timeout: 20000 });
  await view.getByRole("button", { name: "Show the code" }).click();
  await prompt.getByLabel("Master password").fill(MASTER);
  await prompt.getByRole("button", { name: "Confirm" }).click();
  const code = view.getByText(/^\d{3} \d{3}$/);
  await code.waitFor({ timeout: 20000 });
  const shown = (await code.innerText()).replace(" ", "");
  assert.ok(oathCodes().includes(shown), `the code ${shown} is oathtool's`);
  await shot(page, "detail");
  // Copied, then cleared after 30 s, as long as nothing else was copied.
  await view.getByRole("button", { name: "Copy code" }).click();
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await until(clipboard, (text) => text === shown, "the code on the clipboard");
  await page.clock.fastForward(31_000);
  await until(clipboard, (text) => text === "", "the clipboard cleared");

  // CSV exports: one with a failing row (the file is kept), one clean and deleted after.
  const failing = path.join(home, "chrome-export.csv");
  writeFileSync(failing, "name,url,username,password,note\nBank,https://bank.example,ann,hunter2,\nShop,https://shop.example,ann,hunter2,\n,,,,x\n");
  const clean = path.join(home, "more.csv");
  writeFileSync(clean, "name,url,username,password\nWiki,https://wiki.example,ann,a-long-and-unshared-one\n");
  const importFile = async (file) => {
    await view.getByRole("button", { name: "Import from a file…" }).click();
    await view.getByRole("button", { name: "Choose a CSV file…" }).click();
    const asked = page.getByRole("dialog", { name: "Choose a CSV file…" });
    await asked.getByRole("textbox").fill(file);
    await asked.getByRole("textbox").press("Enter");
  };
  await importFile(failing);
  const panel = view.getByRole("region", { name: "Import logins" });
  await panel.getByText(/^2 logins would be imported/).waitFor({ timeout: 20000 });
  await panel.getByText("Line 4: ").waitFor();
  assert.equal(await panel.getByRole("checkbox").count(), 0, "no deleting a file that holds rows not imported");
  await shot(page, "import");
  await panel.getByRole("button", { name: "Import 2 logins" }).click();
  await view.getByText("Imported 2 logins.").waitFor({ timeout: 20000 });
  assert.ok(existsSync(failing), "the file with a failing row is kept");
  await importFile(clean);
  await panel.getByText(/^1 login would be imported/).waitFor({ timeout: 20000 });
  await panel.getByRole("checkbox", { name: "Overwrite and delete the CSV file after importing" }).check();
  await panel.getByRole("button", { name: "Import 1 login" }).click();
  await view.getByText("Imported 1 login.").waitFor({ timeout: 20000 });
  await until(async () => existsSync(clean), (there) => !there, "the clean export deleted");
  assert.equal((await invokeList(page)).length, 4, "Forge and the three imported logins");

  // Health: the two logins sharing "hunter2" are reused and weak; a name leads back to the login.
  await view.getByRole("tab", { name: "Health" }).click();
  await view.getByRole("heading", { name: "Password health" }).waitFor({ timeout: 20000 });
  await view.getByText("4 logins checked.").waitFor();
  await view.getByText("Reused passwords").waitFor();
  await shot(page, "health");
  await view.getByRole("button", { name: "Shop" }).first().click();
  await view.getByRole("region", { name: "Shop" }).waitFor({ timeout: 20000 });

  // The Vault tab: a self-check, and 5 minutes idle.
  await view.getByRole("tab", { name: "Vault" }).click();
  await view.getByRole("button", { name: "Run checks" }).click();
  await view.getByText("✓").first().waitFor({ timeout: 20000 });
  await view.getByText("fprintd verifies a finger but holds no key that only a finger releases, which the vault's fingerprint unlock needs, so this build offers the master password instead.").waitFor();
  await view.getByRole("heading", { name: "Fingerprint unlock" }).waitFor();
  await view.getByRole("button", { name: "5 minutes", exact: true }).click();
  await view.locator('[aria-pressed="true"]', { hasText: "5 minutes" }).waitFor({ timeout: 20000 });
  assert.equal(await page.evaluate(() => localStorage.getItem("vault.autoLockSecs")), "300");
  await shot(page, "settings");

  // Past the idle time on the vault's clock; the page's next poll finds it locked
  // (unless the core's own timer got there first).
  clock.ahead(400);
  await pause(1500);
  await page.clock.fastForward(31_000);
  await view.getByRole("region", { name: "Unlock your vault" }).waitFor({ timeout: 45000 });
  await view.getByText(/^Locked after (inactivity|a while without use)\.$/).waitFor();

  // The screensaver locks it too.
  await view.getByLabel("Master password", { exact: true }).fill(MASTER);
  await view.getByRole("button", { name: "Unlock" }).click();
  await view.getByRole("tab", { name: "Logins" }).waitFor({ timeout: 20000 });
  execFileSync("dbus-send", ["--session", "--type=signal", "/org/freedesktop/ScreenSaver",
    "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress } });
  await view.getByRole("region", { name: "Unlock your vault" }).waitFor({ timeout: 20000 });
  await view.getByText("Locked because the screensaver started.").waitFor();

  assert.deepEqual(problems, [], "the page ran without errors");
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log("created a vault, kept, revealed and deleted logins, matched a 2FA code, imported, read Health, locked on idle and on the screensaver");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
