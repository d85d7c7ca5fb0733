// Searched and read, on every device: two served velk-terminal instances on
// homes of their own, signed in to one account on the stand-in. What is
// chosen in the first's box goes to the account when its history view opens,
// and the second's view lists it as from the first device; "Delete all"
// there empties the account's record and that device's box entries.
//   node tests/activity_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: activity_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-activity-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const started = [];
for (const name of ["first", "second"]) {
  const own = path.join(home, name);
  mkdirSync(own, { recursive: true });
  started.push(await startServedTerminal(program, own, standin.hosts, children, { TZ: "UTC" }));
}

const choose = (invoke, typed) =>
  invoke("box_chose", { choice: { typed, first_lane: "mine", chosen_lane: "mine", place: 0, how: "enter", on_page: false } });
const shot = async (page, name) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};

const browser = await chromium.launch();
try {
  // One after the other: each sign-in takes the latest code the stand-in logged.
  const first = await signedInPage(browser, started[0].address, standin.codeFromLog, { timezoneId: "UTC" });
  const second = await signedInPage(browser, started[1].address, standin.codeFromLog, { timezoneId: "UTC" });

  await choose(first.invoke, "harbour mooring fees");
  await choose(first.invoke, "tide tables lyon");
  await choose(second.invoke, "winter sail storage");

  // Opening the view sends what was chosen.
  await first.page.locator("[data-entry=history]").click();
  await until(() => second.invoke("activity_list", { beforeMs: 0, limit: 50 }), (rows) => rows.length === 2,
    "the first device's searches reach the account");

  await second.page.locator("[data-entry=history]").click();
  const view = second.page.locator("[data-view-id=history][data-active=true]");
  const done = view.getByTestId("done");
  await done.getByText("winter sail storage").waitFor({ timeout: 20000 });
  await done.getByText("harbour mooring fees").waitFor();
  const lines = await done.getByTestId("done-line").allTextContents();
  assert.equal(lines.length, 3);
  const listed = await second.invoke("activity_list", { beforeMs: 0, limit: 50 });
  const fromFirst = listed.find((row) => row.text === "harbour mooring fees");
  assert.notEqual(fromFirst.from, "here", "the first device's search is from that device");
  assert.equal(listed.find((row) => row.text === "winter sail storage").from, "here");
  assert.ok(lines.some((line) => line.startsWith(`Searched · ${fromFirst.from} · `)), lines.join("\n"));
  assert.ok(lines.some((line) => line.startsWith("Searched · this computer · ")), lines.join("\n"));
  await shot(second.page, "activity-en");

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 900 } });
  const zh = await chinese.newPage();
  await zh.goto(started[1].address);
  await zh.locator("[data-entry=history]").click();
  const zhDone = zh.locator("[data-view-id=history][data-active=true]").getByRole("region", { name: "搜过与读过" });
  await zhDone.getByText("harbour mooring fees").waitFor({ timeout: 30000 });
  await zhDone.getByText(/^搜过 · 这台电脑 · /).waitFor();
  await shot(zh, "activity-zh");
  await chinese.close();

  await done.getByRole("button", { name: "Delete all" }).click();
  await until(() => second.invoke("activity_list", { beforeMs: 0, limit: 50 }), (rows) => rows.length === 0,
    "the account's record is empty");
  await until(() => second.invoke("box_history", { limit: 50 }), (rows) => rows.length === 0,
    "this device's box entries went too");
  await done.getByText("Nothing searched or read yet.").waitFor();
  assert.deepEqual(first.problems, []);
  assert.deepEqual(second.problems, []);
  for (const { terminal } of started) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log(`activity shown on both devices; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
