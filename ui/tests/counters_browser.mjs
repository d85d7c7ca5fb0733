// The library's counters in the real application, in headless Chromium,
// served and signed in, with no meaning or picture model installed: the
// library is open while a folder of notes and photos (camera dates written by
// exiftool, one PNG without, and a link that leads nowhere) is added through
// its own button and read; in every state it is drawn in meanwhile, the
// warming panel and the pulse speak of the files the files card counts, and
// the pass is over once every file is read; then
// every card agrees with the dashboard, the photos view and the index strip,
// and the strip says that search works by words while meaning waits for a
// model instead of counting those files as work to go. Then the same in
// Chinese. Zone: UTC throughout.
//   node tests/counters_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, invokeOn, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: counters_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-counters-browser-", children);
const folder = path.join(home, "Shelf");
mkdirSync(folder, { recursive: true });
const NOTES = ["garden.txt", "letters.md", "recipes.txt"];
for (const name of NOTES) writeFileSync(path.join(folder, name), `What ${name} holds: plans, words and lists.\n`);
const PHOTOS = [["beach.jpg", "2021:07:14 10:00:00"], ["hill.jpg", "2022:03:02 16:30:00"], ["snow.jpg", "2023:01:20 09:15:00"], ["scan.png", null]];
PHOTOS.forEach(([name, date], i) => {
  const file = path.join(folder, name);
  execFileSync("convert", ["-size", "64x48", `gradient:rgb(${60 * i},90,200)-rgb(230,${50 * i},70)`, file]);
  if (date) execFileSync("/usr/bin/exiftool", ["-q", "-overwrite_original", "-Make=Canon", "-Model=EOS", `-DateTimeOriginal=${date}`, file]);
});
// The walk finds it, the catalogue gives it no row.
symlinkSync(path.join(home, "gone.txt"), path.join(folder, "lost.txt"));
const FILES = NOTES.length + PHOTOS.length;

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const browser = await chromium.launch();
const shot = async (page, name) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
};
const goTo = (page, view) => page.evaluate((go) => window.__velk.dispatch("velk-layer", { go }), view);
const libraryOf = (page) => page.locator("[data-view-id=dashboard][data-active=true]");
const card = (library, name) => library.locator(`[data-card=${name}]`);
const cardText = async (library, name) => ({
  value: await card(library, name).locator("[data-card-value]").innerText(),
  line: await card(library, name).locator("[data-card-line]").innerText(),
});

// The cards as the dashboard, the index status and the photos view have them;
// the library is refreshed by nothing but itself.
async function checkCounters(page, call, language) {
  const library = libraryOf(page);
  const board = await call("get_file_dashboard", { deviceId: null });
  const status = await call("get_index_status");
  const photos = board.formats.find((row) => row.key === "photos");
  const { total, classified, failed } = board.health;
  assert.equal(board.totals.total_files, FILES);
  assert.equal(photos?.count, PHOTOS.length);
  assert.equal(status.files, FILES);

  await card(library, "files").locator("[data-card-value]").filter({ hasText: new RegExp(`^${FILES}$`) })
    .waitFor({ timeout: 45000 });
  const cards = {};
  for (const name of ["files", "photos", "managed", "recognised", "unread"]) cards[name] = await cardText(library, name);
  const expected = {
    files: { value: String(FILES), line: "Ready to search" },
    photos: {
      value: String(PHOTOS.length),
      line: `${Math.round((PHOTOS.length / FILES) * 100)}% of your files · ${longSize(photos.size_bytes)}`,
    },
    managed: {
      value: longSize(board.totals.total_size_bytes),
      line: `Total size of the ${FILES} files Velk indexed`,
    },
    recognised: { value: `${Math.round((classified / total) * 100)}%`, line: `${classified} of ${total} have a category` },
    unread: { value: String(failed), line: failed === 0 ? "Every file was read" : "Reasons are listed further down" },
  };
  // The numbers in every language; the English words only in English.
  const shown = (all, english) => Object.fromEntries(Object.entries(all).map(([name, { value, line }]) =>
    [name, english ? { value, line } : { value }]));
  assert.deepEqual(shown(cards, language === "English"), shown(expected, language === "English"),
    `${language}: the cards hold what the dashboard holds`);
  assert.notEqual(cards.managed.value, "0 B");

  // The strip: the same files, nothing "to go" for the absent models, and why.
  const strip = library.locator("[data-index-strip]");
  await strip.locator("[data-meaning-waits]").waitFor({ timeout: 30000 });
  const numbers = (await strip.innerText()).match(/\d+/g).map(Number);
  assert.ok(numbers.includes(status.content_with_text) && numbers.includes(FILES), `${language}: the strip counts the same files`);
  // A stage may still be ending the pass that read the last file: the strip says so until it ends.
  await strip.locator("[data-strip-progress]").waitFor({ state: "detached", timeout: 60000 })
    .catch(() => assert.fail(`${language}: the strip still says indexing with nothing left to do`));
  return { strip, sentence: await strip.locator("[data-meaning-waits]").innerText() };
}

// Every state the library is drawn in from now on: the files card's number,
// whether the warming panel shows, and the pulse's words.
function recordLibrary() {
  const view = document.querySelector("[data-view-id=dashboard][data-active=true]");
  const states = (window.__libraryStates = []);
  const take = () => {
    const value = view.querySelector("[data-card=files] [data-card-value]")?.textContent ?? "";
    states.push({
      files: /^\d+$/.test(value) ? Number(value) : null,
      warming: view.querySelector("[data-warming]") !== null,
      pulse: view.querySelector("[data-pulse]")?.innerText ?? "",
    });
  };
  take();
  new MutationObserver(take).observe(view, { subtree: true, childList: true, characterData: true });
}

// No state drawn speaks of other files than the files card counts.
function assertStatesAgree(states) {
  const counted = states.filter((state) => state.files !== null);
  assert.ok(counted.some((state) => state.files === FILES), "the files card reached every file");
  for (const { files, warming, pulse } of counted) {
    const what = `with ${files} files on the card, the pulse saying ${JSON.stringify(pulse)}`;
    assert.ok(!(warming && files > 0), `${what}: the warming panel says no file is indexed yet`);
    for (const pattern of [/(\d+) files ready to search/, /across (\d+) indexed files/]) {
      const named = pulse.match(pattern);
      if (named) assert.equal(Number(named[1]), files, `${what}: the pulse names other files`);
    }
  }
}

// The card's size words, by the page's own rule.
function longSize(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return bytes > 0 ? `${Number(value.toFixed(2))} ${units[unit]}` : "0 B";
}

try {
  const { page, problems, invoke: call } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  await goTo(page, "dashboard");
  const library = libraryOf(page);
  await library.getByRole("button", { name: "Add your first folder" }).waitFor();
  await page.evaluate(recordLibrary);
  await library.getByRole("button", { name: "Add your first folder" }).click();
  const prompt = page.getByRole("dialog", { name: "Select Directory to Index" });
  await prompt.getByLabel("Folder path on this computer").fill(folder);
  await prompt.getByLabel("Folder path on this computer").press("Enter");
  await library.locator(`[data-folder="${folder}"]`).waitFor({ timeout: 30000 });

  // Read through: no stage has work that will happen, and every photo has its date.
  await until(() => call("get_index_status"), (s) => s.files === FILES && s.queue_extract + s.queue_ocr + s.queue_enrich +
    s.queue_embed_text + s.queue_embed_image === 0, "every file is read and nothing that will happen is left");
  await until(() => call("photo_gallery"), (list) => list.length === PHOTOS.length &&
    list.filter((p) => p.camera === "Canon EOS").length === PHOTOS.length - 1, "the photos carry their camera dates");
  const status = await call("get_index_status");
  assert.ok(status.waiting_for_model > 0, "without models the vectors wait apart");

  const english = await checkCounters(page, call, "English");
  // The pass ends and stays ended though the scanner's figures keep coming.
  await library.locator("[data-pulse=idle]").waitFor({ timeout: 30000 })
    .catch(() => assert.fail("the pulse still says scanning with every file read"));
  assertStatesAgree(await page.evaluate(() => window.__libraryStates));
  assert.equal(english.sentence, "· Search works by words; search by meaning waits for a model.");
  await shot(page, "counters-library");

  await page.locator("[data-entry=photos]").click();
  const photos = page.locator("[data-view-id=photos][data-active=true]");
  await photos.getByText(`${PHOTOS.length} photos on this computer`).waitFor({ timeout: 20000 });
  await shot(page, "counters-photos");
  assert.deepEqual(problems, []);

  const chinese = await browser.newContext({ locale: "zh-CN", timezoneId: "UTC", viewport: { width: 1280, height: 900 } });
  const zh = await chinese.newPage();
  await zh.goto(address);
  await zh.getByRole("tablist").waitFor({ timeout: 30000 });
  await goTo(zh, "dashboard");
  const inChinese = await checkCounters(zh, invokeOn(zh), "Chinese");
  assert.equal(inChinese.sentence, "· 搜索已可按字词进行；按含义搜索要等模型就位。");
  await shot(zh, "counters-library-zh");
  await zh.locator("[data-entry=photos]").click();
  await zh.locator("[data-view-id=photos][data-active=true]").getByText(`这台电脑上有 ${PHOTOS.length} 张照片`)
    .waitFor({ timeout: 20000 });

  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`counters agree: ${FILES} files, ${PHOTOS.length} photos; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
