// Two real applications served on separate homes, one person's two
// computers on one relay stand-in, in headless Chromium. A founds the fleet,
// B joins with A's offer; a file put in A's folder is found in B's box under
// "From <A's name>", its lane naming A; B's vault, made from A's Recovery
// Key, merges a login added on A; after A unlinks B, B hears
// `fleet_unlinked` and its box finds no file of A. Screenshots in English
// and Chinese.
//   node tests/fleet_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-relay-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, firstLine, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
import { catalogued } from "./team_network.mjs";

const chromium = await chromiumOrSkip();
const [program, shots, standinProgram, relayProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram && relayProgram,
  "usage: fleet_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin> <velk-relay-standin>");
mkdirSync(shots, { recursive: true });

const MASTER = "correct horse battery staple";
const children = [];
const homeA = privateHome("velk-fleet-a-", children);
const homeB = privateHome("velk-fleet-b-", children);
const relay = spawn(relayProgram, ["--port", "0", path.join(homeA, "relay.db")], { stdio: ["ignore", "pipe", "ignore"] });
children.push(relay);
const relayAddress = await firstLine(relay, "velk-relay-standin");
const standin = await startAccountStandin(standinProgram, homeA, children);
const onRelay = { VELK_SYNC_SERVER: relayAddress };
const terminalA = await startServedTerminal(program, homeA, standin.hosts, children, onRelay);
const terminalB = await startServedTerminal(program, homeB, standin.hosts, children, onRelay);

// The box's options for `words`, asked again until `settled` holds of their texts.
async function boxOptions(page, words, settled, what) {
  await page.keyboard.press("Control+K");
  const box = page.getByRole("dialog");
  await box.waitFor();
  let tries = 0;
  const texts = await until(async () => {
    await box.getByRole("textbox").fill(tries++ % 2 ? `${words} ` : words);
    await page.waitForTimeout(400);
    return box.innerText();
  }, settled, what);
  return { box, texts };
}

const context = { timezoneId: "UTC", viewport: { width: 1280, height: 900 } };
const browser = await chromium.launch();
try {
  const a = await signedInPage(browser, terminalA.address, standin.codeFromLog, context);
  const b = await signedInPage(browser, terminalB.address, standin.codeFromLog, context);

  // A founds, B joins with A's offer.
  const phrase = await a.invoke("fleet_start_fresh");
  assert.match(phrase, /^[a-z]+( [a-z]+){11}$/, "twelve words back");
  assert.equal(await b.invoke("fleet_join", { offerJson: await a.invoke("fleet_create_offer") }), null);
  const devices = await until(() => a.invoke("fleet_devices"), (list) => list.length === 2, "both devices listed on A");
  const nameA = devices.find((device) => device.is_this).name;
  const filesOfAOnB = async () =>
    (await b.invoke("search_file", { query: { desc: "quillwort" } })).map((hit) => hit.name).filter((n) => n.startsWith("quillwort"));

  // A file put in A's folder is found in B's box, under A's name.
  const folder = path.join(homeA, "Projects");
  mkdirSync(folder);
  writeFileSync(path.join(folder, "quillwort-survey.md"), "# Quillwort survey\n\nquillwort beds by the north shore\n");
  assert.equal(await a.invoke("add_data_source", { path: folder }), null);
  await catalogued(homeA, folder, 1);
  const found = await boxOptions(b.page, "quillwort", (t) => t.includes("quillwort-survey.md"), "B's box finds A's file");
  assert.ok(found.texts.includes(`From ${nameA}`.toUpperCase()) || found.texts.includes(`From ${nameA}`),
    `the hit is under "From ${nameA}":\n${found.texts}`);
  const lane = await found.box.getByRole("option").filter({ hasText: "quillwort-survey.md" }).locator("[data-lane-label]").innerText();
  assert.equal(lane, nameA, "the hit's lane names A, not this computer");
  assert.deepEqual(await filesOfAOnB(), ["quillwort-survey.md"]);
  await b.page.screenshot({ path: path.join(shots, "fleet-box-en.png") });
  await b.page.keyboard.press("Escape");

  // B's vault comes from A's Recovery Key; a login added on A is merged on B.
  const recoveryKey = await a.invoke("vault_init", { masterPassword: MASTER });
  assert.equal(await b.invoke("vault_enroll", { masterPassword: MASTER, recoveryKey }), null);
  if (!(await b.invoke("vault_status")).unlocked) await b.invoke("vault_unlock", { masterPassword: MASTER });
  const chinese = await browser.newContext({ ...context, locale: "zh-CN" });
  const zh = await chinese.newPage();
  zh.on("pageerror", (e) => b.problems.push(String(e)));
  await zh.goto(terminalB.address);
  for (const page of [b.page, zh]) {
    await page.locator("[data-entry=passwords]").click({ timeout: 30000 });
    await page.locator("[data-view-id=passwords][data-active=true]").waitFor();
  }
  await a.invoke("vault_add", {
    login: { name: "Shore club", username: "ann@example.com", password: "tide-table-42", urls: ["https://shore.example"], totp: null, note: null },
  });
  const viewB = b.page.locator("[data-view-id=passwords][data-active=true]");
  await viewB.getByText("Merged passwords from 1 device.").waitFor({ timeout: 90000 });
  await viewB.getByText("Shore club").first().waitFor({ timeout: 30000 });
  await b.page.screenshot({ path: path.join(shots, "fleet-passwords-en.png") });
  const viewZh = zh.locator("[data-view-id=passwords][data-active=true]");
  await viewZh.getByText("已合并来自 1 台设备的密码。").waitFor({ timeout: 30000 });
  await zh.screenshot({ path: path.join(shots, "fleet-passwords-zh.png") });
  await boxOptions(zh, "quillwort", (t) => t.includes("quillwort-survey.md"), "the Chinese page finds A's file too");
  await zh.screenshot({ path: path.join(shots, "fleet-box-zh.png") });
  await zh.keyboard.press("Escape");

  // A unlinks B: B hears it, and its box no longer finds A's file.
  await b.page.evaluate(() => window.__velk.listen("fleet_unlinked", (payload) => (window.unlinked = payload ?? true)));
  const idB = devices.find((device) => !device.is_this).device_id;
  assert.equal(await a.invoke("fleet_unlink", { deviceId: idB }), null);
  await b.page.waitForFunction(() => window.unlinked !== undefined, null, { timeout: 120000 });
  await until(filesOfAOnB, (names) => names.length === 0, "B keeps no file of A");

  assert.deepEqual([...a.problems, ...b.problems], []);
  for (const { terminal } of [terminalA, terminalB]) {
    terminal.kill("SIGTERM");
    await ended(terminal);
  }
  console.log("fleet: joined, A's file found on B, a login merged, B unlinked");
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
