// The README's road for two people, as a person takes it: `scripts/run
// --serve` on one private home, and a second started by the README's own
// commands on another, given the two addresses the first printed. The
// second starts no stand-in of its own, and its sign-in code shows in the
// first's output. A finds B by number and writes, and the chat shows in B's
// list with that line; A sends a picture and B sees it. A founds a fleet, B
// joins with A's offer, and a file added on A is found in B's box. Both end
// with Ctrl+C and nothing either started is left.
//   node tests/two_people_browser.mjs <build folder> <screenshot folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromiumOrSkip } from "./chromium.mjs";
import { nothingLeft, processesOn, startRun } from "./run_script.mjs";
import { invokeOn, privateHome, signIn, until } from "./served_terminal.mjs";

const chromium = await chromiumOrSkip();
const [build, shots] = process.argv.slice(2);
assert.ok(build && shots, "usage: two_people_browser.mjs <build folder> <screenshot folder>");
mkdirSync(shots, { recursive: true });

const A_NUMBER = "+447700900123";
const B_NUMBER = "+447700900456";
const LIVE = { timeout: 30000 };
const homeA = privateHome("velk-two-a-", []);
const homeB = privateHome("velk-two-b-", []);
const runs = [];
process.on("exit", () => {
  for (const run of runs) {
    try {
      process.kill(-run.child.pid, "SIGKILL");
    } catch {
      // Already ended.
    }
  }
});

// The second instance's commands as the README gives them: the folders it
// makes in the new home, the variables scripts/run is started with, and its
// arguments.
function secondInstanceCommands() {
  const readme = readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../README.md"), "utf8");
  const section = readme.slice(readme.indexOf("\n## Two people and two computers\n"));
  const [block] = section.match(/^ {4}mkdir -p [^\n]*\n {4}HOME=(?:[^\n]*\\\n {4})*[^\n]*/m) ?? [];
  assert.ok(block, "the README gives the second instance's commands");
  const [mkdir, ...rest] = block.split("\n");
  const words = rest.join("\n").replace(/\\\n/g, " ").trim().split(/\s+/);
  const run = words.indexOf("scripts/run");
  assert.ok(run > 0, `the README starts scripts/run: ${block}`);
  const variables = Object.fromEntries(words.slice(0, run).map((word) => {
    const [name, value] = word.split(/=(.*)/s);
    return [name, value];
  }));
  const home = variables.HOME?.replace(/^\$HOME\//, "~/");
  assert.ok(home?.startsWith("~/"), `the new home is under the person's own: ${block}`);
  const folders = mkdir.trim().split(/\s+/).slice(2);
  for (const folder of folders) assert.ok(folder.startsWith(`${home}/`), `${folder} is made in ${home}`);
  return { folders: folders.map((folder) => folder.slice(home.length + 1)), variables, args: words.slice(run + 1) };
}

// The code the stand-in printed for `number`, shown masked but for its last two digits.
const codeFor = (run, number) => async () =>
  (await run.awaitOutput(new RegExp(`^Sign-in code for \\+${number.slice(1, 3)}\\*+${number.slice(-2)}: (\\d{6})$`, "gm"),
    `the code for ${number}`))[1];

const runA = startRun(build, homeA, ["--serve"]);
runs.push(runA);
const printed = await runA.block();
// The second, as the README starts it, on this test's private home and with
// the addresses the first printed in place of the README's examples.
const second = secondInstanceCommands();
for (const folder of second.folders) mkdirSync(path.join(homeB, folder), { recursive: true });
const { HOME: _, ...variables } = second.variables;
assert.match(variables.VELK_MORVA_HOSTS ?? "", /^ws:\/\/127\.0\.0\.1:\d+\/v0\/ws$/, "the README names the printed host's form");
assert.match(variables.VELK_SYNC_SERVER ?? "", /^http:\/\/127\.0\.0\.1:\d+$/, "the README names the printed relay's form");
const runB = startRun(build, homeB, second.args, { ...variables, VELK_MORVA_HOSTS: printed.hosts, VELK_SYNC_SERVER: printed.sync });
runs.push(runB);
const printedB = await runB.block();
assert.deepEqual([printedB.hosts, printedB.sync], [printed.hosts, printed.sync],
  "the second names the same services, for a third");
assert.notEqual(printedB.address, printed.address);
const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "latin1");
  } catch {
    return "";  // Gone meanwhile.
  }
};
const standinsOnB = processesOn(homeB).filter((pid) => /standin/.test(commandOf(pid)));
assert.deepEqual(standinsOnB, [], "the second starts no stand-in of its own");

const browser = await chromium.launch();
const problems = [];
const shot = (page, name) => page.screenshot({ path: path.join(shots, `two-people-${name}.png`) });
try {
  const open = async (address, number, code) => {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => problems.push(String(error)));
    await page.goto(address);
    await page.getByRole("heading", { name: "Sign in to Velk" }).waitFor(LIVE);
    await signIn(page, code, undefined, number);
    return { page, invoke: invokeOn(page) };
  };
  const a = await open(printed.address, A_NUMBER, codeFor(runA, A_NUMBER));
  const b = await open(printedB.address, B_NUMBER, codeFor(runA, B_NUMBER));
  assert.doesNotMatch(runB.output(), /Sign-in code/, "the second's code shows in the first's terminal only");

  // A finds B by number in Chats and writes; B's list shows the chat with that line.
  const chatsOf = async (page) => {
    await page.locator("[data-entry=chats]").click();
    const view = page.locator("[data-view-id=chats][data-active=true]");
    await view.locator("[data-new-chat]").waitFor(LIVE);
    return view;
  };
  const aView = await chatsOf(a.page);
  const bView = await chatsOf(b.page);
  await aView.getByRole("button", { name: "New chat" }).click();
  const find = aView.getByRole("textbox", { name: "Find by number (+852…) or Velk ID" });
  await find.fill(B_NUMBER);
  await find.press("Enter");
  await aView.locator("[data-found]").getByText("Add to contacts").click();
  await aView.locator("[data-picker] [data-contact]").click(LIVE);
  const aPane = aView.locator("[data-pane]");
  await aPane.waitFor(LIVE);
  const chatId = await aPane.getAttribute("data-pane");
  const message = "the ferry leaves at nine";
  await aPane.getByLabel("Message").fill(message);
  await aPane.getByLabel("Message").press("Enter");
  const row = bView.locator(`[data-chat="${chatId}"]`);
  await row.locator("[data-line]").getByText(message).waitFor(LIVE);
  await shot(b.page, "chat-list-b");

  // A picture through the clip's path prompt, seen by B in the chat.
  const picture = path.join(homeA, "harbour.png");
  execFileSync("/usr/bin/convert", ["-size", "160x100", "gradient:teal-white", picture]);
  await aPane.getByRole("button", { name: "Send a file" }).click();
  const prompt = a.page.getByRole("dialog");
  await prompt.getByRole("textbox").fill(picture);
  await prompt.getByRole("button", { name: "OK" }).click();
  await aPane.getByRole("img", { name: "Photo" }).waitFor(LIVE);
  await row.click();
  await bView.locator(`[data-pane="${chatId}"]`).getByRole("img", { name: "Photo" }).waitFor(LIVE);
  await shot(b.page, "picture-b");

  // The fleet by its commands, as typed in each page's console.
  const words = await a.invoke("fleet_start_fresh");
  assert.match(words, /^[a-z]+( [a-z]+){11}$/, "twelve recovery words");
  const offer = await a.invoke("fleet_create_offer");
  assert.equal(await b.invoke("fleet_join", { offerJson: offer }), null);

  // A file added on A is found in B's box.
  const folder = path.join(homeA, "Projects");
  mkdirSync(folder);
  writeFileSync(path.join(folder, "quillwort-survey.md"), "# Quillwort survey\n\nquillwort beds by the north shore\n");
  assert.equal(await a.invoke("add_data_source", { path: folder }), null);
  await b.page.keyboard.press("Control+K");
  const box = b.page.getByRole("dialog", { name: "Ask, search, keep a thought, or go anywhere" });
  await box.waitFor();
  let tries = 0;
  await until(async () => {
    // Typed afresh each time, so the box searches again.
    await box.getByRole("textbox").fill(tries++ % 2 ? "quillwort " : "quillwort");
    return box.getByRole("option").filter({ hasText: "quillwort-survey.md" }).first()
      .waitFor({ timeout: 1000 }).then(() => true, () => false);
  }, Boolean, "B's box finds the file added on A");
  await shot(b.page, "fleet-box-b");

  assert.deepEqual(problems, [], "the pages ran without errors");
} finally {
  await browser.close();
}

// The second first, then the first, which holds the stand-ins.
for (const [run, home] of [[runB, homeB], [runA, homeA]]) {
  run.interrupt();
  assert.equal(await run.exited, 130, `Ctrl+C ends scripts/run as interrupted\n${run.said()}`);
  await nothingLeft(run, home);
}
console.log("two people: both signed in on one stand-in, a message and a picture reached B, A's file found on B");
