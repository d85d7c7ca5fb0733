// Home's thoughts board in the real application, in headless Chromium,
// served and signed in: a thought thrown while the messaging stand-in is
// stopped waits on this computer; with the stand-in back the next thought
// delivers both, oldest first, and the board shows the stand-in's stories
// with "Went into …", and today's feed names each thought's story; after a restart with the stand-in down the kept board
// still shows; a search through the bridge finds a word of another chat.
// The board is shot in both languages.
//   node tests/board_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import {
  clearOfMidnight, ended, firstLine, invokeOn, pause, privateHome, signedInPage, startAccountStandin, startServedTerminal, until,
} from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && standinProgram && seedProgram,
  "usage: board_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");

const children = [];
const home = privateHome("velk-board-browser-", children);
const first = await startAccountStandin(standinProgram, home, children);
const port = new URL(first.hosts.replace(/^ws/, "http")).port;

// The stand-in again on the port the application was given, with the same database.
async function standinBack() {
  const child = spawn(standinProgram, [path.join(home, "standin.db"), port], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { PATH: "/usr/bin:/bin", VELK_LOG: "info" },
  });
  children.push(child);
  await firstLine(child, "velk-account-standin");
  return child;
}
async function stop(child) {
  child.kill("SIGTERM");
  await ended(child);
}

const OLDER = "Book the ferry to Dieppe";
const NEWER = "Pay the harbour fee";
const viewport = { width: 1280, height: 900 };
mkdirSync(shots, { recursive: true });
const boardOf = (on) => on.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
const status = (board) => board.locator("[data-thoughts-status]");

let { terminal, address } = await startServedTerminal(program, home, first.hosts, children, { TZ: "UTC" });
let browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, first.codeFromLog, { timezoneId: "UTC", viewport });
  const board = boardOf(page);
  const field = board.getByRole("textbox", { name: "What's on your mind? Throw it in." });
  await field.waitFor({ timeout: 20000 });
  // The first board comes while the stand-in is there: empty, and kept.
  await until(() => invoke("board_kept"), (kept) => kept && Array.isArray(kept.stories), "the first board kept");

  // The thoughts are looked for under today: the day must not turn mid-test.
  await clearOfMidnight(120);
  await stop(first.child);
  await field.fill(OLDER);
  await field.press("Enter");
  await status(board).filter({ hasText: "Kept on this computer" }).waitFor({ timeout: 60000 });
  assert.equal(await status(board).innerText(),
    "Kept on this computer — it goes to Thoughts when Velk can reach your account");

  let standin = await standinBack();
  await field.fill(NEWER);
  await field.press("Enter");
  await status(board).filter({ hasText: "Went into" }).waitFor({ timeout: 60000 }).catch(async (e) => {
    throw new Error(`${e}\nstatus: ${await status(board).innerText().catch(() => "none")}\n`
      + `kept: ${JSON.stringify(await invoke("board_kept").catch(String))}\n`
      + `search: ${JSON.stringify(await invoke("velk_chat_search", { query: "the" }).catch(String))}`);
  });
  assert.equal(await status(board).innerText(), `Went into 「${NEWER}」「${OLDER}」`);
  const stories = board.locator("[data-thoughts-stories]");
  await stories.getByText(NEWER, { exact: true }).waitFor();
  await stories.getByText(OLDER, { exact: true }).waitFor();

  // Today's thoughts name the kept board's story that holds them, read again each time home is shown.
  const thoughtRows = page.locator("[data-view-id=home][data-active=true] [data-day='0'] [data-row=thought]");
  const storyLines = await until(async () => {
    await page.locator("aside").getByRole("button", { name: "Photos", exact: true }).click();
    await page.locator("aside").getByRole("button", { name: "Me", exact: true }).click();
    await thoughtRows.first().waitFor({ timeout: 20000 });
    await pause(500);
    return thoughtRows.allInnerTexts();
  }, (rows) => rows.length === 2 && rows.every((row) => row.includes("→ went into")), "the thoughts name their stories");
  assert.deepEqual(storyLines.map((row) => row.split("\n").slice(1)),
    [[NEWER, `→ went into “${NEWER}”`], [OLDER, `→ went into “${OLDER}”`]]);

  // Both went to the own chat, the older first.
  const own = await invoke("velk_chat_search", { query: "the" });
  const seqs = Object.fromEntries(own.hits.filter((hit) => hit.chat_kind === "self").map((hit) => [hit.line, hit.seq]));
  assert.ok(seqs[OLDER] < seqs[NEWER], JSON.stringify(own));

  // A word of another chat.
  execFileSync(seedProgram, [path.join(home, "standin.db"), "+447700900123", "heard", "The lighthouse opens at nine"]);
  const found = await invoke("velk_chat_search", { query: "LIGHTHOUSE" });
  assert.equal(found.hits.length, 1, JSON.stringify(found));
  assert.equal(found.hits[0].chat_kind, "direct");
  assert.equal(found.hits[0].line, "The lighthouse opens at nine");
  assert.equal(found.cursor, "");
  await assert.rejects(invoke("velk_chat_search", { query: "x".repeat(65) }), /A search is at most 64 characters\./);
  await page.screenshot({ path: path.join(shots, "board-en.png") });
  assert.deepEqual(problems, []);

  // After a restart with the stand-in down, the kept board still shows.
  await browser.close();
  await stop(standin);
  terminal.kill("SIGTERM");
  await ended(terminal);
  ({ terminal, address } = await startServedTerminal(program, home, first.hosts, children, { TZ: "UTC" }));
  browser = await chromium.launch();
  for (const [locale, field, shot] of [["en-US", "What's on your mind? Throw it in.", "board-kept-en"],
    ["zh-CN", "此刻在想什么？随手记下一笔。", "board-kept-zh"]]) {
    const context = await browser.newContext({ locale, timezoneId: "UTC", viewport });
    const again = await context.newPage();
    const seen = [];
    again.on("pageerror", (e) => seen.push(String(e)));
    await again.goto(address);
    const kept = boardOf(again);
    await kept.getByRole("textbox", { name: field }).waitFor({ timeout: 30000 });
    await kept.locator("[data-thoughts-stories]").getByText(OLDER, { exact: true }).waitFor({ timeout: 30000 });
    await kept.locator("[data-thoughts-stories]").getByText(NEWER, { exact: true }).waitFor();
    assert.ok((await invokeOn(again)("board_kept")).stories.length === 2);
    await again.screenshot({ path: path.join(shots, `${shot}.png`) });
    assert.deepEqual(seen, []);
    await context.close();
  }
} finally {
  await browser.close();
  terminal.kill("SIGTERM");
  await ended(terminal);
}
