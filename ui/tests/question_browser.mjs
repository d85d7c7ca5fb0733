// A question asked in the real application, in headless Chromium, against the
// real messaging stand-in and the stand-in local model server: a person signs
// in, adds a folder, asks about a document in it from the box, sees the
// numbered fact, the streamed answer citing it and the footer saying the
// model was given only those facts; the model's recorded prompt holds exactly
// the facts shown. Models then marks that same model as chosen, at the same
// place ("on this computer"), and a Chinese page says both in Chinese.
// Screenshots of the facts, the answers and the Models views go to the
// screenshot folder.
//   node tests/question_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import {
  ended, firstLine, privateHome, signIn, startAccountStandin, terminalEnvironment, until,
} from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, modelProgram] = process.argv.slice(2);
assert.ok(
  program && standinProgram && modelProgram,
  "usage: question_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>",
);

const children = [];
const home = privateHome("velk-question-browser-", children);

const standin = await startAccountStandin(standinProgram, home, children);

const requestsFile = path.join(home, "model-requests.jsonl");
const model = spawn(modelProgram, [requestsFile], { stdio: ["ignore", "pipe", "inherit"], env: { PATH: "/usr/bin:/bin" } });
children.push(model);
const modelUrl = await firstLine(model, "velk-model-standin");
assert.match(modelUrl, /^http:\/\/127\.0\.0\.1:\d+$/);

const terminal = spawn(program, ["--serve"], {
  stdio: ["ignore", "pipe", "pipe"],
  env: terminalEnvironment(home, standin.hosts, { VELK_LOCAL_MODEL_SERVER: modelUrl }),
});
children.push(terminal);
let terminalLog = "";
terminal.stderr.on("data", (chunk) => (terminalLog += chunk));
const address = firstLine(terminal, "velk-terminal", () => terminalLog);
address.catch(() => undefined);  // awaited after the browser starts

// The generate requests the model stand-in has written out so far.
function generateRequests() {
  try {
    return readFileSync(requestsFile, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
}


// The "[n] name" lines of a prompt's facts, by number.
function promptFacts(prompt) {
  const start = prompt.indexOf("Facts:\n");
  assert.ok(start >= 0, `the prompt has facts:\n${prompt}`);
  const end = prompt.indexOf("\nQuestion: ", start);
  const section = prompt.slice(start, end < 0 ? undefined : end);
  return [...section.matchAll(/^\[(\d+)\] (.*)$/gm)].map(([, n, line]) => ({ n, line }));
}

// A folder that is not read by default, so it is found only once added.
const notes = path.join(home, "launch-notes");
const documentName = "zephyrine-plan.md";
mkdirSync(notes, { recursive: true });
writeFileSync(path.join(notes, documentName), "# Zephyrine plan\n\nzephyrine plan: the launch is on 12 May\n");

const browser = await chromium.launch();
const shot = async (target, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await target.screenshot({ path: path.join(shots, `question-${name}.png`) });
};
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (message) => /Content Security Policy|Refused/.test(message.text()) && problems.push(message.text()));
  page.on("pageerror", (error) => problems.push(String(error)));

  await page.goto(await address);
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 30000 });
  await signIn(page, standin.codeFromLog);
  // Signed in, the account's model would answer; this question is for the one here.
  await page.evaluate(() => localStorage.setItem("ask-model", "llama3:8b"));

  assert.equal(await page.evaluate((folder) => window.__velk.invoke("add_data_source", { path: folder }), notes), null);
  const sources = await page.evaluate(() => window.__velk.invoke("get_data_sources"));
  assert.ok(
    sources.some((source) => source.path === notes && source.source === "user-added"),
    `the folder is listed: ${JSON.stringify(sources)}`,
  );

  const question = "zephyrine launch";
  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  // The box searches again as it is typed to; the document may be read later than the first search.
  let found = false;
  for (let tries = 0; tries < 30 && !found; tries++) {
    await box.getByRole("textbox").fill(tries % 2 ? `${question} ` : question);
    found = await box
      .getByRole("option")
      .filter({ hasText: documentName })
      .first()
      .waitFor({ timeout: 3000 })
      .then(() => true, () => false);
  }
  assert.ok(found, "the box finds the document in the added folder");
  await box.getByRole("option").filter({ hasText: `Ask about “${question}”` }).click();

  const view = page.locator("[data-question]:not([hidden])");
  const facts = view.locator("[data-fact]");
  await facts.first().waitFor({ timeout: 30000 });
  await view.locator('[data-fact="1"]').getByText(documentName).waitFor();
  const shown = await facts.evaluateAll((rows) =>
    rows.map((row) => ({ n: row.dataset.fact, name: row.querySelector("p")?.firstChild?.textContent ?? "" })),
  );
  assert.ok(shown.length >= 1 && shown.length <= 8, `between one and eight facts: ${JSON.stringify(shown)}`);
  assert.equal(shown[0].name, documentName, "the document is fact 1");
  await shot(view.locator("ol"), "facts");

  const answer = view.getByRole("status");
  await answer.getByText("[1]").waitFor({ timeout: 30000 });
  const footer = view.locator("[data-footer]");
  await footer.getByText(/^The model was given only (?:this fact|these \d+ facts) · llama3:8b on this computer$/).waitFor({ timeout: 30000 });
  const answered = await answer.innerText();
  assert.match(answered, /^From fact \[1\]: zephyrine-plan\.md/);
  const [, many] = /only (?:this fact|these (\d+) facts)/.exec(await footer.innerText());
  const given = many === undefined ? 1 : Number(many);
  assert.equal(given, shown.length, "the footer counts the facts shown");
  await shot(page, "answer");

  const [request] = await until(generateRequests, (list) => list.length > 0, "the model got the question");
  assert.equal(generateRequests().length, 1, "one answer was asked for");
  assert.equal(request.model, "llama3:8b");
  const sent = promptFacts(request.prompt);
  assert.deepEqual(sent.map(({ n }) => n), shown.map(({ n }) => n), "the prompt numbers exactly the facts shown");
  sent.forEach(({ line }, index) =>
    assert.ok(line.startsWith(shown[index].name), `prompt fact ${index + 1} is the one shown: ${line}`),
  );
  assert.ok(sent[0].line.startsWith(`${documentName} `), `fact 1 in the prompt is the document: ${sent[0].line}`);
  assert.ok(request.prompt.includes("the launch is on 12 May"), "the document's words went with it");
  assert.ok(request.prompt.includes(`Question: ${question}`), "the question went as asked");

  // Models names the same answerer, at the same place, as the one that answered.
  await page.locator("[data-entry=models]").click();
  const models = page.locator("[data-view-id=models][data-active=true]");
  const chosen = models.getByRole("button", { pressed: true });
  await chosen.waitFor({ timeout: 30000 });
  assert.equal(await models.getByRole("button", { pressed: true }).count(), 1, "one answerer is chosen");
  assert.equal(await chosen.locator("xpath=..").getAttribute("data-choice"), "llama3:8b");
  assert.match(await chosen.innerText(), /llama3:8b\s+on this computer/);
  await shot(models, "models-en");

  // The same in Chinese: a page of its own, whose question is answered by the model here.
  const chinese = await browser.newContext({ locale: "zh-CN" });
  const zh = await chinese.newPage();
  zh.on("pageerror", (error) => problems.push(String(error)));
  await zh.goto(await address);
  await zh.locator("[data-entry=models]").waitFor({ timeout: 30000 });
  await zh.evaluate(() => localStorage.setItem("ask-model", "llama3:8b"));
  await zh.locator("[data-entry=models]").click();
  const zhModels = zh.locator("[data-view-id=models][data-active=true]");
  const zhChosen = zhModels.getByRole("button", { pressed: true });
  await zhChosen.waitFor({ timeout: 30000 });
  assert.match(await zhChosen.innerText(), /llama3:8b\s+在这台电脑上/);
  await shot(zhModels, "models-zh");
  await zh.evaluate((asked) => window.dispatchEvent(new CustomEvent("velk-ask", { detail: { question: asked, files: [] } })), question);
  const zhView = zh.locator("[data-question]:not([hidden])");
  await zhView.locator("[data-footer]").getByText(/^只把这 \d+ 条事实交给了模型 · llama3:8b 在这台电脑上$/).waitFor({ timeout: 30000 });
  await shot(zhView, "answer-zh");
  await chinese.close();

  assert.deepEqual(problems, [], "the page ran without errors or policy violations");
  terminal.kill("SIGTERM");
  model.kill("SIGTERM");
  await Promise.all([ended(terminal), ended(model)]);
  assert.equal(model.exitCode, 0, "the model stand-in stops cleanly");
  console.log(`asked about a document in an added folder; the answer cites [1] from ${shown.length} fact(s) given`);
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
