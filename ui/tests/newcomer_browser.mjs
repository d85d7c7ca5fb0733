// The README's road, as a newcomer takes it: `scripts/run --serve` on a
// private home, the address, the stand-ins and the sign-in code read from what it prints,
// signing in from headless Chromium, adding a folder of documents through
// the library view's prompt, finding one by a word and asking about it; then
// Ctrl+C, after which nothing it started is left. Every refusal met on the
// way is a sentence for the person, never a wire kind, a code or a library's
// words. Screenshots in English and Chinese go to the screenshot folder.
//   node tests/newcomer_browser.mjs <build folder> <screenshot folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { nothingLeft, startRun } from "./run_script.mjs";
import { privateHome } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [build, shots] = process.argv.slice(2);
assert.ok(build && shots, "usage: newcomer_browser.mjs <build folder> <screenshot folder>");

const home = privateHome("velk-newcomer-", []);
const papers = path.join(home, "papers");
mkdirSync(papers);
const documents = {
  "garden-notes.txt": "The quillwort by the pond came back this spring, greener than the reeds.\n",
  "trip.md": "# Trip\n\nTrain to the coast on Saturday, back on Monday.\n",
  "recipes.html": "<html><head><title>Soup</title></head><body><p>Leek soup with thyme.</p></body></html>\n",
  "budget.csv": "month,spent\nJanuary,310\nFebruary,295\n",
};
for (const [name, text] of Object.entries(documents)) writeFileSync(path.join(papers, name), text);

// Something accepts a connection at the address's port.
function listening(address) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(address.port), address.hostname);
    socket.once("connect", () => socket.end(resolve));
    socket.once("error", (error) => reject(new Error(`nothing listens at ${address}: ${error.message}`)));
  });
}

// Words for the person: no wire kind, code, variable or exception text.
function assertNothingInner(text, where) {
  for (const inner of [/[{}]/, /\bCODE_[A-Z]/, /\bVELK_[A-Z]/, /::/, /\b(Error|exception|errno|what\(\))\b/i, /"kind"/]) {
    assert.doesNotMatch(text, inner, `${where}: ${JSON.stringify(text)}`);
  }
}

// A refusal a person can read: one such sentence.
function assertPlain(text, where) {
  assert.ok(text.trim(), `${where}: something is said`);
  assertNothingInner(text, where);
  assert.match(text.trim(), /[.!?。！？]$/, `${where} ends as a sentence: ${JSON.stringify(text)}`);
}

const run = startRun(build, home, ["--serve"]);
process.on("exit", () => {
  try {
    process.kill(-run.child.pid, "SIGKILL");
  } catch {
    // Already ended.
  }
});

const browser = await chromium.launch();
mkdirSync(shots, { recursive: true });
const shot = (page, name) => page.screenshot({ path: path.join(shots, `newcomer-${name}.png`) });
const words = {
  en: { title: "Sign in to Velk", number: "Phone number", send: "Send code", sent: "A code was sent to", box: "Ask, search, keep a thought, or go anywhere" },
  zh: { title: "登录 Velk", number: "手机号", send: "获取验证码", sent: "验证码已发送至" },
};
try {
  const address = await run.address();
  // Printed for the person once it has started: this address, and the
  // stand-ins it started, listening, in the form a second instance takes.
  const block = await run.block();
  assert.equal(block.address, address, "the block names the address to open");
  for (const service of [block.hosts, block.sync]) await listening(new URL(service));
  const open = async (locale) => {
    const context = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(address);
    return { context, page, problems };
  };

  // The gate in Chinese first, on a number of its own.
  const zh = await open("zh-CN");
  await zh.page.getByRole("heading", { name: words.zh.title }).waitFor({ timeout: 30000 });
  await shot(zh.page, "gate-zh");
  await zh.page.getByRole("textbox", { name: words.zh.number }).fill("+447700900124");
  await zh.page.getByRole("button", { name: words.zh.send }).click();
  await zh.page.getByText(words.zh.sent).waitFor({ timeout: 30000 });
  await shot(zh.page, "code-sent-zh");

  const en = await open("en-US");
  const { page } = en;
  await page.getByRole("heading", { name: words.en.title }).waitFor({ timeout: 30000 });
  await shot(page, "gate-en");
  const number = page.getByRole("textbox", { name: words.en.number });
  await number.fill("+12");
  await page.getByRole("button", { name: words.en.send }).click();
  assertPlain(await page.getByRole("alert").innerText({ timeout: 30000 }), "a number too short at the gate");
  await number.fill("+447700900123");
  await page.getByRole("button", { name: words.en.send }).click();
  await page.getByText(`${words.en.sent} +447700900123.`).waitFor({ timeout: 30000 });
  await page.getByRole("textbox", { name: "Code" }).fill(await run.code());
  await shot(page, "code-sent-en");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("tablist").waitFor({ timeout: 30000 });
  await shot(page, "home-en");

  // The library, through the box, and its folder prompt: a wrong path first.
  const box = page.getByRole("dialog", { name: words.en.box });
  const typeInBox = async (text) => {
    await page.keyboard.press("Control+K");
    await box.waitFor();
    await box.getByRole("textbox").fill(text);
  };
  await typeInBox("Library");
  await box.getByRole("option", { name: /Library/ }).first().click();
  const library = page.locator("[data-view-id=dashboard][data-active=true]");
  const add = library.getByRole("button", { name: /^Add (your first|a) folder$/ });
  const prompt = page.getByRole("dialog", { name: "Select Directory to Index" });
  const addPath = async (typed) => {
    await add.click();
    await prompt.getByRole("textbox").fill(typed);
    await prompt.getByRole("textbox").press("Enter");
  };
  await addPath(path.join(home, "no-such-folder"));
  const refusal = library.getByRole("alert").filter({ hasText: "no-such-folder" });
  assertPlain(await refusal.innerText({ timeout: 30000 }), "a folder that is not there");
  await addPath(papers);
  await library.locator(`[data-folder="${papers}"]`).waitFor({ timeout: 60000 });
  assert.equal(await refusal.count(), 0, "the refusal goes once a folder is added");
  await shot(page, "folder-added-en");

  // Found by a word inside it.
  await typeInBox("quillwort");
  await box.getByRole("option").filter({ hasText: "garden-notes.txt" }).first().waitFor({ timeout: 120000 });
  await shot(page, "found-en");

  // Asked about: the view opens on the question and what it says of this
  // computer's facts is worded for the person.
  await box.getByRole("textbox").fill("quillwort");
  await box.getByRole("option", { name: /^Ask about “quillwort”/ }).click();
  const question = page.locator("[data-view-id=question][data-active=true]");
  await question.getByRole("region", { name: "quillwort" }).waitFor({ timeout: 30000 });
  await question.getByText(/garden-notes\.txt|Nothing on this computer matches that\./).first().waitFor({ timeout: 60000 });
  assert.equal(await question.getByRole("heading", { name: "Answered from your facts" }).count(), 0,
    "no model answered here, so nothing is headed as answered");
  assertNothingInner(await question.innerText(), "the question view");
  await shot(page, "question-en");

  // The same road seen in Chinese, already signed in.
  await zh.page.reload();
  await zh.page.getByRole("tablist").waitFor({ timeout: 30000 });
  await shot(zh.page, "home-zh");
  await zh.page.keyboard.press("Control+K");
  const zhBox = zh.page.getByRole("dialog").filter({ has: zh.page.getByRole("textbox") }).first();
  await zhBox.getByRole("textbox").fill("quillwort");
  await zhBox.getByRole("option").filter({ hasText: "garden-notes.txt" }).first().waitFor({ timeout: 60000 });
  await shot(zh.page, "found-zh");
  await zhBox.getByRole("textbox").fill("资料库");
  await zhBox.getByRole("option", { name: /资料库/ }).first().click();
  await zh.page.locator(`[data-view-id=dashboard][data-active=true] [data-folder="${papers}"]`).waitFor({ timeout: 30000 });
  await shot(zh.page, "folder-added-zh");

  assert.deepEqual([...en.problems, ...zh.problems], [], "the pages ran without errors");
  // A model that is only missing is no error.
  assert.doesNotMatch(run.output(), /ERROR korvex::vector::service/, run.said());
} finally {
  await browser.close();
}

run.interrupt();
assert.equal(await run.exited, 130, `Ctrl+C ends scripts/run as interrupted\n${run.said()}`);
await nothingLeft(run, home);
console.log("newcomer road: signed in, folder added, file found, question asked, stopped clean");
