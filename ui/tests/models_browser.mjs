// Choosing who answers in the real application, in headless Chromium, signed
// in to the messaging stand-in with a team file kept: in Models a person adds
// the stand-in model server by its address with a key (kept in the vault),
// sees it answer a ping, picks it and asks about a document; the answer cites
// [1], the team's receipts list what was sent and nothing of the never-read
// folder reached the server. With the account's model picked, the account
// stand-in answers through the same model server, having got the question
// masked. Screenshots of the view and both answers go to the screenshot folder.
//   node tests/models_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import {
  ended, firstLine, privateHome, signIn, startAccountStandin, terminalEnvironment, until,
} from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();

const [program, shots, standinProgram, modelProgram] = process.argv.slice(2);
assert.ok(
  program && standinProgram && modelProgram,
  "usage: models_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-model-standin>",
);

const children = [];
const home = privateHome("velk-models-browser-", children);

const key = "sk-browser-key";
const card = "4111 1111 1111 1111";

const requestsFile = path.join(home, "model-requests.jsonl");
const model = spawn(modelProgram, ["--key", key, requestsFile], {
  stdio: ["ignore", "pipe", "inherit"],
  env: { PATH: "/usr/bin:/bin" },
});
children.push(model);
const modelUrl = await firstLine(model, "velk-model-standin");
assert.match(modelUrl, /^http:\/\/127\.0\.0\.1:\d+$/);

const standin = await startAccountStandin(standinProgram, home, children, ["--model-server", modelUrl]);

// A folder added from the page, with a part the team never lets be read.
const notes = path.join(home, "launch-notes");
const held = path.join(notes, "hr");
const documentName = "zephyrine-plan.md";
mkdirSync(held, { recursive: true });
writeFileSync(path.join(notes, documentName), "# Zephyrine plan\n\nzephyrine plan: the launch is on 12 May\n");
writeFileSync(path.join(held, "zephyrine-salaries.md"), "zephyrine salaries: kept from every model\n");

// The team file as this machine keeps it once fetched.
const data = path.join(home, "share", "Velk");
mkdirSync(data, { recursive: true });
chmodSync(data, 0o700);
const team = {
  velk_team: 1, name: "Acme", domains: ["acme.example"], admins: [], sources: [], never_read: [held],
  models: { allowed: [], never_leaves: [] },
};
execFileSync("/usr/bin/sqlite3", [
  path.join(data, "velk.db"),
  "create table velk_kept (account_id text not null, key text not null, value text not null, " +
    "kept_at integer not null, primary key (account_id, key));" +
    `insert into velk_kept values ('this-mac', 'team:file', '${JSON.stringify(team).replaceAll("'", "''")}', 1);`,
]);

const terminal = spawn(program, ["--serve"], {
  stdio: ["ignore", "pipe", "pipe"],
  env: terminalEnvironment(home, standin.hosts, { VELK_LOCAL_MODEL_SERVER: modelUrl }),
});
children.push(terminal);
let terminalLog = "";
terminal.stderr.on("data", (chunk) => (terminalLog += chunk));
const address = firstLine(terminal, "velk-terminal", () => terminalLog);
address.catch(() => undefined);

function chatRequests() {
  try {
    return readFileSync(requestsFile, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((line) => Array.isArray(line.messages));
  } catch {
    return [];
  }
}

function generateRequests() {
  try {
    return readFileSync(requestsFile, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line))
      .filter((line) => typeof line.prompt === "string");
  } catch {
    return [];
  }
}

// The questions the account stand-in was asked, as it keeps them.
function accountQuestions() {
  try {
    const out = execFileSync("/usr/bin/sqlite3", [
      "-readonly", path.join(home, "standin.db"), "select question from asks where writer = 'velk'",
    ], { encoding: "utf8" });
    return out.split("\n").filter(Boolean);
  } catch {
    return [];
  }
}


const browser = await chromium.launch();
const shot = async (target, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await target.screenshot({ path: path.join(shots, `models-${name}.png`) });
};

// Asks from the box and waits for the answer's footer; `findsDocument` waits
// first for the box to find the document (it may be read later than the
// first search).
async function ask(page, question, footer, findsDocument) {
  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  let found = !findsDocument;
  for (let tries = 0; tries < 30 && !found; tries++) {
    await box.getByRole("textbox").fill(tries % 2 ? `${question} ` : question);
    found = await box.getByRole("option").filter({ hasText: documentName }).first()
      .waitFor({ timeout: 3000 }).then(() => true, () => false);
  }
  assert.ok(found, "the box finds the document in the added folder");
  if (!findsDocument) await box.getByRole("textbox").fill(question);
  await box.getByRole("option").filter({ hasText: /^Ask about/ }).first().click();
  const view = page.locator("[data-question]:not([hidden])");
  await view.locator("[data-footer]").getByText(footer).waitFor({ timeout: 30000 });
  return view;
}

try {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (message) => /Content Security Policy|Refused/.test(message.text()) && problems.push(message.text()));
  page.on("pageerror", (error) => problems.push(String(error)));

  await page.goto(await address);
  await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor({ timeout: 30000 });
  await signIn(page, standin.codeFromLog);
  const invoke = (command, args) => page.evaluate(([c, a]) => window.__velk.invoke(c, a), [command, args]);
  assert.equal(typeof (await invoke("vault_init", { masterPassword: "correct horse battery staple" })), "string");
  assert.equal(await invoke("add_data_source", { path: notes }), null);
  assert.equal((await invoke("team_file_state"))?.name, "Acme", "the team file is in force");

  // In Models: add the stand-in by its address, with its key.
  await page.locator("[data-entry=models]").click();
  const models = page.locator("[data-view-id=models][data-active=true]");
  await models.getByRole("button", { name: "Velk model" }).waitFor({ timeout: 30000 });
  await models.getByRole("button", { name: "Add a model" }).click();
  const form = models.getByRole("form", { name: "Another, by its address" });
  await form.getByLabel("Name (Qwen, DeepSeek…)").fill("Stand-in");
  await form.getByLabel("Address").fill(`${modelUrl}/v1`);
  await form.getByLabel("Model").fill("llama3:8b");
  await form.getByLabel("Key — kept in the vault").fill(key);
  await form.getByRole("button", { name: "Add", exact: true }).click();
  const row = models.locator("li[data-choice^='endpoint:']").filter({ hasText: "Stand-in · llama3:8b" });
  await row.waitFor({ timeout: 30000 });
  await row.getByRole("img", { name: /^Answers in \d+ ms$/ }).waitFor({ timeout: 30000 });
  const logins = await invoke("vault_list");
  assert.ok(
    logins.some((login) => login.name === "Stand-in — model key" && login.username === "api-key"),
    `the key is a login in the vault: ${JSON.stringify(logins)}`,
  );
  assert.ok(!readFileSync(path.join(data, "velk.db")).includes(key), "velk.db never holds the key");
  await row.getByRole("button", { name: /^Stand-in · llama3:8b/ }).click();
  await row.getByRole("button", { pressed: true }).waitFor();
  await shot(models, "view");

  // Asked, the server here answers from the facts the team lets go.
  const question = "zephyrine launch";
  const here = await ask(page, question, /^The model was given only (?:this fact|these \d+ facts) · llama3:8b on /, true);
  const answered = await here.getByRole("status").innerText();
  assert.match(answered, /^From fact \[1\]: zephyrine-plan\.md/);
  await shot(page, "answer");
  const [chat] = await until(chatRequests, (list) => list.length > 0, "the added server got the question");
  assert.equal(chat._authorization, `Bearer ${key}`, "the key went with the question");
  const prompt = chat.messages.at(-1).content;
  assert.ok(prompt.includes("the launch is on 12 May"), "the document's words went");
  assert.ok(!prompt.includes("salaries"), `nothing of the never-read folder went:\n${prompt}`);
  const receipts = await invoke("team_receipts");
  assert.ok(receipts.some((receipt) => receipt.model === "llama3:8b"), `a receipt: ${JSON.stringify(receipts)}`);

  // With the account's model picked, the account answers through the same server.
  await page.locator("[data-entry=models]").click();
  await models.getByRole("button", { name: /^Velk model/ }).click();
  await models.getByRole("button", { name: /^Velk model/, pressed: true }).waitFor();
  const velk = await ask(page, `${question} ${card}`, /^The model was given only (?:this fact|these \d+ facts) · llama3:8b at Velk/, false);
  assert.match(await velk.getByRole("status").innerText(), /From fact \[1\]/);
  await shot(page, "velk");
  const [asked] = await until(accountQuestions, (list) => list.length > 0, "the account was asked");
  assert.ok(asked.startsWith("zephyrine launch"), asked);
  assert.ok(!asked.includes(card), `the question reached the account masked: ${asked}`);
  const forwarded = generateRequests().at(-1);
  assert.ok(!forwarded.prompt.includes("salaries"), "nothing of the never-read folder went to the account");

  assert.deepEqual(problems, [], "the page ran without errors or policy violations");
  terminal.kill("SIGTERM");
  model.kill("SIGTERM");
  await Promise.all([ended(terminal), ended(model)]);
  console.log("added a model server with its key in the vault, picked it, then the account's model; both answered [1]");
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}
