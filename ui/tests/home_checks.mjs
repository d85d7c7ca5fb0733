// Browser checks of the home view, run by interface_browser.mjs with its page
// helpers and a paused clock (2026-03-02 09:00 UTC, the zone pinned to UTC):
// the greeting, the resume cards with the kept board's next thing to do,
// the since line and an opened kind, today's feed with an
// arrived document, the hour's photos and the thoughts with the story of the
// kept board that holds them, "Earlier" loading yesterday, the
// doors kept across a reload, and the status line into the library view;
// while the engine reads, the finds card with the oldest photo and its
// doors, this day in earlier years, and the forgotten photos opening their
// place in the photos view.
import assert from "node:assert/strict";
import path from "node:path";

const T0 = new Date("2026-03-02T09:00:00Z").getTime();
const DAY = 86_400_000;
const MIDNIGHT = T0 - 9 * 3_600_000;

const row = (extra) => ({ at_ms: T0 - 3_600_000, kind: "read", title: "", line: "", open: "", count: 1, what: null, ...extra });
const DASHBOARD = {
  totals: { total_files: 9, total_size_bytes: 0, indexed_today: 0, device_count: 1 },
  formats: [{ key: "photos", label: "Photos", count: 3, size_bytes: 0 }, { key: "documents", label: "Documents", count: 1200, size_bytes: 0 }],
  file_types: [], kinds: [{ key: "receipt", label: "receipt", count: 2, size_bytes: 0 }], user_tags: [], origins: [], cameras: [],
  health: { total: 9, indexed: 4, pending: 0, failed: 0, unsupported: 0, with_content: 0, classified: 0, unclassified: 9, top_errors: [] },
  duplicates: [], top_directories: [], recent_files: [], devices: [],
};

export function homeChecks({ openPage, calls, until, shotDir }) {
  const table = (extra = {}) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1", display_name: "  Ann " } },
    web_tabs: { ok: { tabs: [], active: null } },
    get_file_dashboard: { ok: DASHBOARD },
    places_count: { ok: 5 },
    home_since: { ok: { since_s: (T0 - 2 * 3_600_000) / 1000, arrived: [{ what: "emails", count: 2 }, { what: "photos", count: 1 }] } },
    home_since_items: { ok: [{ path: "/home/ann/Mail/1.eml", name: "Lunch — Bo", at_s: (T0 - 3_600_000) / 1000 }] },
    home_resume: { ok: [{ kind: "video", at_ms: T0 - 60_000, title: "A talk", line: "Chan", open: "https://youtube.com/watch?v=a&t=3725s", position: 3725, duration: 7200 }] },
    home_today: [
      { ok: [row({ kind: "document", title: "a.pdf", line: "Documents", open: "/home/ann/Documents/a.pdf" }),
        row({ kind: "photos", at_ms: T0 - 1_800_000, count: 3, open: "/home/ann/Pictures/1.jpg", what: { label: "Receipt", label_zh: "收据" } })] },
      { ok: [row({ at_ms: MIDNIGHT - 3_600_000, title: "Yesterday's page", open: "https://a.org/" })] },
    ],
    today_thoughts: { ok: [row({ kind: "thought", at_ms: T0 - 600_000, title: "Book the ferry", open: "7" }),
      row({ kind: "thought", at_ms: T0 - 900_000, title: "Buy stamps", open: "8" })] },
    board_kept: { ok: { composing: false, behind: false, stories: [{ id: "s1", title: "Trip to Dieppe", sources: [3, 7], newest: 2,
      actions: [{ text: "Pay the harbour fee", done: true }, { text: "Print the tickets", done: false }] }] } },
    ...extra,
  });

  async function homeView() {
    const { page, context, problems } = await openPage(table(), { locale: "en-US", timezoneId: "UTC" });
    const home = page.locator("[data-view-id=home][data-active=true]");
    await home.getByRole("heading", { name: "Good morning, Ann" }).waitFor();
    await home.getByText("Today", { exact: true }).waitFor();
    await home.getByText("Arrived: a.pdf").waitFor();
    await home.getByText("Took 3 photos").waitFor();
    await home.getByText("Receipt", { exact: true }).waitFor();
    const thought = home.locator("[data-day='0'] [data-row=thought]");
    await thought.first().getByText("→ went into “Trip to Dieppe”").waitFor();
    assert.deepEqual(await thought.allInnerTexts(), ["08:50 AM\nBook the ferry\n→ went into “Trip to Dieppe”", "08:45 AM\nBuy stamps"],
      "only the thought the story holds names it");
    assert.deepEqual(await calls(page, "home_today"), [{ fromMs: MIDNIGHT, toMs: T0 + 1000 + 60_000 }]);
    assert.equal(await home.locator("[data-resume=video]").innerText().then((t) => t.includes("1:02:05 / 2:00:00 · Chan")), true);
    // The kept board's next thing to do follows the picks, and opens its story on the board.
    assert.equal(await home.locator("[data-resume=story]").innerText(), "Next to do\nTrip to Dieppe\nPrint the tickets");
    await page.evaluate(() => window.addEventListener("velk-open-story", (event) => (window.__story = event.detail)));
    await home.locator("[data-resume=story]").click();
    assert.deepEqual(await page.evaluate(() => window.__story), { id: "s1" });

    await home.getByRole("button", { name: "2 emails" }).click();
    await home.getByText("Lunch — Bo").waitFor();
    assert.deepEqual(await calls(page, "home_since_items"), [{ what: "emails" }]);
    await home.getByRole("button", { name: "2 emails" }).click();
    await until(() => home.getByText("Lunch — Bo").count(), (n) => n === 0, "choosing the open kind closes it");

    await home.locator("[data-door=photos] [data-door-count]").filter({ hasText: "3" }).waitFor();
    assert.equal(await home.locator("[data-door=documents] [data-door-count]").innerText(), "1,200");
    assert.equal(await home.locator("[data-door=places] [data-door-count]").innerText(), "5");
    await home.getByRole("button", { name: "4 of 9 files read" }).waitFor();
    await page.screenshot({ path: path.join(shotDir, "home-en.png") });

    await home.getByRole("button", { name: "Earlier" }).click();
    await home.getByText("Yesterday", { exact: true }).waitFor();
    await home.getByText("Read Yesterday's page").waitFor();
    assert.deepEqual((await calls(page, "home_today"))[1], { fromMs: MIDNIGHT - DAY, toMs: MIDNIGHT });

    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("home.doors")));
    assert.deepEqual(kept.map((door) => door.id), ["photos", "places", "documents", "receipts", "ids", "vault"]);
    assert.deepEqual(kept[0], { id: "photos", count: 3 });
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function homeViewInChinese() {
    const { page, context, problems } = await openPage(table({ velk_chat_account: { ok: { signed_in: true, id: "u1" } } }), { timezoneId: "UTC" });
    const home = page.locator("[data-view-id=home][data-active=true]");
    await home.getByRole("heading", { name: "早安" }).waitFor();
    await home.getByText("收到 a.pdf").waitFor();
    await home.getByText("拍了 3 张照片").waitFor();
    await home.getByText("收据", { exact: true }).waitFor();
    await home.locator("[data-row=thought]").getByText("→ 落进了「Trip to Dieppe」").waitFor();
    await home.locator("[data-resume=story]").getByText("接着做").waitFor();
    await home.getByRole("button", { name: "已读 4 / 9 个文件" }).waitFor();
    await page.screenshot({ path: path.join(shotDir, "home-zh.png") });
    await home.getByRole("button", { name: "已读 4 / 9 个文件" }).click();
    await page.locator("[data-view-id=dashboard][data-active=true]").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  const photo = (name, taken, where = "/home/ann/Old") => ({
    id: name, path: `${where}/${name}`, name, taken_ms: taken, camera_date: true, camera: "", place_name: "", away: false,
    place: { storage: "this_mac", storage_name: "", key: where, name: "Old", trail: ["Old"], location: where,
      location_name: "Old", shown: "~/Old" },
  });
  const OLDEST = photo("first.jpg", Date.UTC(2009, 2, 14, 12));

  async function homeFindsWhileReading() {
    const reading = { ...DASHBOARD, health: { ...DASHBOARD.health, pending: 5 } };
    const { page, context, problems } = await openPage(table({
      get_file_dashboard: { ok: reading },
      home_finds: { ok: { oldest: OLDEST, photos: 12, first_year: 2009, last_year: 2024, ids: 2, id_names: ["Passport", "ID card"], receipts: 3 } },
      photos_on_this_day: { ok: [{ year: 2024, photos: [photo("a.jpg", Date.UTC(2024, 2, 2, 8))] },
        { year: 2016, photos: [photo("b.jpg", Date.UTC(2016, 2, 1, 8)), photo("c.jpg", Date.UTC(2016, 2, 3, 8))] }] },
      photos_forgotten: { ok: [{ count: 40, shown: "~/Old", location: "/home/ann/Old" }] },
      photo_gallery: { ok: [OLDEST, photo("new.jpg", Date.UTC(2024, 0, 5), "/home/ann/Pictures")] },
      photos_library_access: { ok: "unavailable" },
      get_group_files: { ok: [{ id: 1, path: "/home/ann/till.pdf", name: "till.pdf", shown: "~/till.pdf", indexed_at: 0 }] },
      list_kinds: { ok: [] },
    }), { locale: "en-US", timezoneId: "UTC" });
    const home = page.locator("[data-view-id=home][data-active=true]");
    const finds = home.locator("[data-home-finds]");
    await finds.getByRole("heading", { name: "Found on this computer so far" }).waitFor();
    await finds.getByText("Your oldest photo").waitFor();
    await finds.getByText("March 2009").waitFor();
    await finds.getByText("12 photos, 2009–2024").waitFor();
    await finds.getByRole("button", { name: "Found 2 identity papers Passport, ID card" }).waitFor();
    const days = home.locator("[data-home-on-this-day]");
    await days.getByText("2024 · 2 years ago").waitFor();
    await days.getByText("2016 · 10 years ago").waitFor();
    assert.equal(await days.getByRole("button").count(), 3);
    await page.screenshot({ path: path.join(shotDir, "home-finds.png") });

    await finds.getByRole("button", { name: "first.jpg" }).click();
    const viewer = page.getByRole("dialog", { name: "first.jpg" });
    assert.match(await viewer.innerText(), /^first\.jpg · March 14, 2009/);
    await viewer.click();

    await finds.getByRole("button", { name: "3 receipts" }).click();
    const files = page.locator("[data-view-id=files][data-active=true]");
    await files.getByRole("tab", { name: "Receipts", selected: true }).waitFor();
    await files.getByText("1 receipt Velk found").waitFor();
    assert.deepEqual((await calls(page, "get_group_files")).at(-1), { axis: "tag", key: "receipt", limit: 500 });

    await page.locator("[data-entry=home]").click();
    await home.getByRole("button", { name: "Found 40 photos in ~/Old you may have forgotten" }).click();
    const photos = page.locator("[data-view-id=photos][data-active=true]");
    await photos.locator("[data-location-open='/home/ann/Old']").getByRole("button", { name: "first.jpg" }).waitFor();
    assert.equal(await photos.getByRole("button", { name: "new.jpg" }).count(), 0, "only the forgotten place is open");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [homeView, homeViewInChinese, homeFindsWhileReading];
}
