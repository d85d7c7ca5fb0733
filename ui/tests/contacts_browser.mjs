// Contacts in the real application, served and signed in, in headless
// Chromium, on the account stand-in program where another person, Bea,
// already has an account: through the page's bridge this account finds Bea
// by number and adds her; the contacts view lists her, and choosing her opens
// the direct chat and switches to the chats. Restarted with the stand-in
// gone, the application lists her from its kept copy, with no answer from
// the account. Screenshots in English and Chinese.
//   node tests/contacts_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import {
  ended, invokeOn, privateHome, signedInPage, startAccountStandin, startServedTerminal, until,
} from "./served_terminal.mjs";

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

  // Restarted with the account's service gone: the kept copy is all there is.
  const keptBea = (kept) => Array.isArray(kept) && kept.some((person) => person.account_id === found.account_id);
  await until(() => invoke("velk_chat_kept", { key: "contacts" }), keptBea, "the contacts kept");
  standin.child.kill("SIGTERM");
  await ended(standin.child);
  terminal.kill("SIGTERM");
  await ended(terminal);
  const restarted = await startServedTerminal(program, home, standin.hosts, children);
  const keptContext = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 } });
  const again = await keptContext.newPage();
  const seen = [];
  again.on("pageerror", (e) => seen.push(String(e)));
  await again.goto(restarted.address);
  await again.getByRole("tablist").waitFor({ timeout: 30000 });
  assert.ok(keptBea(await invokeOn(again)("velk_chat_kept", { key: "contacts" })), "the restarted instance kept Bea");
  const keptView = await contactsOf(again);
  await keptView.getByText("1 person").waitFor();
  assert.equal(await keptView.locator(`[data-contact="${found.account_id}"]`).innerText(), "B\nBea");
  await again.screenshot({ path: path.join(shots, "contacts-kept-en.png") });
  assert.deepEqual(seen, []);
  await keptContext.close();
  restarted.terminal.kill("SIGTERM");
  await ended(restarted.terminal);
  console.log(`Bea found, added, listed, opened and listed again from the kept copy; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
