// One real application served on a private home and signed in on the account
// stand-in program, with an English and a Chinese page open on it in headless
// Chromium, the Chinese one loaded last: a group made from the English page
// opens with its notice in English, and one made from the Chinese page after
// it in Chinese; the English page's list still words its rows in English.
//   node tests/chat_language_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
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
  "usage: chat_language_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");
mkdirSync(shots, { recursive: true });

const OTHER = "+447700900777";
const children = [];
const home = privateHome("velk-chat-language-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

const browser = await chromium.launch();
try {
  const english = await signedInPage(browser, address, standin.codeFromLog);
  execFileSync(seedProgram, [path.join(home, "standin.db"), OTHER, "person", "Vm"]);
  const found = await english.invoke("velk_chat_find", { query: OTHER });
  await english.invoke("velk_chat_add_contact", { accountId: found.account_id });

  const chineseContext = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 900 } });
  const chinese = await chineseContext.newPage();
  await chinese.goto(address);
  await chinese.getByRole("tablist").waitFor({ timeout: 30000 });

  // A group from the page's chats view; the opened chat's lines.
  const makeGroup = async (page, newGroup, title) => {
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-new-chat]").click();
    await view.getByRole("button", { name: newGroup }).click();
    await view.locator("[data-picker] [data-contact]").click();
    await view.locator("[data-group-title]").fill(title);
    await view.locator("[data-make-group]").click();
    await view.locator("[data-open-chat]").getByText(title, { exact: true }).waitFor({ timeout: 20000 });
    const lines = view.locator("[data-lines]");
    await lines.getByText(title, { exact: false }).waitFor({ timeout: 20000 });
    return { view, lines: await lines.innerText(), chatId: await view.locator("[data-open-chat]").getAttribute("data-open-chat") };
  };

  const made = await makeGroup(english.page, "New group…", "Flat 4 household");
  assert.match(made.lines, /You made the group “Flat 4 household” with Vm/);
  assert.doesNotMatch(made.lines, /群聊/);
  await english.page.screenshot({ path: path.join(shots, "chat-language-en.png") });

  const madeInChinese = await makeGroup(chinese, "新建群聊…", "四号合租");
  assert.match(madeInChinese.lines, /你 与 Vm 发起了群聊「四号合租」/);
  await chinese.screenshot({ path: path.join(shots, "chat-language-zh.png") });

  // Back on the English page, after the Chinese one spoke last.
  await english.page.bringToFront();
  const rows = await english.invoke("velk_chat_list");
  const row = rows.find((listed) => listed.chat_id === madeInChinese.chatId);
  assert.ok(row, "the second group is listed on the English page");
  await made.view.getByRole("button", { name: "Chats" }).click();
  const line = await made.view.locator(`[data-chat="${madeInChinese.chatId}"] [data-line]`).innerText();
  assert.doesNotMatch(line, /群聊|你/, `the English list words the Chinese page's group in English: ${line}`);

  assert.deepEqual(english.problems, []);
  await chineseContext.close();
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`each page's group notice is in its own language; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
