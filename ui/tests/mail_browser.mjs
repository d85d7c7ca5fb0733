// The mail view of the real application, in headless Chromium, served and
// signed in on a private home, with Dovecot and the SMTP sink on loopback:
// the person adds an account with typed servers, opens the message and its
// file, and replies with a file of their own. The sink gets the reply with
// In-Reply-To and References, the list shows it as sent by them, and
// Dovecot's Sent folder holds its copy. Then the view in Chinese.
//   node tests/mail_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-mail-servers>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, pause, privateHome, signedInPage, startAccountStandin, terminalEnvironment, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, serversProgram] = process.argv.slice(2);
assert.ok(program && standinProgram && serversProgram,
  "usage: mail_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-mail-servers>");

const children = [];
const home = privateHome("velk-mail-browser-", children);

// The servers end with their input, so Dovecot goes with them however this ends.
const servers = spawn(serversProgram, [home], { stdio: ["pipe", "pipe", "pipe"] });
let serversSaid = "";
servers.stderr.on("data", (c) => (serversSaid += c));
const lines = readline.createInterface({ input: servers.stdout });
const nextLine = () => new Promise((resolve) => lines.once("line", resolve));
const started = JSON.parse(await Promise.race([
  nextLine(), ended(servers).then(() => { throw new Error(`velk-mail-servers ended\n${serversSaid}`); }),
]));
const received = async () => {
  servers.stdin.write("received?\n");
  return JSON.parse(await nextLine());
};
const onServer = (folder) => ["cur", "new"].flatMap((part) => readdirSync(path.join(folder, part)));

const standin = await startAccountStandin(standinProgram, home, children);
const terminal = spawn(program, ["--serve"], {
  stdio: ["ignore", "pipe", "pipe"],
  env: terminalEnvironment(home, standin.hosts, { TZ: "UTC", VELK_LOG: "info", SSL_CERT_FILE: started.roots }),
});
children.push(terminal);
let log = "";
terminal.stderr.on("data", (c) => (log += c));
const address = await firstLine(terminal, "velk-terminal", () => log);

const notes = path.join(home, "notes.txt");
writeFileSync(notes, "Agenda for the crossing.\n");

const browser = await chromium.launch();
const shot = async (page, name) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};
try {
  const { page, problems } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });

  await page.locator("[data-entry=email]").click();
  const view = page.locator("[data-view-id=email][data-active=true]");
  const form = view.locator("[data-mail-add]");
  await form.getByLabel("Email address").fill("alice@example.test");
  await form.getByLabel("Incoming server (IMAP)").waitFor();
  await form.getByLabel("Password").fill("not the password");
  await form.getByLabel("Incoming server (IMAP)").fill("localhost");
  await form.getByLabel("Port").first().fill(String(started.imap_port));
  await form.getByLabel("Outgoing server (SMTP)").fill("localhost");
  await form.getByLabel("Port").nth(1).fill(String(started.smtp_port));
  await form.getByRole("button", { name: "Sign in" }).click();
  await form.getByRole("alert").filter({ hasText: /^The mail server did not accept this address and password \(.+\)$/ })
    .waitFor({ timeout: 30000 });
  await form.getByLabel("Password").fill("secret");
  await shot(page, "mail-add");
  await form.getByRole("button", { name: "Sign in" }).click();

  // The pass the account's test started keeps the inbox in the background;
  // a fresh page lists what is kept by then, sooner than the minute refresh.
  const list = view.locator("[data-mail-list]");
  const harbour = list.getByRole("button", { name: /Ann Smith.*Harbour plans/ });
  await list.waitFor({ timeout: 30000 });
  for (let tries = 0; !(await harbour.count()); tries++) {
    assert.ok(tries < 60, `the kept inbox is not listed\n${log}`);
    await pause(1000);
    await page.reload();
    await page.locator("[data-entry=email]").click();
    await list.waitFor({ timeout: 30000 });
  }
  await harbour.click();
  const message = view.locator("[data-mail-message]");
  await message.getByRole("heading", { name: "Harbour plans" }).waitFor();
  await message.getByText("The ferry leaves at noon.").waitFor();
  const file = message.getByRole("button", { name: "📎 figures.csv" });
  await until(() => file.isEnabled(), Boolean, "the attachment is unpacked");
  await file.click();
  await until(async () => log, (said) => /open_file_path called with path: .*figures\.csv/.test(said),
    "the attachment's file is asked to open");
  await shot(page, "mail-message");

  await message.getByRole("button", { name: "Reply" }).click();
  const composer = view.locator("[data-mail-composer]");
  assert.match(await composer.getByLabel("To", { exact: true }).inputValue(), /^"?Ann Smith"? <ann@example\.org>$/);
  assert.equal(await composer.getByLabel("Subject", { exact: true }).inputValue(), "Re: Harbour plans");
  await composer.getByLabel("Message", { exact: true }).fill("Thanks, see you on board.");
  await composer.getByRole("button", { name: "Attach" }).click();
  const prompt = page.getByRole("dialog", { name: "Open files" });
  await prompt.getByLabel("Paths on this computer, one per line").fill(notes);
  await prompt.getByRole("button", { name: "OK" }).click();
  await composer.locator("[data-attached='notes.txt']").waitFor();
  await shot(page, "mail-reply");
  await composer.getByRole("button", { name: "Send" }).click();
  await composer.waitFor({ state: "detached", timeout: 60000 });

  const [sent] = await until(received, (all) => all.length === 1, "the sink has the reply");
  assert.deepEqual(sent.to, ["ann@example.org"]);
  assert.match(sent.data, /^In-Reply-To: <m1@example\.org>\r$/m);
  assert.match(sent.data, /^References: <m1@example\.org>\r$/m);
  assert.match(sent.data, /filename="?notes\.txt"?/);
  await list.getByRole("button", { name: /Sent by you.*Re: Harbour plans/ }).waitFor({ timeout: 30000 });
  await until(async () => onServer(started.sent_folder), (files) => files.length === 1, "Dovecot's Sent folder has the copy");
  await shot(page, "mail-sent");

  // Opening a kept message from elsewhere shows it in the mail view.
  const [inbox] = await page.evaluate(() => window.__velk.invoke("mail_messages",
    { address: "alice@example.test", offset: 0, limit: 50 }).then((all) => all.filter((line) => line.folder === "INBOX")));
  await page.locator("[data-entry=settings]").click();
  await page.evaluate((where) => window.__velk.invoke("open_file_path", { path: where }), inbox.path);
  await view.locator("[data-mail-message]").getByRole("heading", { name: "Harbour plans" }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 900 } });
  const zh = await chinese.newPage();
  await zh.goto(address);
  await zh.locator("[data-entry=email]").click();
  const zhList = zh.locator("[data-view-id=email][data-active=true] [data-mail-list]");
  await zhList.getByRole("button", { name: /我发出的.*Re: Harbour plans/ }).waitFor({ timeout: 30000 });
  await zhList.getByRole("button", { name: "写邮件" }).waitFor();
  await shot(zh, "mail-zh");

  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`mail sent and kept; screenshots in ${shots}`);
} finally {
  await browser.close();
  servers.stdin.end();
  await ended(servers);
  for (const c of children) c.kill("SIGKILL");
}
