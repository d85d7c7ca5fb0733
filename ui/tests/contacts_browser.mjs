// Contacts in the real application, served and signed in, in headless
// Chromium, on the account stand-in program where another person, Bea,
// already has an account: through the page's bridge this account finds Bea
// by number and adds her; the contacts view lists her, and choosing her opens
// the direct chat and switches to the chats. Screenshots in English and
// Chinese.
//   node tests/contacts_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: contacts_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-contacts-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
execFileSync(seedProgram, [path.join(home, "standin.db"), "+447700900222", "person", "Bea"]);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog);
  const found = await invoke("velk_chat_find", { query: " +44 7700 900222 " });
  assert.equal(found.name, "Bea");
  assert.equal(found.contact, false);
  assert.equal(found.me, false);
  assert.equal(await invoke("velk_chat_add_contact", { accountId: found.account_id }), null);
  assert.equal((await invoke("velk_chat_find", { query: "+447700900222" })).contact, true);

  const contactsOf = async (on) => {
    await on.locator("[data-entry=contacts]").click();
    const view = on.locator("[data-view-id=contacts][data-active=true]");
    await view.locator(`[data-contact="${found.account_id}"]`).waitFor({ timeout: 20000 });
    return view;
  };
  const view = await contactsOf(page);
  await view.getByText("1 person").waitFor();
  assert.equal(await view.locator(`[data-contact="${found.account_id}"]`).innerText(), "B\nBea");
  await page.screenshot({ path: path.join(shots, "contacts-served-en.png") });

  // The same account in a Chinese page.
  const zhContext = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 900 } });
  const zh = await zhContext.newPage();
  await zh.goto(address);
  await zh.getByRole("tablist").waitFor({ timeout: 30000 });
  const zhView = await contactsOf(zh);
  await zhView.getByText("1 位联系人").waitFor();
  await zh.screenshot({ path: path.join(shots, "contacts-served-zh.png") });
  await zhContext.close();

  await view.locator(`[data-contact="${found.account_id}"]`).click();
  await page.locator("[data-view-id=chats][data-active=true]").waitFor({ timeout: 20000 });
  const chat = await invoke("velk_chat_open_with", { accountId: found.account_id });
  assert.equal(typeof chat, "string");
  assert.ok(chat.length > 0);
  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`Bea found, added, listed and opened; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
