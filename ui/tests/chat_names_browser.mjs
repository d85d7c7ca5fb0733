// A file whose name holds a right-to-left override, sent to Ada in the real
// application served on a private home and signed in on the account
// stand-in program, in headless Chromium: the chats view draws its name as
// the name reads, with its size after it, and the chat list's line names it
// so too; the exported chat page draws it so and offers to save it under
// that name. The message the stand-in keeps still holds the override.
//   node tests/chat_names_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-export-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && seedProgram,
  "usage: chat_names_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-export-seed>");
mkdirSync(shots, { recursive: true });

const HOSTILE = "invoice\u202efdp.exe";
const SHOWN = "invoicefdp.exe";

const children = [];
const home = privateHome("velk-chat-names-", children);
const downloads = path.join(home, "Downloads");
mkdirSync(downloads);
mkdirSync(path.join(home, "config"));
writeFileSync(path.join(home, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const picture = path.join(home, "picture.png");
writeFileSync(picture, "not drawn here");
const sent = path.join(home, HOSTILE);
writeFileSync(sent, "twelve bytes");
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

// Where the characters of an element's first text are drawn, and where the
// element after them starts: an override left open would draw the size
// inside the name.
const drawing = (element) => element.evaluate((file) => {
  const range = document.createRange();
  range.selectNodeContents(file.firstChild);
  const rights = [...range.getClientRects()].map((rect) => rect.right);
  return { name: file.firstChild.textContent, nameRight: Math.max(...rights), nextLeft: file.querySelector("span").getBoundingClientRect().left };
});

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  execFileSync(seedProgram, [path.join(home, "standin.db"), "+447700900123", picture]);
  const ada = await until(async () => (await invoke("velk_chat_list")).find((row) => row.name === "Ada"), Boolean, "Ada's chat is listed");
  await invoke("velk_chat_send_file", { chatId: ada.chat_id, path: sent });

  await page.locator("[data-entry=chats]").click();
  const view = page.locator("[data-view-id=chats][data-active=true]");
  const row = view.locator(`[data-chat="${ada.chat_id}"]`);
  await row.locator("[data-line]", { hasText: SHOWN }).waitFor({ timeout: 30000 });
  assert.equal(await row.locator("[data-line]").innerText(), `You: [File] ${SHOWN}`);
  await row.click();
  const file = view.locator("[data-file]");
  await file.waitFor({ timeout: 30000 });
  const shown = await drawing(file);
  assert.equal(shown.name, SHOWN);
  assert.ok(shown.nextLeft >= shown.nameRight - 0.5, `the size is drawn after the whole name: ${JSON.stringify(shown)}`);
  await page.screenshot({ path: path.join(shots, "chat-names-served.png") });

  const target = path.join(downloads, "chats.zip");
  await invoke("velk_chat_export", { to: target });
  const unpacked = path.join(home, "unpacked");
  execFileSync("/usr/bin/unzip", ["-q", target, "-d", unpacked]);
  const [top] = readdirSync(unpacked);
  const archive = await browser.newPage();
  await archive.goto(pathToFileURL(path.join(unpacked, top, "index.html")).href);
  await archive.locator(".chats a", { hasText: "Ada" }).click();
  const link = archive.locator("a[download]");
  await link.waitFor();
  assert.equal(await link.getAttribute("download"), SHOWN);
  const exported = await link.evaluate((a) => {
    const range = document.createRange();
    range.selectNodeContents(a);
    const after = document.createRange();
    after.setStart(a.nextSibling, 0);
    after.setEnd(a.nextSibling, a.nextSibling.textContent.length);
    return { name: a.textContent, nameRight: Math.max(...[...range.getClientRects()].map((r) => r.right)),
      nextLeft: Math.min(...[...after.getClientRects()].map((r) => r.left)) };
  });
  assert.equal(exported.name, SHOWN);
  assert.ok(exported.nextLeft >= exported.nameRight - 0.5, `the size is drawn after the whole name: ${JSON.stringify(exported)}`);
  await archive.screenshot({ path: path.join(shots, "chat-names-archive.png") });
  await archive.close();

  // The message the stand-in keeps holds the name as it was sent.
  const stored = ["standin.db", "standin.db-wal"].map((name) => path.join(home, name)).filter(existsSync);
  assert.ok(stored.some((file) => readFileSync(file).includes(Buffer.from(HOSTILE))), "the stand-in keeps the name with its override");
  assert.deepEqual(problems, []);

  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`the name is drawn as it reads in the chats view and the exported page; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
