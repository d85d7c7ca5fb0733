// Browser checks of the page copy view and of the views behind every view id,
// run by interface_browser.mjs with its page helpers and a paused clock
// (2026-03-02 09:00 UTC): a read row of the day feed opens its copy, whose
// header and body are shown, markup as text; a copy without words, one no
// longer kept and one that cannot be read; an answer for an address left
// behind is dropped. Then every view the frame, the box's "Go" rows and the
// window requests can switch to is drawn by a view of its own.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const T0 = new Date("2026-03-02T09:00:00Z").getTime();
const READ = "https://news.example.org/rivers";
const COPY = {
  url: READ, title: "Rivers in spring", domain: "news.example.org", at: T0 / 1000 - 3600, kept: true,
  text: "The river rose.\n\nIt crossed <img src=x onerror=\"document.title='run'\"> the old road.",
};
const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export function pageCopyChecks({ openPage, calls, dispatch, request, until, shotDir }) {
  const table = (extra = {}) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
    home_today: { ok: [{ at_ms: T0 - 3_600_000, kind: "read", title: "Rivers in spring", line: "news.example.org", open: READ,
      count: 1, what: null }] },
    today_thoughts: { ok: [] },
    ...extra,
  });

  async function pageCopyFromTheDayFeed() {
    const { page, context, problems } = await openPage(table({
      web_copy: [{ ok: COPY }, { ok: { ...COPY, url: "https://bare.example.org/", title: "", domain: "", kept: false, text: " \n" } },
        { ok: null }, { err: "database disk image is malformed" }],
    }), { locale: "en-US", timezoneId: "UTC" });
    const home = page.locator("[data-view-id=home][data-active=true]");
    await home.getByRole("button", { name: /Read Rivers in spring/ }).click();
    const view = page.locator("[data-view-id='page-copy'][data-active=true]");
    const body = view.locator("[data-copy-body]");
    await body.waitFor();
    assert.deepEqual(await calls(page, "web_copy"), [{ url: READ }]);
    assert.equal(await view.locator("p").first().innerText(), "Web › Rivers in spring");
    assert.equal(await view.locator("[data-copy-title]").innerText(), "Rivers in spring");
    assert.equal(await view.locator("[data-copy-domain]").innerText(), "news.example.org");
    assert.equal(await view.locator("[data-copy-read]").innerText(), "Read Mar 2, 08:00 AM");
    assert.equal(await view.locator("[data-copy-kept]").innerText(), "Kept");
    assert.equal(await body.innerText(), COPY.text, "the words with their line breaks, markup as text");
    assert.equal(await body.locator("img").count(), 0);
    await page.screenshot({ path: path.join(shotDir, "page-copy-en.png") });

    await view.getByRole("button", { name: "Open the page" }).click();
    await page.locator("[data-view-id=web][data-active=true]").waitFor();

    // Each of the other answers, for an address of its own.
    for (const [url, title, empty] of [
      ["https://bare.example.org/", "https://bare.example.org/", "Only its address was kept here. Open the page to read it."],
      ["https://gone.example.org/", "https://gone.example.org/", "This page is no longer kept on this computer."],
      ["https://broken.example.org/", "https://broken.example.org/",
        "Couldn't read this page's copy (database disk image is malformed). Open the page to read it."],
    ]) {
      await request(page, "velk-open-copy", { url });
      await view.locator(`[data-page-copy='${url}'] [data-copy-empty]`).waitFor();
      assert.equal(await view.locator("[data-copy-empty]").innerText(), empty);
      assert.equal(await view.locator("[data-copy-title]").innerText(), title);
      assert.equal(await view.locator("[data-copy-body]").count(), 0);
      await view.getByRole("button", { name: "Open the page" }).waitFor();
    }
    assert.equal(await view.locator("[data-copy-kept]").count(), 0);
    await page.screenshot({ path: path.join(shotDir, "page-copy-failed-en.png") });
    assert.equal(await page.title(), "Velk", "nothing of the copy ran");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function lateCopyIsDropped() {
    const { page, context, problems } = await openPage(table({ web_copy: [{ hold: true }, { ok: { ...COPY, url: "https://b.example.org/", title: "Bee" } }, { ok: null }] }),
      { timezoneId: "UTC" });
    await page.getByRole("tablist").waitFor();
    await request(page, "velk-open-copy", { url: "https://a.example.org/" });
    const view = page.locator("[data-view-id='page-copy'][data-active=true]");
    await view.waitFor();
    assert.equal(await view.locator("[data-page-copy]").count(), 0, "nothing until the copy answers");
    assert.equal(await view.locator("p").first().innerText(), "网页 › https://a.example.org/", "the address until a title is told");
    await request(page, "velk-open-copy", { url: "https://b.example.org/" });
    await view.locator("[data-copy-title]").filter({ hasText: "Bee" }).waitFor();
    await page.evaluate(() => window.__release("web_copy", { ok: { url: "https://a.example.org/", title: "Ay", domain: "", at: 0, kept: false, text: "late" } }));
    await page.clock.runFor(100);
    assert.equal(await view.locator("[data-copy-title]").innerText(), "Bee");
    assert.equal(await view.locator("p").first().innerText(), "网页 › Bee");
    await request(page, "velk-open-copy", { url: "https://gone.example.org/" });
    await view.locator("[data-copy-empty]").waitFor();
    assert.equal(await view.locator("[data-copy-empty]").innerText(), "这台电脑上已不再保留这一页。");
    assert.deepEqual(problems, []);
    await context.close();
  }

  // The window requests the views send, found in the sources, each with its detail.
  const OPEN_REQUESTS = {
    "velk-open-page": { url: "https://a.example.org/" },
    "velk-open-copy": { url: READ },
    "velk-open-search": { id: "s1" },
    "velk-open-story": { id: "st1" },
  };
  function sentRequests() {
    const names = new Set();
    const walk = (folder) => {
      for (const entry of readdirSync(folder, { withFileTypes: true })) {
        const at = path.join(folder, entry.name);
        if (entry.isDirectory()) walk(at);
        else if (/\.tsx?$/.test(entry.name)) for (const [name] of readFileSync(at, "utf8").matchAll(/velk-open-[a-z-]+/g)) names.add(name);
      }
    };
    walk(path.join(UI, "src"));
    return [...names].sort();
  }

  // The frame's list of view ids, read from its own rules.
  async function frameViewIds() {
    const { build } = await import("esbuild");
    const built = await build({ entryPoints: [path.join(UI, "src/frame/rules.ts")], bundle: true, write: false, format: "esm", logLevel: "silent" });
    const rules = await import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString("base64")}`);
    return [...rules.VIEW_IDS];
  }

  async function everyViewIsItsOwn() {
    assert.deepEqual(sentRequests(), Object.keys(OPEN_REQUESTS).sort(), "every window request that opens something is walked");
    const ids = await frameViewIds();
    assert.ok(ids.length >= 20 && ids.includes("page-copy"), JSON.stringify(ids));
    const { page, context } = await openPage(table({
      web_copy: { ok: COPY },
      search_get: { ok: { id: "s1", question: "Kept question", story: {} } },
    }), { locale: "en-US", timezoneId: "UTC" });
    await page.getByRole("tablist").waitFor();
    const placeholder = new Set(["Coming soon...", "即将推出..."]);
    // The shown view is the one named, drawn by its own view, and not the placeholder.
    const drawnOwn = async (how) => {
      const shown = await until(() => page.evaluate(() => {
        const id = document.querySelector("[data-view]")?.dataset.view;
        const section = document.querySelector(`[data-view-id='${id}'][data-active=true]`);
        return { id, drawn: section ? section.querySelectorAll("*").length : 0, text: section?.innerText.trim() ?? "" };
      }), (view) => view.drawn > 0, `${how} draws a view`);
      assert.ok(![...placeholder].some((words) => shown.text.includes(words)), `${how} shows ${shown.id} as a placeholder`);
      return shown.id;
    };

    for (const [name, detail] of Object.entries(OPEN_REQUESTS)) {
      await request(page, name, detail);
      await drawnOwn(name);
    }
    for (const id of ids) {
      await dispatch(page, "velk-layer", { go: id });
      assert.equal(await drawnOwn(`the frame's ${id}`), id);
    }
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog");
    const targets = await box.locator("[role=option][data-kind=app]").allInnerTexts();
    assert.ok(targets.length >= 10, JSON.stringify(targets));
    await page.keyboard.press("Escape");
    for (const [index, name] of targets.entries()) {
      await page.keyboard.press("Control+K");
      await box.locator("[role=option][data-kind=app]").nth(index).click();
      await until(() => box.count(), (n) => n === 0, `Go ${name} closes the box`);
      assert.ok(ids.includes(await drawnOwn(`Go ${name}`)));
    }
    await context.close();
  }

  return [pageCopyFromTheDayFeed, lateCopyIsDropped, everyViewIsItsOwn];
}
