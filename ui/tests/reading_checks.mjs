// Browser checks of the reading memory's views, run by interface_browser.mjs
// with its page helpers and a paused clock: the page history under day
// headings with its filters, play list, keep toggle and forgetting; the web
// view's keep, like and note; and the layer's folded strip and page panel.
import assert from "node:assert/strict";
import path from "node:path";

const NOW_S = Math.floor(new Date("2026-03-02T09:00:00Z").getTime() / 1000);
const ROWS = [
  { url: "https://news.example.org/a", open: "https://news.example.org/a", title: "Rivers in spring", domain: "news.example.org",
    kind: "page", at: NOW_S - 60, read: true, kept: true, liked: true, note: "ask about the dam", highlights: 2,
    snippet: "the <b>river</b> rose <img src=x onerror=alert(1)>" },
  { url: "https://video.example.org/w1", open: "https://video.example.org/w1?t=0", title: "Boat repairs", domain: "video.example.org",
    kind: "video", at: NOW_S - 120, read: true, kept: false, liked: false, note: "", highlights: 0, channel: "Yard TV",
    position: 90.4, duration: 361 },
  { url: "https://docs.example.org/k", open: "https://docs.example.org/k", title: "", domain: "docs.example.org",
    kind: "page", at: NOW_S - 86_400, read: false, kept: true, liked: false, note: "", highlights: 0 },
  { url: "https://video.example.org/w2", open: "https://video.example.org/w2", title: "Sanding", domain: "video.example.org",
    kind: "video", at: NOW_S - 3 * 86_400, read: true, kept: false, liked: false, note: "", highlights: 0, channel: "", position: 0, duration: 0 },
];
const PAGE = { id: "A", url: "https://news.example.org/a", title: "Rivers in spring", loading: false, playing: false };
const QUOTE = { exact: "the river rose over the old road", prefix: "In March ", suffix: " and the" };

export function readingChecks({ openPage, calls, dispatch, until, shotDir }) {
  const table = (extra) => ({
    velk_chat_account: { ok: { signed_in: true, id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
    web_show: { ok: null },
    web_bounds: { ok: null },
    web_hide: { ok: null },
    web_switch: { ok: null },
    layer_show: { ok: null },
    layer_hide: { ok: null },
    ...extra,
  });
  const emitted = async (page) => (await calls(page, "plugin:event|emit")).filter((e) => e.event === "velk-layer").map((e) => e.payload);

  async function pageHistory() {
    const { page, context, problems } = await openPage(table({
      web_history: { ok: ROWS },
      web_keep_url: { err: "The store is busy." },
      web_unkeep: { ok: null },
      web_forget_page: { ok: null },
      web_new_tab: { ok: 7 },
      web_load: { ok: null },
    }), { locale: "en-US", timezoneId: "UTC" });
    await page.getByRole("tablist").waitFor();
    await dispatch(page, "velk-layer", { go: "web" });
    const view = page.locator("[data-view-id=web][data-active=true] [data-page-history]");
    await view.getByText("Rivers in spring").waitFor();
    assert.deepEqual(await view.locator("h3").allInnerTexts(), ["Today", "Yesterday", "February 27, 2026"]);
    await view.getByText("Yard TV · 1:30 / 6:01").waitFor();
    await view.getByText("https://docs.example.org/k", { exact: true }).waitFor();
    await view.getByText("2 highlighted").waitFor();
    assert.deepEqual(await view.locator("[data-snippet] b").allInnerTexts(), ["river"]);
    assert.equal(await view.locator("[data-snippet] img").count(), 0, "a snippet is text, never markup");
    await page.screenshot({ path: path.join(shotDir, "web-history.png") });

    await view.getByRole("button", { name: "Watched", exact: true }).click();
    assert.equal(await view.locator("[data-history-row]").count(), 2);
    await view.getByRole("button", { name: "Notes & highlights" }).click();
    assert.deepEqual(await view.locator("[data-history-row]").evaluateAll((rows) => rows.map((row) => row.dataset.historyRow)),
      ["https://news.example.org/a"]);
    await view.getByRole("button", { name: "All", exact: true }).click();

    // A failed keep reloads the list, which still says not kept.
    const video = view.locator("[data-history-row='https://video.example.org/w1']");
    await video.getByRole("button", { name: "Keep" }).click();
    await until(() => calls(page, "web_history"), (list) => list.length === 2, "a failed keep reloads the list");
    assert.deepEqual(await calls(page, "web_keep_url"), [{ url: "https://video.example.org/w1" }]);
    await video.getByRole("button", { name: "Keep" }).waitFor();

    const marked = view.locator("[data-history-row='https://news.example.org/a']");
    await marked.getByRole("button", { name: "Forget" }).click();
    await view.getByText("Forgotten — your notes and highlights on it stay.").waitFor();
    await marked.getByRole("button", { name: "Keep" }).waitFor();
    assert.deepEqual(await calls(page, "web_forget_page"), [{ url: "https://news.example.org/a" }]);
    await view.locator("[data-history-row='https://docs.example.org/k']").getByRole("button", { name: "Forget" }).click();
    await until(() => view.locator("[data-history-row='https://docs.example.org/k']").count(), (n) => n === 0, "an unmarked row goes");

    await view.getByRole("button", { name: "▶ Play what you watched" }).click();
    await until(() => calls(page, "web_new_tab"), (list) => list.length === 1, "the first watched plays in a new tab");
    assert.equal((await calls(page, "web_new_tab"))[0].url, "https://video.example.org/w1?t=0");
    await dispatch(page, "web-media-ended", { tab: 7 });
    await dispatch(page, "web-media-ended", { tab: 7 });
    await page.clock.runFor(100);
    assert.deepEqual(await calls(page, "web_load"), [{ id: 7, url: "https://video.example.org/w2" }], "the list stops after its last, on the tab the application numbered");
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function browsingViewOpensCopies() {
    const { page, context, problems } = await openPage(table({
      web_history: { ok: ROWS },
      web_copy: { ok: { url: ROWS[0].url, title: "Rivers in spring", domain: "news.example.org", at: NOW_S - 60, kept: true,
        text: "春天的河\n水涨过了旧路。" } },
    }), { timezoneId: "UTC" });
    await page.getByRole("tablist").waitFor();
    await dispatch(page, "velk-layer", { go: "browsing" });
    const view = page.locator("[data-view-id=browsing][data-active=true]");
    await view.getByText("今天").waitFor();
    assert.equal(await view.getByRole("button", { name: "▶ 播放看过的" }).count(), 0, "no play list outside the web view");
    await page.screenshot({ path: path.join(shotDir, "web-history-zh.png") });
    await view.getByText("Rivers in spring").click();
    const copy = page.locator("[data-view-id='page-copy'][data-active=true]");
    await copy.locator("[data-copy-body]").waitFor();
    assert.equal(await copy.locator("[data-copy-body]").innerText(), "春天的河\n水涨过了旧路。");
    assert.deepEqual(await calls(page, "web_copy"), [{ url: "https://news.example.org/a" }]);
    assert.equal(await copy.locator("p").first().innerText(), "网页 › Rivers in spring", "the breadcrumb names the page");
    assert.equal(await copy.locator("[data-copy-read]").innerText(), "读于 3月2日 08:59");
    await copy.getByText("已收藏", { exact: true }).waitFor();
    await page.screenshot({ path: path.join(shotDir, "page-copy-zh.png") });
    await copy.getByRole("button", { name: "打开网页" }).click();
    await page.locator("[data-view-id=web][data-active=true]").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function marksRow() {
    const { page, context, problems } = await openPage(table({
      web_tabs: { ok: { tabs: [PAGE], active: "A" } },
      web_marks: { ok: { kept: false, liked: false, note: "" } },
      web_keep: { ok: null },
      web_like: { ok: true },
      web_note: { ok: null },
      web_media: { ok: null },
    }));
    await page.locator("[data-tab='web:A']").click({ position: { x: 10, y: 10 } });
    const view = page.locator("[data-view-id=web][data-active=true]");
    await view.getByRole("button", { name: "☆ 存下" }).click();
    await view.getByRole("button", { name: "★ 已存下" }).waitFor();
    await view.getByRole("button", { name: "喜欢" }).click();
    await view.getByRole("button", { name: "已喜欢" }).waitFor();
    assert.deepEqual(await calls(page, "web_like"), [{ url: PAGE.url, liked: true }]);
    await view.getByRole("button", { name: "笔记" }).click();
    const editor = view.getByPlaceholder("写下对这页的想法——日后可凭这些字找到它");
    await editor.fill("  水坝的事 ");
    await page.screenshot({ path: path.join(shotDir, "web-note-editor.png") });
    await editor.press("Control+Enter");
    await view.locator("[data-saved-note]").getByText("水坝的事").waitFor();
    assert.deepEqual(await calls(page, "web_note"), [{ url: PAGE.url, body: "  水坝的事 " }]);
    await dispatch(page, "media-key", { tab: "A", play: false });
    await until(() => calls(page, "web_media"), (list) => list.length === 1, "a media key pauses its tab");
    assert.deepEqual(await calls(page, "web_media"), [{ id: "A", play: false }]);
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function layerPanel() {
    for (const [locale, shot, names] of [
      ["en-US", "layer-panel.png", { keep: "🔖 Keep this page", site: "Forget this site", gone: "Forgotten", fold: "Back to the page" }],
      ["zh-CN", "layer-panel-zh.png", { keep: "🔖 收藏此页", site: "忘记整个网站", gone: "已忘记", fold: "回到网页" }],
    ]) {
      const { page, context, problems } = await openPage(table({
        web_tabs: { ok: { tabs: [PAGE], active: "A" } },
        web_marks: { ok: { kept: false, liked: false, note: "first line\nsecond line" } },
        web_passages: { ok: [{ id: "m1", quote: QUOTE, note: "why it matters", at: 1 }] },
        web_is_read: { ok: true },
        web_keep: { ok: null },
        web_forget_read: { ok: null },
        web_show_passage: { ok: null },
      }), { layer: true, locale });
      const panel = page.locator("[data-page-panel]");
      await panel.getByText(QUOTE.exact).waitFor();
      assert.equal(await panel.locator("p.whitespace-pre-wrap").innerText(), "first line\nsecond line");
      await page.screenshot({ path: path.join(shotDir, shot), animations: "disabled" });
      await panel.getByRole("button", { name: names.keep }).click();
      await until(() => panel.getByRole("button", { name: names.keep }).count(), (n) => n === 0, "kept");
      await panel.getByRole("button", { name: names.site }).click();
      await panel.getByText(names.gone, { exact: true }).waitFor();
      assert.deepEqual(await calls(page, "web_forget_read"), [{ url: PAGE.url, site: true }]);
      assert.equal(await panel.getByRole("button", { name: names.site }).count(), 0);
      await panel.locator("[data-passage=m1]").click();
      await until(() => emitted(page), (list) => list.length === 1, "a passage folds the layer");
      assert.deepEqual(await calls(page, "web_show_passage"), [{ quote: QUOTE }]);
      await page.locator("[data-entry=home]").click();
      await page.getByRole("button", { name: names.fold }).click();
      await page.keyboard.press("Escape");
      await until(() => emitted(page), (list) => list.length === 4, "each request reaches the frame");
      assert.deepEqual(await emitted(page), [{ fold: true }, { go: "home" }, { fold: true }, { fold: true }]);
      assert.deepEqual(problems, []);
      await context.close();
    }
  }

  async function foldedStrip() {
    const { page, context, problems } = await openPage(table({}), { layer: true, locale: "en-US" });
    // Unfolded at first, since the page is as wide as the window; folding only narrows it.
    await page.getByRole("region", { name: "Velk over this page" }).waitFor();
    await page.setViewportSize({ width: 6, height: 600 });
    const strip = page.getByRole("button", { name: "Open the sidebar" });
    await strip.waitFor();
    await strip.dispatchEvent("pointerover");
    await page.clock.runFor(100);
    await strip.dispatchEvent("pointerout");
    await page.clock.runFor(200);
    assert.deepEqual(await emitted(page), [], "a short hover does not unfold");
    await strip.dispatchEvent("pointerover");
    await page.clock.runFor(130);
    await until(() => emitted(page), (list) => list.length === 1, "a held hover unfolds");
    assert.deepEqual(await emitted(page), [{ fold: false }]);
    assert.equal(await page.locator("[data-page-panel]").count(), 0, "no panel without a web page");
    assert.deepEqual(problems, []);
    await context.close();
  }

  return [pageHistory, browsingViewOpensCopies, marksRow, layerPanel, foldedStrip];
}
