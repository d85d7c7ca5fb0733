// Browser checks of the home view, run by interface_browser.mjs with its page
// helpers and a paused clock (2026-03-02 09:00 UTC, the zone pinned to UTC):
// the greeting, the since line and an opened kind, today's feed with an
// arrived document and the hour's photos, "Earlier" loading yesterday, the
// doors kept across a reload, and the status line into the library view.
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
    today_thoughts: { ok: [] },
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
    assert.deepEqual(await calls(page, "home_today"), [{ fromMs: MIDNIGHT, toMs: T0 + 1000 + 60_000 }]);
    assert.equal(await home.locator("[data-resume=video]").innerText().then((t) => t.includes("1:02:05 / 2:00:00 · Chan")), true);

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
    await home.getByRole("button", { name: "已读 4 / 9 个文件" }).waitFor();
    await page.screenshot({ path: path.join(shotDir, "home-zh.png") });
    await home.getByRole("button", { name: "已读 4 / 9 个文件" }).click();
    await page.locator("[data-view-id=dashboard][data-active=true]").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [homeView, homeViewInChinese];
}
