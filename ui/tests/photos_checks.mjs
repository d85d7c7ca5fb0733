// Browser checks of the photos view, run by interface_browser.mjs with its
// page helpers (zone pinned to UTC): a location on a disk that is not
// connected, opened by a "photos:at" request while the view was hidden; the
// library card that allows access and loads the gallery again; and the
// organiser from an empty plan, a chosen folder and copying with progress to
// what was done.
import assert from "node:assert/strict";
import path from "node:path";

const photo = (name, taken, place, away = false) => ({
  id: name, path: `${place.key}/${name}`, name, taken_ms: taken, camera_date: true, camera: "", place_name: "", away, place,
});
const HOME = { storage: "this_mac", storage_name: "", key: "/home/ann/Pictures", name: "Pictures", trail: ["Pictures"],
  location: "/home/ann/Pictures", location_name: "Pictures", shown: "~/Pictures" };
const DISK = { storage: "external_disk", storage_name: "Backup", key: "/media/ann/Backup/Old/2019", name: "2019",
  trail: ["Old", "2019"], location: "/media/ann/Backup/Old", location_name: "Old", shown: "/media/ann/Backup/Old/2019" };
const GALLERY = [
  photo("a.jpg", Date.UTC(2023, 4, 1), HOME),
  photo("b.jpg", Date.UTC(2019, 6, 4), DISK, true),
  photo("c.jpg", Date.UTC(2019, 6, 5), DISK, true),
];
const PLAN = (library, copies) => ({ library, copies, duplicates: 2, undated: 1, by_year: copies ? [["2019", 2], ["2023", 1]] : [] });

export function photosChecks({ openPage, calls, dispatch, request, until, shotDir }) {
  const table = (extra = {}) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
    photo_gallery: { ok: GALLERY },
    photos_library_access: { ok: "unavailable" },
    ...extra,
  });

  async function photosAwayLocation() {
    const { page, context, problems } = await openPage(table(), { locale: "en-US", timezoneId: "UTC" });
    await page.locator("[data-view-id=home][data-active=true]").waitFor();
    await request(page, "photos:at", DISK.location);
    await page.locator("[data-entry=photos]").click();
    const view = page.locator("[data-view-id=photos][data-active=true]");
    const opened = view.locator(`[data-location-open='${DISK.location}']`);
    await opened.getByText("2 photos · 2019").first().waitFor();
    await opened.getByText("/media/ann/Backup/Old", { exact: true }).waitFor();
    assert.equal(await opened.locator("[data-open-folder]").count(), 0, "an away disk offers no folder to open");
    assert.equal(await opened.locator("img").count(), 0, "its photos are empty squares");
    await opened.getByRole("button", { name: "b.jpg" }).waitFor();

    await opened.getByRole("button", { name: "All photos" }).click();
    await view.getByText("Backup · external disk · not connected").waitFor();
    await view.getByText("This computer", { exact: true }).waitFor();
    assert.deepEqual(await view.locator("[data-month]").evaluateAll((list) => list.map((m) => m.dataset.month)),
      ["2023-05", "2019-07"]);
    await page.screenshot({ path: path.join(shotDir, "photos-away.png") });
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function photosLibraryCard() {
    const { page, context, problems } = await openPage(table({
      photos_library_access: { ok: "not_asked" },
      photos_library_allow: { ok: "allowed" },
      photo_gallery: [{ ok: [] }, { ok: GALLERY }],
    }), { locale: "en-US", timezoneId: "UTC" });
    await page.locator("[data-entry=photos]").click();
    const view = page.locator("[data-view-id=photos][data-active=true]");
    await view.getByText("No photos found yet. Velk reads this computer in the background.").waitFor();
    await view.getByRole("button", { name: /^Show your Photos library/ }).click();
    await view.getByText("3 photos on this computer").waitFor();
    assert.equal(await view.locator("[data-access]").count(), 0, "allowed shows no card");
    assert.equal((await calls(page, "photo_gallery")).length, 2, "allowing loads the gallery again at once");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function photosOrganizer() {
    const chosen = "/home/ann/All photos";
    const { page, context, problems } = await openPage(table({
      photos_library_default: { ok: "/home/ann/Pictures/Velk" },
      photos_organize_plan: [{ ok: PLAN("/home/ann/Pictures/Velk", 0) }, { ok: PLAN(chosen, 3) }],
      photos_organize: { hold: true },
    }), { locale: "en-US", timezoneId: "UTC", served: true });
    await page.locator("[data-entry=photos]").click();
    const view = page.locator("[data-view-id=photos][data-active=true]");
    await view.getByRole("button", { name: "Bring them into one place…" }).click();
    const panel = view.locator("[data-organizer]");
    await panel.getByText("0 photos to copy; 2 duplicates left out; 1 with no date.").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Nothing to copy" }).isDisabled(), true);

    // Served: the page asks for the folder itself.
    await panel.getByRole("button", { name: "Choose a folder…" }).click();
    const prompt = page.getByRole("dialog");
    await prompt.getByRole("textbox").fill(chosen);
    await prompt.getByRole("button", { name: "OK" }).click();
    await panel.getByText("3 photos to copy; 2 duplicates left out; 1 with no date.").waitFor();
    assert.deepEqual(await calls(page, "photos_organize_plan"), [{ library: "/home/ann/Pictures/Velk" }, { library: chosen }]);
    await panel.getByText("2019 · 2").waitFor();

    await panel.getByRole("button", { name: "Copy them" }).click();
    await panel.getByRole("status").filter({ hasText: "Copying 0 of 3…" }).waitFor();
    assert.equal(await panel.getByRole("button", { name: "Close" }).count(), 0, "no closing while copying");
    await dispatch(page, "photos-organizing", { done: 2, total: 3 });
    await panel.getByRole("status").filter({ hasText: "Copying 2 of 3…" }).waitFor();
    await page.evaluate(() => window.__release("photos_organize", { ok: { copied: 2, failed: [{ path: "/x", why: "gone" }] } }));
    await panel.getByText("2 photos copied. 1 could not be copied.").waitFor();
    await panel.getByRole("button", { name: "Show in the file manager" }).click();
    await until(() => calls(page, "show_photo_folder"), (list) => list.length === 1, "the library folder is shown");
    assert.deepEqual(await calls(page, "show_photo_folder"), [{ folder: chosen }]);
    await page.screenshot({ path: path.join(shotDir, "photos-organizer.png") });
    await panel.getByRole("button", { name: "Close" }).click();
    await view.getByRole("button", { name: "Bring them into one place…" }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [photosAwayLocation, photosLibraryCard, photosOrganizer];
}
