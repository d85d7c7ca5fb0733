// The devices view in three real applications served on the account
// stand-in, in headless Chromium: A signed in on two computers, B paired
// with A both ways. A's view lists both computers with the other's holdings
// line; a text to the other shows there and as its home note; a picture
// lands in its Pictures and reads as saved; signing it out removes it; a
// question on A lists B's hits, and choosing one brings B's file.
// Screenshots in English and Chinese.
//   node tests/devices_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, invokeOn, privateHome, signIn, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
import { catalogued } from "./team_network.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram,
  "usage: devices_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");
mkdirSync(shots, { recursive: true });

const A_NUMBER = "+447700900123";
const B_NUMBER = "+447700900456";
const LIVE = { timeout: 30000 };
const children = [];
const standin = await startAccountStandin(standinProgram, privateHome("velk-devices-standin-", children), children);

// A home whose desktop names its Pictures and Documents, as xdg-user-dirs writes them.
function deviceHome(prefix) {
  const home = privateHome(prefix, children);
  mkdirSync(path.join(home, "config"));
  writeFileSync(path.join(home, "config", "user-dirs.dirs"),
    'XDG_PICTURES_DIR="$HOME/Pictures"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n');
  return home;
}
const aHome = deviceHome("velk-devices-a-");
const twoHome = deviceHome("velk-devices-two-");
const bHome = deviceHome("velk-devices-b-");
const a = await startServedTerminal(program, aHome, standin.hosts, children);
const two = await startServedTerminal(program, twoHome, standin.hosts, children);
const b = await startServedTerminal(program, bHome, standin.hosts, children);


const browser = await chromium.launch();
try {
  const context = { viewport: { width: 1280, height: 900 } };
  const onA = await signedInPage(browser, a.address, standin.codeFromLog, context, A_NUMBER);
  const onB = await signedInPage(browser, b.address, standin.codeFromLog, context, B_NUMBER);

  // A's other computer holds two papers before it signs in, so the summary it
  // tells the account at once counts them.
  const otherContext = await browser.newContext({ locale: "en-US", ...context });
  const other = await otherContext.newPage();
  const problems = [];
  other.on("pageerror", (e) => problems.push(String(e)));
  await other.goto(two.address);
  await other.waitForFunction(() => window.__velk?.invoke, null, LIVE);
  const onTwo = { page: other, invoke: invokeOn(other) };
  const papers = path.join(twoHome, "Papers");
  mkdirSync(papers);
  for (const name of ["lease.txt", "tax.txt"]) writeFileSync(path.join(papers, name), `The ${name} of this year.\n`);
  assert.equal(await onTwo.invoke("add_data_source", { path: papers }), null);
  await catalogued(twoHome, papers, 2);
  await signIn(other, standin.codeFromLog, undefined, A_NUMBER);

  // A and B pair both ways; B has a report in its catalogue.
  const accountOf = async (side) => (await side.invoke("velk_chat_account")).account_id;
  const [aId, bId] = [await accountOf(onA), await accountOf(onB)];
  assert.equal(await accountOf(onTwo), aId);
  await onA.invoke("velk_device_pair", { accountId: bId, name: "Ben" });
  await onB.invoke("velk_device_pair", { accountId: aId, name: "Ann" });
  const reports = path.join(bHome, "Reports");
  mkdirSync(reports);
  writeFileSync(path.join(reports, "quarterly.txt"), "the quarterly report, all of it");
  assert.equal(await onB.invoke("add_data_source", { path: reports }), null);
  await catalogued(bHome, reports, 1);

  // The other computer looks at its devices: its kept list names it, and its live link is up.
  const devicesOf = async (page) => {
    await page.locator('[data-entry="velk-devices"]').click();
    const view = page.locator('[data-view-id="velk-devices"][data-active=true]');
    await view.locator("[data-devices]").waitFor(LIVE);
    return view;
  };
  const twoView = await devicesOf(other);
  const rowsOf = (view) => view.locator("li[data-device]");
  await until(() => rowsOf(twoView).count(), (n) => n === 2, "the other computer lists both");

  // A lists both, the other with what it holds.
  let aView = await devicesOf(onA.page);
  const otherRow = rowsOf(aView).filter({ hasNot: onA.page.getByText("This computer") });
  await until(async () => {
    if (await otherRow.locator("[data-holdings]").count()) return true;
    await onA.page.reload();
    aView = await devicesOf(onA.page);
    return false;
  }, Boolean, "A's view shows the other computer's holdings");
  assert.equal(await otherRow.locator("[data-holdings]").innerText(), "2 papers");
  await rowsOf(aView).filter({ hasText: "This computer" }).waitFor();
  const twoId = await otherRow.getAttribute("data-device");

  // A text to the other computer is its home note while unseen, and shows in its chat.
  await other.locator("[data-entry=home]").click();
  await otherRow.locator("button").first().click();
  const say = aView.getByRole("textbox", { name: /^Say something to / });
  await say.fill("on my way");
  await aView.getByRole("button", { name: "Send", exact: true }).click();
  const note = other.locator("[data-view-id=home][data-active=true]").locator("[data-note]").filter({ hasText: "on my way" });
  await note.waitFor(LIVE);
  await other.screenshot({ path: path.join(shots, "devices-home-note-en.png") });
  await note.click();
  await twoView.locator("[data-message]").filter({ hasText: "on my way" }).waitFor(LIVE);

  // A picture sent through the page's path prompt lands in the other's Pictures and reads as saved.
  const picture = path.join(aHome, "harbour.png");
  execFileSync("/usr/bin/convert", ["-size", "120x80", "gradient:teal-white", picture]);
  await aView.getByRole("button", { name: /^Send a picture or file to / }).click();
  const prompt = onA.page.getByRole("dialog");
  await prompt.getByRole("textbox").fill(picture);
  await prompt.getByRole("button", { name: "OK" }).click();
  const landedIn = path.join(twoHome, "Pictures");
  const landed = await until(() => {
    const found = existsSync(landedIn) ? readdirSync(landedIn, { recursive: true }).filter((name) => String(name).endsWith(".png")) : [];
    return found.map((name) => path.join(landedIn, String(name)));
  }, (found) => found.length === 1, "the picture lands in the other's Pictures");
  assert.deepEqual(readFileSync(landed[0]), readFileSync(picture));
  const attachment = twoView.locator("[data-attachment]").last();
  await attachment.locator("[data-save-state]").getByText("Saved — show in the file manager").waitFor(LIVE);
  await other.screenshot({ path: path.join(shots, "devices-landed-en.png") });
  await onA.page.screenshot({ path: path.join(shots, "devices-en.png") });

  const chinese = await browser.newContext({ ...context, locale: "zh-CN" });
  const zh = await chinese.newPage();
  zh.on("pageerror", (e) => problems.push(String(e)));
  await zh.goto(a.address);
  await zh.locator('[data-entry="velk-devices"]').click(LIVE);
  const zhView = zh.locator('[data-view-id="velk-devices"][data-active=true]');
  await zhView.getByText("这台电脑").first().waitFor(LIVE);
  await zhView.locator("[data-holdings]").getByText("2 份文件").waitFor(LIVE);
  await zh.screenshot({ path: path.join(shots, "devices-zh.png") });

  // Signing the other computer out removes it.
  await otherRow.getByRole("button", { name: "Sign out" }).click();
  await aView.locator(`li[data-device="${twoId}"]`).getByRole("button", { name: "Sign out" }).click();
  await aView.locator(`li[data-device="${twoId}"]`).waitFor({ state: "detached", ...LIVE });

  // A question on A lists B's hits, and choosing one brings B's file.
  await onA.page.keyboard.press("Control+K");
  const box = onA.page.getByRole("dialog");
  await box.getByRole("textbox").fill("quarterly");
  await box.getByRole("option").filter({ hasText: "Ask about “quarterly”" }).click(LIVE);
  const question = onA.page.locator("[data-question]:not([hidden])");
  await question.getByRole("heading", { name: "On Ben" }).waitFor(LIVE);
  await question.getByRole("button").filter({ hasText: "quarterly.txt" }).first().click();
  const fetched = path.join(aHome, "Documents", "Ben", "quarterly.txt");
  await until(() => existsSync(fetched), Boolean, "B's file lands under A's Documents/Ben");
  assert.equal(readFileSync(fetched, "utf8"), "the quarterly report, all of it");
  await onA.page.screenshot({ path: path.join(shots, "devices-question-en.png") });

  assert.deepEqual([...problems, ...onA.problems, ...onB.problems], []);
  for (const { terminal } of [a, two, b]) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log("devices: both listed with holdings, a text and a picture reached the other, signed out, B's file fetched");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
