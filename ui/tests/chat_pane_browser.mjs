// Two people chat through the conversation pane: two real applications, each
// served on its own private home and signed in on one account stand-in
// program (with its storage), each in headless Chromium. A writes to B,
// mentions B in a group and replies; B sees each live, reacts, answers and
// edits the answer; A approves a bot's presence-checked approval through the
// master-password card; A sends a PNG and a PDF through the path prompt; B
// sees the preview and the size and saves both to Downloads, byte for byte.
// Screenshots of both sides in English and Chinese.
//   node tests/chat_pane_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: chat_pane_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");
mkdirSync(shots, { recursive: true });

const children = [];
const standinHome = privateHome("velk-pane-standin-", children);
const standin = await startAccountStandin(standinProgram, standinHome, children);
const aHome = privateHome("velk-pane-a-", children);
// A's step-up proof lasts 2 s, so the approval asks for the master password again.
const a = await startServedTerminal(program, aHome, standin.hosts, children, { VELK_STEP_UP_SECS: "2" });
// B's desktop names its Downloads folder, as xdg-user-dirs writes it.
const bHome = privateHome("velk-pane-b-", children);
mkdirSync(path.join(bHome, "config"));
writeFileSync(path.join(bHome, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const b = await startServedTerminal(program, bHome, standin.hosts, children);
const A_NUMBER = "+447700900123";
const B_NUMBER = "+447700900456";
const MASTER = "correct horse battery staple";
const LIVE = { timeout: 20000 };
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

const outgoing = path.join(aHome, "outgoing");
mkdirSync(outgoing);
const png = path.join(outgoing, "chart.png");
execFileSync("/usr/bin/convert", ["-size", "300x200", "gradient:navy-gold", png]);
const pdf = path.join(outgoing, "paper.pdf");
writeFileSync(pdf, `%PDF-1.4\n${"%".repeat(2500 - 16)}\n%%EOF\n`);
assert.equal(readFileSync(pdf).length, 2500);

const browser = await chromium.launch();
try {
  const onA = await signedInPage(browser, a.address, standin.codeFromLog);
  const onB = await signedInPage(browser, b.address, standin.codeFromLog, {}, B_NUMBER);
  const chatsOf = async (page) => {
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-new-chat]").waitFor(LIVE);
    return view;
  };
  const aView = await chatsOf(onA.page);
  const bView = await chatsOf(onB.page);
  const composer = (pane) => pane.getByLabel("Message");
  const say = async (pane, text) => {
    await composer(pane).fill(text);
    await composer(pane).press("Enter");
    await pane.locator("[data-lines]").getByText(text, { exact: true }).waitFor(LIVE);
  };
  // The first bubble with the text: a later quote of it holds the text too.
  const bubble = (pane, text) => pane.locator("[data-lines] > [data-seq]").filter({ hasText: text }).first();

  // A finds B, opens the chat and writes; B opens it and sees it.
  await aView.locator("[data-new-chat]").click();
  await aView.locator("[data-find]").fill(B_NUMBER);
  await aView.locator("[data-find]").press("Enter");
  await aView.locator("[data-found]").getByText("Add to contacts").click();
  await aView.locator("[data-picker] [data-contact]").click(LIVE);
  const aPane = aView.locator("[data-pane]");
  await aPane.waitFor(LIVE);
  const chatId = await aPane.getAttribute("data-pane");
  await say(aPane, "the keel needs sanding");
  await bView.locator(`[data-chat="${chatId}"]`).click(LIVE);
  const bPane = bView.locator(`[data-pane="${chatId}"]`);
  await bubble(bPane, "the keel needs sanding").waitFor(LIVE);

  // A replies to it; B sees the quote live.
  await bubble(aPane, "the keel needs sanding").getByRole("button", { name: "Reply" }).click();
  await aPane.locator("[data-banner]").getByText("Replying to you: the keel needs sanding").waitFor();
  await say(aPane, "and the mast");
  await bubble(bPane, "and the mast").locator("[data-quote]").getByText("the keel needs sanding", { exact: false }).waitFor(LIVE);

  // B reacts, answers and edits the answer; A sees each.
  await bubble(bPane, "the keel needs sanding").getByRole("button", { name: "React" }).click();
  await bPane.locator("[data-picker-emoji]").getByRole("button", { name: "👍" }).click();
  await bubble(aPane, "the keel needs sanding").locator("[data-chip='👍']").getByText("👍 1").waitFor(LIVE);
  await say(bPane, "on it");
  await bubble(aPane, "on it").waitFor(LIVE);
  await bubble(bPane, "on it").getByRole("button", { name: "Edit" }).click();
  await composer(bPane).fill("on it after lunch");
  await bPane.locator("[data-send]").click();
  await bubble(aPane, "on it after lunch").locator("[data-meta]").getByText("edited", { exact: false }).waitFor(LIVE);
  await onA.page.screenshot({ path: path.join(shots, "chat-pane-a-en.png") });
  await onB.page.screenshot({ path: path.join(shots, "chat-pane-b-en.png") });

  // A makes a group with B and mentions B; B's bubble says so.
  await aView.getByRole("button", { name: "Chats" }).click();
  await aView.locator("[data-new-chat]").click();
  await aView.getByRole("button", { name: "New group…" }).click();
  await aView.locator("[data-picker] [data-contact]").click();
  await aView.locator("[data-group-title]").fill("Boat club");
  await aView.locator("[data-make-group]").click();
  const groupPane = aView.locator("[data-pane]");
  await groupPane.locator("h2").getByText("Boat club").waitFor(LIVE);
  const groupId = await groupPane.getAttribute("data-pane");
  await composer(groupPane).fill("@");
  const mentionB = groupPane.getByRole("list", { name: "Mention" }).locator("[data-suggestion]:not([data-suggestion=''])");
  await mentionB.first().click(LIVE);
  await composer(groupPane).pressSequentially("are you in?");
  await composer(groupPane).press("Enter");
  await groupPane.locator("[data-lines]").getByText("are you in?", { exact: false }).waitFor(LIVE);
  await bView.getByRole("button", { name: "Chats" }).click();
  await bView.locator(`[data-chat="${groupId}"]`).click(LIVE);
  const bGroup = bView.locator(`[data-pane="${groupId}"]`);
  await bubble(bGroup, "are you in?").locator("[data-meta]").getByText("mentions you", { exact: false }).waitFor(LIVE);

  // A bot of A's asks for a presence-checked approval; A approves it with the master password.
  await onA.invoke("vault_init", { masterPassword: MASTER });
  await onA.invoke("vault_unlock", { masterPassword: MASTER });
  await pause(3000);
  execFileSync(seedProgram, [path.join(standinHome, "standin.db"), A_NUMBER, "approval", "Deploy the site"]);
  const botChat = async () => (await onA.invoke("velk_chat_list")).find((listed) => listed.kind === "bot")?.chat_id;
  const botId = await until(botChat, Boolean, "the bot's chat is listed");
  // The seed wrote behind the stand-in's back, so no update tells A's page of
  // the bot's chat; a listing change of A's own has the page list its chats again.
  for (const on of [true, false]) assert.equal(await onA.invoke("velk_chat_listing", { chatId, what: "mute", on }), null);
  await aView.getByRole("button", { name: "Chats" }).click();
  await aView.locator(`[data-chat="${botId}"]`).click(LIVE);
  const botPane = aView.locator(`[data-pane="${botId}"]`);
  await botPane.getByRole("button", { name: "Approve" }).click(LIVE);
  const card = onA.page.getByRole("dialog");
  await card.getByLabel("Master password").fill(MASTER);
  await card.getByRole("button", { name: "Confirm" }).click();
  await botPane.locator("[data-approval]").getByText("Approved").waitFor(LIVE);
  assert.equal(await botPane.locator("[data-action-error]").count(), 0);

  // A sends a PNG and a PDF through the path prompt.
  await aView.getByRole("button", { name: "Chats" }).click();
  await aView.locator(`[data-chat="${chatId}"]`).click(LIVE);
  for (const [file, shows] of [
    [png, aPane.getByRole("img", { name: "Photo" })],
    [pdf, aPane.locator("[data-file]").getByText("paper.pdf 2.5 KB")],
  ]) {
    await aPane.getByRole("button", { name: "Send a file" }).click();
    const prompt = onA.page.getByRole("dialog");
    await prompt.getByRole("textbox").fill(file);
    await prompt.getByRole("button", { name: "OK" }).click();
    await shows.waitFor(LIVE);
  }

  // B sees the preview and the size, and saves both into Downloads.
  await bView.getByRole("button", { name: "Chats" }).click();
  await bView.locator(`[data-chat="${chatId}"]`).click(LIVE);
  const preview = bPane.getByRole("img", { name: "Photo" });
  await preview.waitFor(LIVE);
  assert.match(await preview.getAttribute("src"), /^data:image\/jpeg;base64,/);
  const pdfBubble = bPane.locator("[data-lines] > [data-seq]").filter({ has: onB.page.locator("[data-file]") });
  await pdfBubble.locator("[data-file]").getByText("paper.pdf 2.5 KB").waitFor(LIVE);
  const saved = [];
  const pictureBubble = bPane.locator("[data-lines] > [data-seq]").filter({ has: onB.page.getByRole("img", { name: "Photo" }) });
  for (const shown of [pictureBubble, pdfBubble]) {
    await shown.getByRole("button", { name: "Save to Downloads" }).click();
    const note = await shown.locator("[data-saved]").innerText(LIVE);
    saved.push(note.replace(/^Saved to /, ""));
  }
  assert.equal(sha256(saved[0]), sha256(png), "the picture arrives byte for byte");
  assert.equal(sha256(saved[1]), sha256(pdf), "the PDF arrives byte for byte");
  assert.equal(saved[1], path.join(bHome, "Downloads", "paper.pdf"));
  await onA.page.screenshot({ path: path.join(shots, "chat-pane-files-a-en.png") });
  await onB.page.screenshot({ path: path.join(shots, "chat-pane-files-b-en.png") });

  // Both sides in Chinese.
  for (const [side, address] of [["a", a.address], ["b", b.address]]) {
    const context = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 900 } });
    const zh = await context.newPage();
    await zh.goto(address);
    await zh.locator("[data-entry=chats]").click(LIVE);
    const view = zh.locator("[data-view-id=chats][data-active=true]");
    await view.locator(`[data-chat="${chatId}"]`).click(LIVE);
    const pane = view.locator(`[data-pane="${chatId}"]`);
    await pane.getByRole("button", { name: "发送文件" }).waitFor(LIVE);
    await pane.getByText("已编辑", { exact: false }).first().waitFor(LIVE);
    await zh.screenshot({ path: path.join(shots, `chat-pane-${side}-zh.png`) });
    await context.close();
  }

  assert.deepEqual(onA.problems, []);
  assert.deepEqual(onB.problems, []);
  for (const { terminal } of [a, b]) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log(`A and B chatted, replied, reacted, edited, approved and moved two files byte for byte; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}

