// The photo, place, files and drive views of the real application, in
// headless Chromium, served and signed in, on a private home of papers and
// photos made by ImageMagick and dated by exiftool (two taken on this day in
// earlier years, two in Lyon, one of them a HEIC): after the scan the photos view
// shows the gallery by folder and month with its thumbnails, a photo opens
// full size, the places view lists Lyon, the drive view this computer and a
// refused address, the files view the papers and a receipt the person kept,
// and home shows this day in earlier years and the oldest photo's record.
// Zone: UTC throughout.
//   node tests/photos_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { clearOfMidnight, ended, privateHome, signedInPage, startAccountStandin, startServedTerminal, until } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && standinProgram, "usage: photos_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");

const children = [];
const home = privateHome("velk-photos-browser-", children);
const pictures = path.join(home, "Pictures");
const trip = path.join(pictures, "Lyon trip");
const papers = path.join(home, "Papers");
for (const folder of [trip, papers]) mkdirSync(folder, { recursive: true });
writeFileSync(path.join(papers, "plan.txt"), "The plan for the garden this spring.\n");
writeFileSync(path.join(papers, "till.txt"), "Corner shop receipt. Total 12.50 paid by card.\n");

// Pictures taken on this day in earlier years: the day must not turn mid-test.
await clearOfMidnight(150);
const now = new Date();
const two = (n) => String(n).padStart(2, "0");
const today = `${two(now.getUTCMonth() + 1)}:${two(now.getUTCDate())}`;
const thisYear = now.getUTCFullYear();
// [file, camera date, size, more exiftool arguments]
const LYON = ["-GPSLatitude=45.7676", "-GPSLatitudeRef=N", "-GPSLongitude=4.8344", "-GPSLongitudeRef=E"];
const PHOTOS = [
  [path.join(pictures, "birthday.jpg"), `${thisYear - 4}:${today} 10:00:00`, "800x600", []],
  [path.join(pictures, "oldest.jpg"), `${thisYear - 7}:${today} 09:30:00`, "640x480", []],
  [path.join(pictures, "spring.jpg"), `${thisYear - 1}:04:12 16:00:00`, "600x800", []],
  [path.join(trip, "bridge.jpg"), `${thisYear - 2}:08:03 11:00:00`, "800x600", LYON],
  [path.join(trip, "market.heic"), `${thisYear - 2}:08:04 12:00:00`, "640x480", LYON],
];
const monthOf = (date) => date.slice(0, 7).replace(":", "-");
PHOTOS.forEach(([file, date, size, more], i) => {
  execFileSync("convert", ["-size", size, `gradient:rgb(${50 * i},80,200)-rgb(240,${40 * i},60)`, file]);
  execFileSync("/usr/bin/exiftool", ["-q", "-overwrite_original", "-Make=Canon", "-Model=EOS", `-DateTimeOriginal=${date}`, ...more, file]);
});
const FILES = PHOTOS.length + 2;

const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children, { TZ: "UTC" });

const browser = await chromium.launch();
const shot = async (page, name) => {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};
// Every picture in `where` drawn from what the route served.
const picturesShown = (where) => where.locator("img").evaluateAll((images) =>
  images.map((image) => ({ alt: image.alt, ok: image.complete && image.naturalWidth > 0, width: image.naturalWidth })));
try {
  const { page, problems, invoke: call } = await signedInPage(browser, address, standin.codeFromLog, { timezoneId: "UTC" });
  for (const where of [pictures, papers]) await page.evaluate((p) => window.__velk.invoke("add_data_source", { path: p }), where);

  await until(() => call("get_file_dashboard", { deviceId: null }),
    (d) => d.health.total >= FILES && d.health.pending === 0, "both folders are read");
  const gallery = await until(() => call("photo_gallery"),
    (list) => list.length === PHOTOS.length && list.every((p) => p.camera === "Canon EOS") &&
      list.filter((p) => p.place_name).length === 2, "every photo has its camera date and the trip its place");
  assert.deepEqual(gallery.map((p) => p.name), ["spring.jpg", "market.heic", "bridge.jpg", "birthday.jpg", "oldest.jpg"],
    "newest first");
  const finds = await call("home_finds");
  assert.equal(finds.oldest.name, "oldest.jpg");
  assert.equal(finds.first_year, thisYear - 7);

  // Photos: where they were found, then by month.
  await page.locator("[data-entry=photos]").click();
  const photos = page.locator("[data-view-id=photos][data-active=true]");
  await photos.getByText(`${PHOTOS.length} photos on this computer`).waitFor({ timeout: 20000 });
  await photos.getByRole("heading", { name: "Where they were found" }).waitFor();
  const card = photos.locator(`[data-location="${pictures}"]`);
  await card.getByText(`${PHOTOS.length} photos · ${thisYear - 7}–${thisYear - 1} · 2 places`).waitFor();
  await card.getByText("~/Pictures", { exact: true }).waitFor();
  for (const [file, date] of PHOTOS) {
    await photos.locator(`[data-month="${monthOf(date)}"]`).getByRole("button", { name: path.basename(file) }).waitFor();
  }
  const tiles = photos.locator("[data-month] img[data-thumb='320']");
  await until(() => picturesShown(photos.locator("[data-month]")), (list) => list.length === PHOTOS.length && list.every((i) => i.ok),
    "every grid tile is drawn, the HEIC included");
  assert.ok((await picturesShown(photos.locator("[data-month]"))).every((i) => i.width <= 320));
  assert.equal(await tiles.count(), PHOTOS.length);
  await shot(page, "photos-gallery");

  // A photo full size: the 800-pixel original is not enlarged.
  await photos.locator("[data-month]").getByRole("button", { name: "birthday.jpg" }).click();
  const viewer = page.getByRole("dialog", { name: "birthday.jpg" });
  await viewer.waitFor();
  await until(() => picturesShown(viewer), (list) => list.length === 1 && list[0].ok, "the viewer's picture is drawn");
  assert.equal((await picturesShown(viewer))[0].width, 800);
  assert.match(await viewer.locator("[data-caption]").innerText(), /^birthday\.jpg · .+ · Canon EOS$/);
  await shot(page, "photos-viewer");
  await viewer.click();
  await viewer.waitFor({ state: "detached" });

  // One location, its folders.
  await card.click();
  const opened = photos.locator(`[data-location-open="${pictures}"]`);
  await opened.locator(`[data-folder="${trip}"]`).getByText("2 photos").waitFor();
  await opened.locator(`[data-folder="${pictures}"]`).getByText(`3 photos · ${thisYear - 7}–${thisYear - 1}`).waitFor();
  assert.equal(await opened.getByRole("button", { name: "Show in the file manager" }).count(), 3);
  await shot(page, "photos-location");
  await opened.getByRole("button", { name: "All photos" }).click();

  // Home: this day in earlier years, and the doors into places and files.
  await page.locator("[data-entry=home]").click();
  const homeView = page.locator("[data-view-id=home][data-active=true]");
  const onThisDay = homeView.locator("[data-home-on-this-day]");
  await onThisDay.getByRole("heading", { name: "On this day" }).waitFor({ timeout: 20000 });
  await onThisDay.getByText(`${thisYear - 4} · 4 years ago`).waitFor();
  await onThisDay.getByText(`${thisYear - 7} · 7 years ago`).waitFor();
  await until(() => picturesShown(onThisDay), (list) => list.length === 2 && list.every((i) => i.ok), "this day's photos are drawn");
  await shot(page, "home-on-this-day");
  await onThisDay.getByRole("button", { name: "oldest.jpg" }).click();
  await page.getByRole("dialog", { name: "oldest.jpg" }).click();

  await homeView.locator("[data-door=places]").click();
  const places = page.locator("[data-view-id=places][data-active=true]");
  await places.getByText("1 place your photos were taken").waitFor({ timeout: 20000 });
  await places.locator("[data-place='Lyon, France']").getByText(`2 photos · ${thisYear - 2}`).waitFor();
  await shot(page, "places");
  await places.locator("[data-place='Lyon, France']").click();
  await places.getByText("Lyon, France · 2").waitFor();
  await places.locator(`[data-month="${thisYear - 2}-08"]`).getByRole("button", { name: "market.heic" }).click();
  const heic = page.getByRole("dialog", { name: "market.heic" });
  assert.match(await heic.locator("[data-caption]").innerText(), /· Lyon, France$/);
  await until(() => picturesShown(heic), (list) => list.length === 1 && list[0].ok && list[0].width === 640, "the HEIC full size");
  await heic.click();

  // Files: the papers, one kept as a receipt, then the receipts door.
  await page.locator("[data-entry=home]").click();
  await homeView.locator("[data-door=documents]").click();
  const files = page.locator("[data-view-id=files][data-active=true]");
  await files.getByText("2 documents on this computer").waitFor({ timeout: 20000 });
  const till = files.locator(`[data-file="${path.join(papers, "till.txt")}"]`);
  await till.hover();
  await till.getByRole("button", { name: "Kinds" }).click();
  await till.getByRole("combobox", { name: "Add to a kind…" }).fill("Receipt");
  await till.getByRole("combobox", { name: "Add to a kind…" }).press("Enter");
  await till.getByRole("button", { name: "Take out of Receipt" }).waitFor({ timeout: 20000 });
  await page.locator("[data-entry=home]").click();
  await homeView.locator("[data-door=receipts]").click();
  await files.getByRole("tab", { name: "Receipts", selected: true }).waitFor();
  await files.getByText("1 receipt Velk found").waitFor({ timeout: 20000 });
  await files.getByText("till.txt").waitFor();
  await shot(page, "files-receipts");

  // Drive: this computer with what was read on it; a typed address that is no server.
  await page.locator("[data-entry=drive]").click();
  const drive = page.locator("[data-view-id=drive][data-active=true]");
  const mine = drive.locator("[data-drive-row=mac]");
  await mine.getByText(`${FILES} files`).waitFor({ timeout: 20000 });
  await mine.getByRole("button").first().click();
  await mine.locator("[data-drive-contents]").getByText(`${PHOTOS.length} photos`, { exact: false }).waitFor();
  await mine.locator("[data-drive-contents]").getByText("Pictures").first().waitFor();
  await drive.getByRole("textbox", { name: /^Server address/ }).fill("http://example.com/");
  await drive.getByRole("button", { name: "Connect" }).last().click();
  await drive.getByText("That isn't a server's address.").waitFor({ timeout: 20000 });
  await shot(page, "drive");
  assert.deepEqual(problems, []);

  terminal.kill("SIGTERM");
  await ended(terminal);
  console.log(`photos shown: ${gallery.length} photos, oldest ${finds.oldest.name}; screenshots in ${shots}`);
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGKILL");
}
