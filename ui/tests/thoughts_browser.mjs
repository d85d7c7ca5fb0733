// The account's side of asking in the real application, in headless
// Chromium, served and signed in, without waiting for a round of re-runs:
// asks, a profile line and a thought in the own chat are put at the stand-in
// as this device would have left them; the history view shows the asks and
// the line learnt on "this computer", "Delete all" empties the asks at the
// stand-in, the thoughts view finds the thought, and the box's question on it
// lists it. Home's thoughts board and the history view are
// shot in both languages. Zone: UTC throughout.
//   node tests/thoughts_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, seedProgram] = process.argv.slice(2);
assert.ok(program && standinProgram && seedProgram,
  "usage: thoughts_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-standin-seed>");

const children = [];
const home = privateHome("velk-thoughts-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const QUESTIONS = ["When is the harbour fee due?", "Which paint for the hull?", "Who fixed the mast?"];
const LINE = "Keeps a sailing boat in Brighton";
const THOUGHT = "Repaint the keel before the regatta";

const browser = await chromium.launch();
try {
  const viewport = { width: 1280, height: 900 };
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC", viewport });
  mkdirSync(shots, { recursive: true });
  const shot = (on, name) => on.screenshot({ path: path.join(shots, `${name}.png`) });

  const seed = (what, text) => execFileSync(seedProgram, [path.join(home, "standin.db"), "+447700900123", what, text]);
  for (const question of QUESTIONS) seed("ask", question);
  seed("thought", THOUGHT);

  // Home's board, with no error.
  const board = page.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
  await board.getByRole("textbox", { name: "What's on your mind? Throw it in." }).waitFor({ timeout: 20000 });
  await shot(board, "thoughts-board-en");

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport });
  const zh = await chinese.newPage();
  zh.on("pageerror", (e) => problems.push(String(e)));
  await zh.goto(address);
  const zhBoard = zh.locator("[data-view-id=home][data-active=true] [data-thoughts-board]");
  await zhBoard.getByRole("textbox", { name: "此刻在想什么？随手记下一笔。" }).waitFor({ timeout: 30000 });
  await shot(zhBoard, "thoughts-board-zh");

  // Each showing of the history view sends this device's lines, which are none
  // here: the line this device left is seeded once both views have shown, and
  // read again after a delete.
  const historyOf = async (on) => {
    await on.locator("[data-entry=history]").click();
    const view = on.locator("[data-view-id=history][data-active=true]");
    await view.locator("li").filter({ hasText: QUESTIONS[0] }).waitFor({ timeout: 20000 });
    return view;
  };
  const history = await historyOf(page);
  const zhHistory = await historyOf(zh);
  await invoke("profile_send", { lang: "en" });
  seed("line", LINE);
  const deleteOne = async (view, question) => {
    const row = view.locator("li").filter({ hasText: question });
    await row.hover();
    await row.getByRole("button").click();
    await row.waitFor({ state: "detached" });
  };
  const lineFrom = (view) => view.locator("li").filter({ hasText: LINE }).getByTestId("line-from");

  await deleteOne(history, QUESTIONS[2]);
  await lineFrom(history).waitFor({ timeout: 20000 });
  assert.equal(await lineFrom(history).innerText(), "this computer");
  await shot(page, "history-lines-en");
  await deleteOne(zhHistory, QUESTIONS[1]);
  await lineFrom(zhHistory).waitFor({ timeout: 20000 });
  assert.equal(await lineFrom(zhHistory).innerText(), "这台电脑");
  await shot(zh, "history-lines-zh");

  const asked = history.getByRole("region", { name: "Asked" });
  await asked.getByRole("button", { name: "Delete all" }).click();
  await until(() => invoke("velk_history", {}), (list) => list.length === 0, "the stand-in has forgotten the asks");
  await asked.getByText("Nothing asked yet.").waitFor();

  // The thought is found once a showing of the thoughts view has brought the kept copy up to date.
  await page.locator("[data-entry=home]").click();
  await board.getByRole("button", { name: /^✎ Thoughts/ }).click();
  const thoughts = page.locator("[data-view-id=thoughts][data-active=true]");
  await until(() => invoke("thoughts_found", { query: "keel" }), (rows) => rows.length === 1, "the thought is kept");
  await thoughts.getByRole("searchbox", { name: "Find a thought" }).fill("  REGATTA keel ");
  await thoughts.locator("[data-thoughts-found]").getByText(THOUGHT).waitFor({ timeout: 20000 });
  await shot(page, "thoughts-found-en");

  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.getByRole("textbox").fill("regatta keel");
  await box.getByRole("option").filter({ hasText: "Ask about “regatta keel”" }).click();
  const question = page.locator("[data-question]:not([hidden])");
  // The thought, and the story the stand-in's board made of it.
  const listed = question.getByRole("button", { name: new RegExp(`^${THOUGHT}`) });
  await listed.first().waitFor({ timeout: 30000 });
  await until(() => listed.count(), (count) => count === 2, "the thought and its story listed");
  await shot(page, "box-thought-en");
  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`asks, lines and thoughts shown; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
