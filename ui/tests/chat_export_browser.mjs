// The chat export in the real application, served on a private home and
// signed in on the account stand-in program, in headless Chromium. The
// account chats with Ada and Bo, and sent both the same picture. "Export all
// chats…" takes a path in the page's own prompt (served mode has no file
// dialog), shows each step and then where the zip went; the zip tests clean
// with unzip, holds the picture once, and its index.html opens in Chromium
// and links both chats, whose pages show the picture. A second export to
// the same path is refused and leaves nothing behind. Shots in English and
// Chinese.
//   node tests/chat_export_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-export-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { crc32, deflateSync } from "node:zlib";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: chat_export_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-export-seed>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-chat-export-", children);
const downloads = path.join(home, "Downloads");
mkdirSync(downloads);
mkdirSync(path.join(home, "config"));
writeFileSync(path.join(home, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
// A 96×64 PNG with a gradient, so the chat pages have a picture to show.
const chunk = (type, data) => {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
  return Buffer.concat([head, Buffer.from(type), data, crc]);
};
const [width, height] = [96, 64];
const header = Buffer.alloc(13);
header.writeUInt32BE(width, 0);
header.writeUInt32BE(height, 4);
header.set([8, 2, 0, 0, 0], 8);
const rows = [];
for (let y = 0; y < height; y++) {
  rows.push(0);
  for (let x = 0; x < width; x++) rows.push(40 + 2 * x, 90 + 2 * y, 200);
}
const picture = path.join(home, "picture.png");
writeFileSync(picture, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
  chunk("IDAT", deflateSync(Buffer.from(rows))), chunk("IEND", Buffer.alloc(0))]));
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const unzip = (...args) => execFileSync("/usr/bin/unzip", args).toString();

// Watches the row's status line and keeps every text it showed, and keeps
// every progress event the core sent (a step may be replaced by the next
// before it is drawn).
const watchRow = (page) => page.evaluate(async () => {
  window.__exportSeen = [];
  window.__exportSteps = [];
  await window.__velk.listen("velk-chat-export", (step) => window.__exportSteps.push(step));
  const row = document.querySelector("[data-chat-export]");
  const note = () => {
    const text = row.querySelector("[role=status]")?.textContent ?? "";
    if (text && window.__exportSeen.at(-1) !== text) window.__exportSeen.push(text);
  };
  new MutationObserver(note).observe(row, { subtree: true, childList: true, characterData: true });
});

const chatsView = async (page) => {
  await page.locator("[data-entry=chats]").click();
  const view = page.locator("[data-view-id=chats][data-active=true]");
  await view.locator("[data-chat-export]").waitFor({ timeout: 20000 });
  return view;
};

// Clicks the row's button and answers the path prompt with `to`.
const exportTo = async (page, view, action, to) => {
  await view.getByRole("button", { name: action }).click();
  const prompt = page.getByRole("dialog");
  const field = prompt.getByRole("textbox");
  await field.waitFor({ timeout: 20000 });
  const proposed = await field.inputValue();
  await field.fill(to);
  await field.press("Enter");
  return proposed;
};

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  execFileSync(seedProgram, [path.join(home, "standin.db"), "+447700900123", picture]);
  // The account's devices chat, which signing in opens in the background, is opened here first.
  await invoke("velk_devices_chat");
  let view = await chatsView(page);
  await watchRow(page);

  const target = path.join(downloads, "chats.zip");
  const proposed = await exportTo(page, view, "Export all chats…", path.join(downloads, "chats"));
  assert.match(proposed, new RegExp(`^${downloads}/velk-export-\\d{4}-\\d{2}-\\d{2}\\.zip$`), "a free name in Downloads");
  const outcome = view.locator("[data-chat-export] [role=status]").filter({ hasText: "saved to" });
  await outcome.waitFor({ timeout: 60000 });
  assert.match(await outcome.innerText(), new RegExp(`^4 chats, 4 messages, [\\d.]+ (B|KB) — saved to ${target}$`));
  assert.equal(await outcome.getAttribute("title"), target);
  const [seen, steps] = await page.evaluate(() => [window.__exportSeen, window.__exportSteps]);
  const told = steps.map(({ stage, done, of }) => `${stage} ${done}/${of}`);
  for (const step of ["chat 1/4", "chat 2/4", "chat 3/4", "chat 4/4", "fetched 1/1", "zipping 0/0"])
    assert.ok(told.includes(step), `the step ${step} was told: ${JSON.stringify(told)}`);
  const wordings = [/^Starting…$/, /^Chat [1-4] of 4…$/, /^\d+ messages read…$/, /^1 of 1 pictures and files…$/,
    /^Writing the zip…$/, /^4 chats, /];
  for (const shown of seen) assert.ok(wordings.some((w) => w.test(shown)), `a step shown in its words: ${shown}`);
  await page.screenshot({ path: path.join(shots, "chat-export-served.png") });

  assert.match(unzip("-t", target), /No errors detected/);
  const unpacked = path.join(home, "unpacked");
  unzip("-q", target, "-d", unpacked);
  const [top] = readdirSync(unpacked);
  assert.match(top, /^velk-export-\d{4}-\d{2}-\d{2}$/);
  const media = readdirSync(path.join(unpacked, top, "media"));
  assert.equal(media.length, 1, "the picture is stored once");
  assert.match(media[0], /^[0-9a-f]{64}\.png$/);

  const archive = await browser.newPage();
  await archive.goto(pathToFileURL(path.join(unpacked, top, "index.html")).href);
  const links = await archive.locator(".chats a").evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute("href")]));
  assert.deepEqual(links.map(([name]) => name).sort(), ["Ada", "Bo", "File Transfer", "Your devices"]);
  for (const name of ["Ada", "Bo"]) {
    await archive.locator(".chats a", { hasText: name }).click();
    await archive.getByRole("heading", { name }).waitFor();
    const shown = archive.locator(".m.mine img");
    await shown.waitFor();
    assert.ok(await shown.evaluate((img) => img.complete && img.naturalWidth === 96), `${name}'s page shows the picture`);
    assert.equal(await shown.getAttribute("src"), `../../media/${media[0]}`);
    if (name === "Ada") await archive.screenshot({ path: path.join(shots, "chat-export-archive.png") });
    await archive.getByRole("link", { name: "‹ All chats" }).click();
  }
  await archive.close();

  // The same path again: refused, and nothing is left beside the first zip.
  const before = readdirSync(downloads).sort();
  await exportTo(page, view, "Export all chats…", target);
  const refused = view.locator("[data-chat-export] [role=alert]");
  await refused.waitFor({ timeout: 60000 });
  assert.equal(await refused.innerText(), `${target} is already there; save it somewhere else`);
  assert.deepEqual(readdirSync(downloads).sort(), before);
  assert.deepEqual(before, ["chats.zip"]);
  assert.deepEqual(problems, []);

  // The same export in Chinese, to a new name.
  const zhContext = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 900 } });
  const zhPage = await zhContext.newPage();
  await zhPage.goto(address);
  await zhPage.getByRole("tablist").first().waitFor({ timeout: 30000 });
  view = await chatsView(zhPage);
  await exportTo(zhPage, view, "导出全部对话…", path.join(downloads, "对话.zip"));
  const zhOutcome = view.locator("[data-chat-export] [role=status]").filter({ hasText: "已保存到" });
  await zhOutcome.waitFor({ timeout: 60000 });
  assert.match(await zhOutcome.innerText(), /^4 个对话，4 条消息，/);
  await zhPage.screenshot({ path: path.join(shots, "chat-export-served-zh.png") });
  assert.deepEqual(readdirSync(downloads).sort(), ["chats.zip", "对话.zip"]);

  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`exported, unzipped and opened; the second export to the same path was refused; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
