// The chats view in two real applications, each served on its own private
// home and signed in on one account stand-in program, in headless Chromium:
// A finds B from the picker, adds and opens the chat and sends; B's list
// shows the chat unread, with a typing mark while A types; B finds the
// message by a word; A makes a group with B, archives it and finds it under
// "Archived"; a bot of A's asks for a presence-checked approval, which A's
// approve refuses without Passwords, asks a stale vault to step up, and sends
// after the step-up. Screenshots in English and Chinese.
//   node tests/chats_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: chats_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");
mkdirSync(shots, { recursive: true });

const children = [];
const standinHome = privateHome("velk-chats-standin-", children);
const standin = await startAccountStandin(standinProgram, standinHome, children);
// A's step-up proof lasts 2 s, so the test can let one go stale.
const a = await startServedTerminal(program, privateHome("velk-chats-a-", children), standin.hosts, children, { VELK_STEP_UP_SECS: "5" });
const b = await startServedTerminal(program, privateHome("velk-chats-b-", children), standin.hosts, children);
const B_NUMBER = "+447700900456";

const browser = await chromium.launch();
try {
  const onA = await signedInPage(browser, a.address, standin.codeFromLog);
  const onB = await signedInPage(browser, b.address, standin.codeFromLog, {}, B_NUMBER);
  const chatsOf = async (page) => {
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-new-chat]").waitFor({ timeout: 20000 });
    return view;
  };
  const aView = await chatsOf(onA.page);
  const bView = await chatsOf(onB.page);

  // A finds B, adds and opens the chat, and sends.
  await aView.locator("[data-new-chat]").click();
  await aView.locator("[data-find]").fill(B_NUMBER);
  await aView.locator("[data-find]").press("Enter");
  await aView.locator("[data-found]").getByText("Add to contacts").click();
  const contact = aView.locator("[data-picker] [data-contact]");
  await contact.waitFor({ timeout: 20000 });
  await contact.click();
  const opened = aView.locator("[data-open-chat]");
  await opened.waitFor({ timeout: 20000 });
  const chatId = await opened.getAttribute("data-open-chat");
  await onA.invoke("velk_chat_send", { chatId, text: "the keel needs sanding" });

  const row = bView.locator(`[data-chat="${chatId}"]`);
  await row.locator("[data-unread]").getByText("1").waitFor({ timeout: 20000 });
  await onA.invoke("velk_chat_typing", { chatId });
  await row.locator("[data-line]").getByText("typing…").waitFor({ timeout: 4000 });

  // B finds the message by a word.
  await bView.locator("[data-search]").fill("keel");
  await bView.locator("[data-search]").press("Enter");
  await bView.locator("[data-hit]").getByText("the keel needs sanding", { exact: false }).waitFor({ timeout: 20000 });

  // B's chats in a Chinese page.
  const zhContext = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 900 } });
  const zh = await zhContext.newPage();
  await zh.goto(b.address);
  await zh.getByRole("tablist").waitFor({ timeout: 30000 });
  const zhView = await chatsOf(zh);
  await zhView.locator(`[data-chat="${chatId}"]`).waitFor({ timeout: 20000 });
  await zhView.getByText("在这台电脑上退出登录").waitFor();
  await zh.screenshot({ path: path.join(shots, "chats-served-zh.png") });
  await zhContext.close();

  // A makes a group with B, archives it, and finds it under "Archived".
  await aView.getByRole("button", { name: "Chats" }).click();
  await aView.locator("[data-new-chat]").click();
  await aView.getByRole("button", { name: "New group…" }).click();
  await aView.locator("[data-picker] [data-contact]").click();
  await aView.locator("[data-group-title]").fill("  Boat club ");
  await aView.locator("[data-make-group]").click();
  const group = aView.locator("[data-open-chat]");
  await group.getByText("Boat club", { exact: true }).waitFor({ timeout: 20000 });
  const groupId = await group.getAttribute("data-open-chat");
  assert.equal(await onA.invoke("velk_chat_listing", { chatId: groupId, what: "archive", on: true }), null);
  await aView.getByRole("button", { name: "Chats" }).click();
  await aView.locator("[data-filter=archived]").click();
  await aView.locator(`[data-chat="${groupId}"]`).waitFor({ timeout: 20000 });
  await aView.locator("[data-filter=all]").click();
  await aView.locator(`[data-chat="${chatId}"]`).waitFor({ timeout: 20000 });
  assert.equal(await aView.locator(`[data-chat="${groupId}"]`).count(), 0, "an archived chat is listed only under Archived");
  await onA.page.screenshot({ path: path.join(shots, "chats-served-en.png") });

  // A bot of A's asks for a presence-checked approval.
  execFileSync(seedProgram, [path.join(standinHome, "standin.db"), "+447700900123", "approval", "Deploy the site"]);
  const botChat = (await onA.invoke("velk_chat_list")).find((listed) => listed.kind === "bot").chat_id;
  const card = async () =>
    (await onA.invoke("velk_chat_history", { chatId: botChat, botChat: true })).find((line) => line.approval).approval;
  const asked = await card();
  assert.equal(asked.needs_biometric, true);
  assert.equal(asked.state, "pending");
  const approve = () => onA.page.evaluate((args) => window.__velk.invoke("velk_chat_decide", args)
    .then(() => "sent", (failure) => String(failure?.message ?? failure)), { chatId: botChat, approvalId: asked.approval_id, approve: true });
  assert.equal(await approve(), "Approving this needs a presence check: set up Passwords so your master password can confirm it.");
  const MASTER = "correct horse battery staple";
  await onA.invoke("vault_init", { masterPassword: MASTER });
  await onA.invoke("vault_unlock", { masterPassword: MASTER });
  // Past the 5 s window; the window itself leaves room for a slow key derivation
  // between the proof's timestamp, taken first, and the approval after it.
  await pause(6000);
  assert.equal(await approve(), "step_up_required");
  assert.equal((await card()).state, "pending");
  await onA.invoke("vault_reprove", { masterPassword: MASTER });
  assert.equal(await approve(), "sent");
  assert.equal((await card()).state, "approved");

  assert.deepEqual(onA.problems, []);
  assert.deepEqual(onB.problems, []);
  for (const { terminal } of [a, b]) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log(`A and B chatted, searched and grouped; the bot's approval was sent after the step-up; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
