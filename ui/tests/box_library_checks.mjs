// Browser checks of the box and the library view, run by interface_browser.mjs
// with its page helpers: a scripted core, a paused clock and Chinese texts.
import assert from "node:assert/strict";
import path from "node:path";

const SIGNED_IN = { ok: { signed_in: true, id: "u1" } };
const NO_TABS = { ok: { tabs: [], active: null } };
const HITS = [
  { path: "/home/me/Documents/tax/2025/return.pdf", name: "return.pdf", snippet: "the **tax** return", copies: ["/b/return.pdf"],
    origin_device: null, provenance: { extraction_type: "pdf_native", ocr_engine: null, ocr_confidence: null }, unread: null },
  { path: "/z/notes", name: "notes", snippet: null, copies: [], origin_device: "Zed", provenance: null, unread: "no_reader" },
  { path: "/a/tax.txt", name: "tax.txt", snippet: "a", copies: [], origin_device: "Ann", provenance: null, unread: null },
  { path: 7, name: "broken" },
];
const OTHER_HITS = [{ path: "/x/form.docx", name: "form.docx", snippet: "", copies: [], origin_device: null, provenance: null, unread: null }];

export function boxAndLibraryChecks({ openPage, calls, dispatch, until, shotDir }) {
  const BOX = "问、搜、记一笔，或去任何地方";

  async function openBox(table) {
    const opened = await openPage({ velk_chat_account: SIGNED_IN, web_tabs: NO_TABS, layer_hide: { ok: null }, box_chose: { ok: null }, ...table });
    const { page } = opened;
    await page.getByRole("tablist").waitFor();
    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog", { name: BOX });
    await box.waitFor();
    await page.clock.runFor(20);
    return { ...opened, box, field: box.getByRole("textbox") };
  }

  const titles = (box) => box.getByRole("option").evaluateAll((rows) => rows.map((row) => row.querySelector("p").firstChild.textContent));
  const selected = (box) => box.getByRole("option").evaluateAll((rows) => rows.findIndex((row) => row.getAttribute("aria-selected") === "true"));

  async function boxSearch() {
    const { page, context, problems, box, field } = await openBox({
      box_search: [{ hold: true }, { ok: OTHER_HITS }, { ok: HITS }, { err: "index locked" }],
      reads_search: { ok: [{ url: "https://v.example/w", open: "https://v.example/w?t=65", title: "Tax talk", domain: "v.example", kind: "video", channel: "Chan", position: 65, duration: 600, snippet: "" }] },
      box_meaning: { ok: [["mine", 0.9], ["ask", 0.4]] },
    });
    const third = await box.getByRole("option").nth(2).boundingBox();
    await page.mouse.move(third.x + 40, third.y + 10);
    assert.equal(await selected(box), 2, "pointing at a row highlights it");
    await field.pressSequentially("tax");
    await page.clock.runFor(149);
    assert.deepEqual(await calls(page, "box_search"), [], "nothing is searched within 150 ms of the last key");
    await page.clock.runFor(2);
    const [first] = await until(() => calls(page, "box_search"), (list) => list.length === 1, "one search after the wait");
    assert.equal(first.query, "tax");
    assert.equal(first.limit, 12);

    await field.pressSequentially(" form");
    await page.clock.runFor(151);
    const searches = await until(() => calls(page, "box_search"), (list) => list.length === 2, "a second search");
    assert.ok(searches[1].seq > searches[0].seq, "every search carries a larger seq");
    await until(() => titles(box), (list) => list.includes("form.docx"), "the newer answer is shown");
    await page.evaluate(() => window.__release("box_search", { ok: [{ path: "/late.txt", name: "late.txt" }] }));
    await page.clock.runFor(50);
    assert.ok(!(await titles(box)).includes("late.txt"), "an overtaken answer never reaches the list");
    await until(() => calls(page, "box_meaning"), (list) => list.some((args) => args.typed === "tax form"), "the meaning is asked for current results");

    await field.fill("tax");
    await page.clock.runFor(151);
    await until(() => titles(box), (list) => list.includes("tax.txt"), "the rows of the third answer");
    // What the browser sends when the layout moves a new row under a resting pointer.
    await page.evaluate(([x, y]) => {
      const under = document.elementFromPoint(x, y);
      for (const type of ["mouseover", "mousemove"]) under.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y }));
    }, [third.x + 40, third.y + 10]);
    assert.equal(await selected(box), 0, "rows sliding under a resting pointer leave the highlight on the first");
    const shown = await titles(box);
    const mine = shown.slice(0, 5);
    assert.deepEqual(mine.slice(1), ["return.pdf", "tax.txt", "notes", "Tax talk"], "this machine first, then devices by name, then readings");
    await box.getByText("From Ann").waitFor();
    await box.getByText("…/tax/2025/return.pdf · 另有 1 份相同的文件").waitFor();
    await box.getByText("PDF 文字").waitFor();
    await box.getByText("还不能读取这种格式").waitFor();
    await box.getByText("Chan · 1:05 / 10:00").waitFor();
    assert.equal(await box.locator("[data-kind=file] .border").first().innerText(), "PDF");
    await page.screenshot({ path: path.join(shotDir, "box-results.png") });

    await field.fill("tax return");
    await page.clock.runFor(151);
    await box.getByText("搜索暂时不可用。 (index locked)").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function boxKeyboard() {
    const { page, context, box, field } = await openBox({
      box_search: { ok: OTHER_HITS },
      reads_search: { ok: [] },
      world_search: { ok: { links: [], quotes: [] } },
      thought_keep: { ok: { sent: false } },
      open_file_path: { err: "path does not exist: /x/form.docx" },
    });
    await field.pressSequentially("tax");
    await field.press("Enter");
    await page.clock.runFor(100);
    assert.deepEqual(await calls(page, "box_chose"), [], "Enter before the results are current waits");
    await page.clock.runFor(60);
    const [chose] = await until(() => calls(page, "box_chose"), (list) => list.length === 1, "the pending Enter acts once the results arrive");
    assert.deepEqual(chose.choice, { typed: "tax", first_lane: "mine", chosen_lane: "mine", place: 0, how: "enter", on_page: false, meaning_first: null });
    await page.locator("[data-view-id=question][data-active=true]").waitFor();

    await page.keyboard.press("Control+K");
    await box.waitFor();
    await page.clock.runFor(20);
    await field.pressSequentially("form");
    await page.clock.runFor(151);
    await until(() => titles(box), (list) => list.includes("form.docx"), "rows for form");
    const count = await box.getByRole("option").count();
    await field.press("ArrowUp");
    assert.equal(await selected(box), count - 1, "↑ on the first choice wraps to the last");
    await field.press("ArrowDown");
    await field.press("ArrowDown");
    assert.equal(await selected(box), 1);
    await field.press("Enter");
    await box.getByText("该文件已被移动或删除。").waitFor();
    assert.deepEqual(await calls(page, "open_file_path"), [{ path: "/x/form.docx" }]);

    // Keys that belong to an input method's composition never reach the box.
    const composingEnter = () => page.evaluate(() => {
      const area = document.querySelector("[role=dialog] textarea");
      area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 229, isComposing: true, bubbles: true, cancelable: true }));
    });
    const before = (await calls(page, "box_chose")).length;
    await composingEnter();
    await page.clock.runFor(20);
    assert.equal((await calls(page, "box_chose")).length, before, "Enter while composing does nothing");

    await field.press("Alt+Enter");
    await until(() => calls(page, "thought_keep"), (list) => list.length === 1, "⌥↩ keeps");
    assert.deepEqual(await calls(page, "thought_keep"), [{ text: "form" }]);
    await box.getByText("已记在本机，连上账号后记入随想").waitFor();

    await field.pressSequentially("one");
    await field.press("Shift+Enter");
    await field.pressSequentially("two");
    assert.equal(await field.inputValue(), "one\ntwo", "⇧↩ inserts a line break");
    await page.clock.runFor(151);
    const highlight = await selected(box);
    await field.press("ArrowUp");
    assert.equal(await selected(box), highlight, "↑ with a line above moves the caret, not the highlight");
    const lanes = await box.getByRole("option").evaluateAll((rows) => rows.map((row) => row.dataset.lane));
    assert.equal(lanes[0], "keep", "a two-line text starts with keep");

    await field.fill("tax");
    await page.clock.runFor(151);
    await until(() => titles(box), (list) => list.length > 0, "choices for tax");
    await field.press("Control+Enter");
    await until(() => calls(page, "world_search"), (list) => list.length === 1, "⌃↩ looks the web up first");
    await page.locator("[data-view-id=web][data-active=true]").waitFor();
    await context.close();
  }

  async function boxHeldAndEmpty() {
    const { page, context, box, field } = await openBox({ box_search: { ok: [] }, reads_search: { ok: [] }, picture_seen: { ok: [{ en: "beach", zh: "海滩" }, { en: "dog", zh: "" }, { en: "sun", zh: "太阳" }, { en: "sea", zh: "海" }] } });
    const kinds = () => box.getByRole("option").evaluateAll((rows) => rows.map((row) => row.dataset.kind));
    const empty = await kinds();
    assert.deepEqual(empty.slice(0, 5), ["hint", "hint", "hint", "hint", "hint"]);
    assert.ok(empty.slice(5).every((kind) => kind === "app"), "then every view");
    await page.screenshot({ path: path.join(shotDir, "box-empty.png") });
    await field.press("Escape");
    await dispatch(page, "drag-drop", { paths: ["/p/IMG_1.jpg"] });
    await box.waitFor();
    await field.pressSequentially("anything");
    await page.clock.runFor(151);
    assert.deepEqual(await kinds(), ["heldAsk", "heldRelated", "heldKeep", "heldOpen"]);
    await field.fill("");
    await box.getByRole("option").nth(1).click();
    await page.locator("[data-view-id=question][data-active=true]").waitFor();
    assert.deepEqual(await calls(page, "picture_seen"), [{ path: "/p/IMG_1.jpg" }]);
    await page.locator("[data-question]").getByText("海滩 dog 太阳", { exact: true }).waitFor();
    await context.close();
  }

  async function boxCommandsAndKinds() {
    const { page, context, box, field } = await openBox({
      box_search: { ok: OTHER_HITS }, reads_search: { ok: [] },
      recording_state: { ok: { recording: false, seconds: 0, level: 0, silent: false } },
      recording_start: { ok: { recording: true, seconds: 65, level: 1.7, silent: true } },
      file_kinds: { ok: [{ tag_id: 1, label: "Receipt", label_zh: "收据", by_person: false }, { tag_id: 2, label: "Trip", label_zh: "", by_person: true }] },
      list_kinds: { ok: [] },
      turn_away_from_kind: { ok: [{ tag_id: 2, label: "Trip", label_zh: "", by_person: true }] },
      keep_in_kind: { err: "no such kind" },
    });
    await field.pressSequentially("录");
    await page.clock.runFor(151);
    await box.locator("[data-command=record]").waitFor();
    await page.clock.runFor(1000);
    assert.ok((await calls(page, "recording_state")).length >= 3, "the state is read at once and every 500 ms");
    await field.press("Enter");
    await box.getByText("停止并保存").waitFor();
    await box.getByText("1:05").waitFor();
    await box.getByText("没有声音——麦克风允许了吗？").waitFor();
    assert.equal(await box.locator("[data-level]").evaluate((bar) => bar.style.width), "100%");

    await field.fill("form");
    await page.clock.runFor(151);
    await until(() => titles(box), (list) => list.includes("form.docx"), "rows for form");
    await field.press("ArrowDown");
    const chips = box.locator("[data-kind-chips]");
    await chips.getByText("收据").waitFor();
    assert.deepEqual(await calls(page, "file_kinds"), [{ path: "/x/form.docx" }]);
    assert.equal(await chips.getByText("Trip").getAttribute("title"), "你放进来的");
    await chips.getByRole("button", { name: "从「收据」移出" }).click();
    await until(() => chips.getByText("收据").count(), (count) => count === 0, "the answer replaces the chips");
    assert.deepEqual(await calls(page, "turn_away_from_kind"), [{ path: "/x/form.docx", tagId: 1 }]);
    const kindField = chips.getByRole("combobox", { name: "加入类别…" });
    await kindField.fill("  Boat ");
    await kindField.press("ArrowDown");
    assert.equal(await selected(box), 1, "keys typed in the chips leave the highlight");
    await kindField.press("Enter");
    await chips.getByText("no such kind").waitFor();
    assert.deepEqual(await calls(page, "keep_in_kind"), [{ path: "/x/form.docx", words: "Boat" }]);
    await page.screenshot({ path: path.join(shotDir, "box-kinds.png") });

    await field.fill("new");
    await page.clock.runFor(151);
    await field.press("Enter");
    await page.locator("[data-view-id=web][data-active=true]").waitFor();
    assert.equal(await box.count(), 0, "the new-tab command closes the box");
    await context.close();
  }

  async function boxKeepsThePage() {
    const tabs = { ok: { tabs: [{ id: "A", url: "https://a.example.org/p", title: "", loading: false, playing: false }], active: "A" } };
    const { page, context, box, field } = await openBox({
      web_tabs: tabs, web_switch: { ok: null }, layer_show: { ok: null }, box_search: { ok: [] }, reads_search: { ok: [] },
      web_keep: { ok: null }, web_note: { ok: null },
    });
    await field.press("Escape");
    await page.locator("[data-tab='web:A']").click({ position: { x: 10, y: 10 } });
    await page.locator("[data-view-id=web][data-active=true]").waitFor();
    for (const typed of ["", "worth reading"]) {
      await page.keyboard.press("Control+K");
      await box.waitFor();
      await page.clock.runFor(20);
      await field.pressSequentially(typed);
      await page.clock.runFor(151);
      const first = box.getByRole("option").first();
      await until(() => first.getAttribute("data-kind"), (kind) => kind === "keepPage", `the page comes first for ${JSON.stringify(typed)}`);
      await field.press("Enter");
      await box.getByText("已存留此页").waitFor();
      await page.clock.runFor(590);
      assert.equal(await box.count(), 1, "the box stays a moment after keeping");
      await page.clock.runFor(20);
      await until(() => box.count(), (count) => count === 0, "then closes");
    }
    assert.equal((await calls(page, "web_keep")).length, 2);
    assert.deepEqual(await calls(page, "web_note"), [{ url: "https://a.example.org/p", body: "worth reading" }], "a note only with text");
    await context.close();
  }

  const FOLDERS = [{ path: "/home/me/Documents", enabled: true, source: "manual" }, { path: "/home/me/Pictures", enabled: false, source: "auto-discovered" }];
  const STATS = { total_files: 1234, total_web_pages: 2, total_chat_threads: 3, data_sources: FOLDERS, recent_files: [{ name: "plan.txt", path: "/home/me/Documents/plan.txt", size_bytes: 2048, indexed_at: 1772441000 }] };
  const row = (key, label, count, size_bytes = 0) => ({ key, label, count, size_bytes });
  const DASHBOARD = {
    totals: { total_files: 1234, total_size_bytes: 5 * 1024 ** 3 },
    health: { total: 1234, classified: 617, failed: 4, top_errors: [{ reason: "encrypted PDF", count: 4 }] },
    kinds: [row("receipt", "Receipt", 12)], origins: [row("camera", "Camera", 300)], user_tags: [row("receipt", "Receipt", 12), row("trip", "Trip", 5)],
    formats: [row("photos", "Photos", 600, 3 * 1024 ** 3), row("documents", "Documents", 634, 1024 ** 2)],
    cameras: [], top_directories: [row("/home/me/Pictures", "Pictures", 600)],
    duplicates: [{ content_hash: "ab12", sample_name: "IMG_1.jpg", copies: 3, wasted_bytes: 4 * 1024 ** 2 }],
  };
  const STATUS = { files: 1234, content_with_text: 1000, queue_extract: 3, queue_ocr: 2, queue_enrich: 0, queue_embed_text: 0, queue_embed_image: 0, unread: [["no_reader", 12]], index_bytes: 50 * 1024 ** 2, managed_bytes: 5 * 1024 ** 3 };
  const FIVE_HUNDRED = Array.from({ length: 500 }, (_, index) => ({ name: `f${index}.jpg`, path: `/p/f${index}.jpg`, size_bytes: 1 }));

  // The view scrolls inside the frame, so the window is made tall enough to draw all of it.
  async function shootWhole(page, view, name) {
    const size = page.viewportSize();
    const height = await view.evaluate((element) => element.scrollHeight);
    await page.setViewportSize({ width: size.width, height: Math.max(size.height, height + 80) });
    await view.screenshot({ path: path.join(shotDir, name) });
    await page.setViewportSize(size);
  }

  // The library's words are checked in English; both languages are walked elsewhere.
  async function openLibrary(table) {
    const opened = await openPage({ velk_chat_account: SIGNED_IN, web_tabs: NO_TABS, layer_hide: { ok: null }, ...table },
      { locale: "en-US" });
    await opened.page.getByRole("tablist").waitFor();
    await dispatch(opened.page, "velk-layer", { go: "dashboard" });
    const view = opened.page.locator("[data-view-id=dashboard][data-active=true]");
    await view.waitFor();
    return { ...opened, view };
  }

  async function library() {
    const { page, context, problems, view } = await openLibrary({
      get_knowledge_stats: { ok: STATS }, get_data_sources: { ok: FOLDERS }, get_web_archive_recent: { ok: [] },
      count_web_archive_pages: { ok: 2 }, get_ocr_status: { ok: { available: true, pdfium_ready: false } },
      get_file_dashboard: { ok: DASHBOARD }, get_index_status: { ok: STATUS }, get_group_files: { ok: FIVE_HUNDRED },
      remove_data_source: { ok: null }, add_data_source: { ok: null }, "plugin:dialog|open": { ok: "/home/me/Music" },
    });
    await view.getByText("Ready to search.").waitFor();
    await view.getByText("Tracking 2 folders").waitFor();
    await view.getByText("1,000 of 1,234 files have searchable text").waitFor();
    await view.getByText("· still indexing (5 to go)").waitFor();
    await view.getByText("· 12 no reader for this format yet").waitFor();
    await view.getByText("· 50 MB of index for 5.0 GB managed").waitFor();
    await view.getByText("Text inside photos is searchable; scanned PDFs may only be partly readable").waitFor();
    await view.getByText("49% of your files · 3 GB").waitFor();
    await view.getByText("617 of 1234 have a category").or(view.getByText("617 of 1,234 have a category")).waitFor();
    assert.equal(await view.locator("[data-tile=receipt] [title='A tag you added']").count(), 0, "an equal count keeps the engine's tag");
    assert.equal(await view.locator("[data-tile=trip] [title='A tag you added']").count(), 1);
    assert.deepEqual(await calls(page, "get_file_dashboard"), [{ deviceId: null }]);
    assert.deepEqual(await calls(page, "get_knowledge_stats"), [{ deviceId: "all" }]);
    await shootWhole(page, view, "library.png");

    const reads = (await calls(page, "get_index_status")).length;
    await dispatch(page, "index_stage_event", { stage: "extract", kind: "progress" });
    await page.clock.runFor(20_000);
    await until(() => calls(page, "get_index_status"), (list) => list.length === reads + 1, "the strip is read again after 20 s");
    await page.evaluate(() => (window.__answers.get_index_status = { ok: { ...window.__answers.get_index_status.ok, queue_extract: 0, queue_ocr: 0 } }));
    await dispatch(page, "index_stage_event", { stage: "extract", kind: "progress" });
    await page.clock.runFor(20_000);
    await view.getByText("· still indexing…").waitFor();
    await dispatch(page, "index_stage_event", { stage: "extract", kind: "complete" });
    await until(() => calls(page, "get_index_status"), (list) => list.length === reads + 3, "a completed stage reads the strip again");
    await until(() => view.getByText("still indexing", { exact: false }).count(), (count) => count === 0, "no stage working and nothing queued");
    await page.evaluate(() => (window.__answers.get_index_status = { ok: { ...window.__answers.get_index_status.ok, measuring: true } }));
    await dispatch(page, "index_stage_event", { stage: "extract", kind: "complete" });
    await until(() => calls(page, "get_index_status"), (list) => list.length === reads + 4, "the strip is read on completion");
    await page.evaluate(() => (window.__answers.get_index_status = { ok: { ...window.__answers.get_index_status.ok, measuring: false } }));
    await page.clock.runFor(2_000);
    await until(() => calls(page, "get_index_status"), (list) => list.length === reads + 5, "figures being measured are read again in 2 s");
    await page.clock.runFor(2_000);
    assert.equal((await calls(page, "get_index_status")).length, reads + 5, "current figures wait for the next 20 s");

    await dispatch(page, "file_scan_progress", { files_scanned: 20, files_indexed: 10, percentage: 50 });
    await view.getByText("Read 10 of 20 files so far.").waitFor();
    await dispatch(page, "file_scan_progress", { files_scanned: 5, files_indexed: 10, percentage: 130 });
    await view.getByText("Read 10 of 10 files so far.").waitFor();
    assert.equal(await view.locator("[data-progress]").evaluate((bar) => bar.style.width), "100%");
    await dispatch(page, "file_scan_complete");
    await view.getByText("Indexing pass completed").waitFor();
    await page.clock.runFor(5900);
    assert.equal(await view.getByText("Indexing pass completed").count(), 1, "the completion stays for 6 s");
    await page.clock.runFor(200);
    await view.getByText("Ready to search.").waitFor();
    await dispatch(page, "file_scan_error", "");
    await view.getByText("Indexing failed.").waitFor();

    await view.locator("[data-bar=photos]").click();
    const dialog = page.getByRole("dialog", { name: "Photos" });
    await dialog.getByText("500+ files").waitFor();
    assert.deepEqual(await calls(page, "get_group_files"), [{ axis: "format", key: "photos", deviceId: null, limit: 500 }]);
    await page.keyboard.press("Escape");
    await until(() => dialog.count(), (count) => count === 0, "Escape closes the group");

    await view.locator("[data-folder='/home/me/Pictures'] [aria-label='Remove folder']").click();
    await until(() => calls(page, "remove_data_source"), (list) => list.length === 1, "removing a folder");
    assert.deepEqual(await calls(page, "remove_data_source"), [{ path: "/home/me/Pictures" }]);
    await view.getByRole("button", { name: "Add a folder" }).click();
    await until(() => calls(page, "add_data_source"), (list) => list.length === 1, "adding a folder");
    assert.deepEqual(await calls(page, "add_data_source"), [{ path: "/home/me/Music" }]);
    const chooser = (await calls(page, "plugin:dialog|open"))[0].options;
    assert.equal(chooser.title, "Select Directory to Index");
    await view.getByText("Scanning your files").waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  }

  async function emptyLibrary() {
    const { page, context, view } = await openLibrary({
      get_knowledge_stats: { ok: { ...STATS, total_files: 0, total_web_pages: 0, data_sources: [], recent_files: [] } },
      get_data_sources: { ok: [] }, get_file_dashboard: { err: "database is locked" }, get_index_status: { ok: { ...STATUS, files: 0 } },
    });
    await view.getByRole("button", { name: "Add your first folder" }).waitFor();
    await view.getByText("Start by choosing a folder").waitFor();
    await view.getByRole("heading", { name: "Getting started" }).waitFor();
    await view.getByText("Could not read the index").waitFor();
    await view.getByText("database is locked").waitFor();
    assert.equal(await view.locator("[data-index-strip]").count(), 0, "no strip while nothing is indexed");
    assert.equal(await view.getByText("What Velk found").count(), 0, "no empty panels under a failed dashboard");
    await shootWhole(page, view, "library-empty.png");
    await context.close();
  }

  return [boxSearch, boxKeyboard, boxHeldAndEmpty, boxCommandsAndKinds, boxKeepsThePage, library, emptyLibrary];
}
