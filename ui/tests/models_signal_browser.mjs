// The account's model in Models says whether it can answer now, in the real
// application served on a private home, signed in to the account stand-in
// program that forwards asks to the model-server stand-in, in headless
// Chromium. While the model server answers, the Velk model's bars are lit and
// a question is answered under "Answered from your facts". Once the model
// server is gone, the stand-in says no model answers there: the question says
// the chosen model is not answering, with no such heading, and the Velk
// model's bars say it is not answering now, in English and in Chinese.
//   node tests/models_signal_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, modelProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && modelProgram,
  "usage: models_signal_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-models-signal-", children);
const model = spawn(modelProgram, [path.join(home, "model-requests.jsonl")], { stdio: ["ignore", "pipe", "inherit"], env: { PATH: "/usr/bin:/bin" } });
children.push(model);
const modelUrl = await firstLine(model, "velk-model-standin");
const standin = await startAccountStandin(standinProgram, home, children, ["--model-server", modelUrl]);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

const notes = path.join(home, "notes");
const documentName = "zephyrine-plan.md";
mkdirSync(notes);
writeFileSync(path.join(notes, documentName), "# Zephyrine plan\n\nzephyrine plan: the launch is on 12 May\n");

const browser = await chromium.launch();
try {
  const { page, problems, invoke } = await signedInPage(browser, address, standin.codeFromLog);
  assert.equal(await invoke("add_data_source", { path: notes }), null);

  // The Velk model's row in Models, chosen, with its bars once measured.
  const velkBars = async () => {
    await page.locator("[data-entry=models]").click();
    const row = page.locator("[data-view-id=models][data-active=true] li[data-choice=velk]");
    await row.getByRole("button", { name: /^Velk model/, pressed: true }).waitFor({ timeout: 30000 });
    const bars = row.locator("[role=img][data-level]");
    await bars.and(page.locator(":not([aria-label^='Checking'])")).waitFor({ timeout: 30000 });
    return { level: await bars.getAttribute("data-level"), name: await bars.getAttribute("aria-label") };
  };

  // Asked from the box once it finds the document; the question's view.
  const ask = async (question) => {
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
    await box.waitFor();
    let found = false;
    for (let tries = 0; tries < 30 && !found; tries++) {
      await box.getByRole("textbox").fill(tries % 2 ? `${question} ` : question);
      found = await box.getByRole("option").filter({ hasText: documentName }).first()
        .waitFor({ timeout: 3000 }).then(() => true, () => false);
    }
    assert.ok(found, "the box finds the document");
    await box.getByRole("textbox").fill(question);
    await box.getByRole("option").filter({ hasText: /^Ask about/ }).first().click();
    return page.locator("[data-question]:not([hidden])");
  };

  const answering = await velkBars();
  assert.ok(Number(answering.level) > 0, `the answering model's bars are lit: ${JSON.stringify(answering)}`);
  assert.match(answering.name, /^Answers in \d+ ms$/);

  const answered = await ask("zephyrine launch");
  await answered.getByRole("status").getByText("[1]").waitFor({ timeout: 30000 });
  await answered.getByRole("heading", { name: "Answered from your facts" }).waitFor();

  // The model server goes; the account stand-in now has no model.
  model.kill("SIGTERM");
  await ended(model);
  const unanswered = await ask("zephyrine plan");
  await unanswered.getByRole("status").getByText(/^The model chosen in Models is not answering/).waitFor({ timeout: 30000 });
  assert.equal(await unanswered.getByRole("heading", { name: "Answered from your facts" }).count(), 0,
    "a question nobody answered is not headed as answered");
  await page.screenshot({ path: path.join(shots, "models-signal-unanswered.png") });

  const silent = await velkBars();
  assert.deepEqual(silent, { level: "0", name: "The model is not answering now." });
  await page.screenshot({ path: path.join(shots, "models-signal-silent-en.png") });

  const chineseContext = await browser.newContext({ locale: "zh-CN", viewport: { width: 1280, height: 900 } });
  const chinese = await chineseContext.newPage();
  await chinese.goto(address);
  await chinese.locator("[data-entry=models]").click();
  await chinese.locator("li[data-choice=velk] [role=img][aria-label='该模型现在没有回应。']").waitFor({ timeout: 30000 });
  await chinese.screenshot({ path: path.join(shots, "models-signal-silent-zh.png") });
  await chineseContext.close();

  assert.deepEqual(problems, []);
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`the Velk model's bars follow whether it answers; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
