// The home view of the real application, in headless Chromium, served and
// signed in, on a private home whose added folder holds documents and photos
// taken today (their camera dates written by exiftool): after the scan the
// home view greets, shows today's arrivals and the photos of the hour, the
// doors with their counts and how much is read; "Earlier" loads yesterday;
// the status line opens the library's dashboard. Zone: UTC throughout.
//   node tests/home_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { clearOfMidnight, ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: home_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const PHOTOS = 3;
const DOCUMENTS = ["plan.txt", "notes.txt"];
const children = [];
const home = privateHome("velk-home-browser-", children);
const folder = path.join(home, "Stuff");
mkdirSync(folder, { recursive: true });
for (const name of DOCUMENTS) writeFileSync(path.join(folder, name), `The ${name} of this week.\n`);

// Taken a minute ago, as the camera writes it: local, here UTC. Today's
// feed is read back later, so the day must not turn mid-test.
await clearOfMidnight(150);
const now = new Date();
const taken = new Date(now.getTime() - 60_000);
const two = (n) => String(n).padStart(2, "0");
const cameraDate = `${taken.getUTCFullYear()}:${two(taken.getUTCMonth() + 1)}:${two(taken.getUTCDate())} ` +
  `${two(taken.getUTCHours())}:${two(taken.getUTCMinutes())}:${two(taken.getUTCSeconds())}`;
for (let i = 0; i < PHOTOS; i++) {
  const photo = path.join(folder, `IMG_${i}.jpg`);
  execFileSync("convert", ["-size", "16x16", `xc:rgb(${40 * i},90,200)`, photo]);
  execFileSync("/usr/bin/exiftool", ["-q", "-overwrite_original", `-DateTimeOriginal=${cameraDate}`, photo]);
}

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const browser = await chromium.launch();
const shot = async (page, name) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};
try {
  const { page, problems } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  await page.evaluate((where) => window.__velk.invoke("add_data_source", { path: where }), folder);

  // The scan and the readings run in the background: wait until every file is read.
  const dashboard = () => page.evaluate(() => window.__velk.invoke("get_file_dashboard", { deviceId: null }));
  await until(dashboard, (d) => d.health.total >= PHOTOS + DOCUMENTS.length && d.health.pending === 0, "the folder is read");
  const feed = await until(async () => {
    const start = new Date(); start.setUTCHours(0, 0, 0, 0);
    return page.evaluate((w) => window.__velk.invoke("home_today", w), { fromMs: start.getTime(), toMs: Date.now() + 60_000 });
  }, (rows) => rows.some((r) => r.kind === "photos"), "the photos have their capture time");
  assert.equal(feed.find((r) => r.kind === "photos").count, PHOTOS);

  // Home again, so it loads what is there now.
  await page.locator("[data-entry=settings]").click();
  await page.locator("[data-entry=home]").click();
  const view = page.locator("[data-view-id=home][data-active=true]");
  await view.locator("[data-home-greeting]").filter({ hasText: /^Good (morning|afternoon|evening)|^Still up/ }).waitFor({ timeout: 20000 });
  await view.getByText("Today", { exact: true }).waitFor();
  for (const name of DOCUMENTS) await view.getByText(`Arrived: ${name}`).waitFor({ timeout: 20000 });
  await view.getByText(`Took ${PHOTOS} photos`).waitFor();
  assert.equal(await view.locator("[data-door=photos] [data-door-count]").innerText(), String(PHOTOS));
  assert.equal(await view.locator("[data-door=documents] [data-door-count]").innerText(), String(DOCUMENTS.length));
  const total = (await dashboard()).health.total;
  await view.getByRole("button", { name: `${total} of ${total} files read` }).waitFor({ timeout: 20000 });
  await shot(page, "home-en");

  await view.getByRole("button", { name: "Earlier" }).click();
  await view.getByText("Yesterday", { exact: true }).waitFor();
  await view.getByText("Nothing that day.").waitFor();

  await view.getByRole("button", { name: `${total} of ${total} files read` }).click();
  const library = page.locator("[data-view-id=dashboard][data-active=true]");
  await library.waitFor();
  await library.getByText("Busiest folders").waitFor({ timeout: 20000 });
  await shot(page, "library");
  assert.deepEqual(problems, []);

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 900 } });
  const zh = await chinese.newPage();
  await zh.goto(address);
  const zhView = zh.locator("[data-view-id=home][data-active=true]");
  await zhView.getByText(`拍了 ${PHOTOS} 张照片`).waitFor({ timeout: 30000 });
  await zhView.getByText(`收到 ${DOCUMENTS[0]}`).waitFor();
  await zhView.getByRole("button", { name: `已读 ${total} / ${total} 个文件` }).waitFor();
  await shot(zh, "home-zh");
  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`home shown: ${feed.length} rows today; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
