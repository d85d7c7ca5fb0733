// Drives the built interface in headless Chromium with a scripted core: the
// bootstrap, the sign-in gate and the application frame, in Chinese unless a
// check asks for another language.
//   node tests/interface_browser.mjs <dist folder> <screenshot folder>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { brotliCompressSync } from "node:zlib";
import { boxAndLibraryChecks } from "./box_library_checks.mjs";
import { chatsChecks } from "./chats_checks.mjs";
import { chatExportChecks } from "./chat_export_checks.mjs";
import { contactsChecks } from "./contacts_checks.mjs";
import { devicesChecks } from "./devices_checks.mjs";
import { homeChecks } from "./home_checks.mjs";
import { longListsChecks } from "./long_lists_checks.mjs";
import { pageCopyChecks } from "./page_copy_checks.mjs";
import { paneChecks } from "./pane_checks.mjs";
import { photosChecks } from "./photos_checks.mjs";
import { installMockBridge } from "./mock_bridge.mjs";
import { modelsChecks } from "./models_checks.mjs";
import { questionChecks } from "./question_checks.mjs";
import { readingChecks } from "./reading_checks.mjs";
import { settingsChecks } from "./settings_checks.mjs";
import { thoughtsChecks } from "./thoughts_checks.mjs";
import { webLoginsChecks } from "./web_logins_checks.mjs";
import { chromiumOrSkip } from "./chromium.mjs";

const [distDir, shotDir] = process.argv.slice(2);
assert.ok(distDir && shotDir, "usage: interface_browser.mjs <dist> <screenshots>");

const chromium = await chromiumOrSkip();

// The release policy without the shell's script hash: nothing inline may run.
const POLICY = "default-src 'self'; img-src 'self' data: https: asset: http://asset.localhost; connect-src 'self'; " +
  "media-src stream: http://stream.localhost https: asset: http://asset.localhost";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

function serve(root) {
  const server = http.createServer((request, response) => {
    const wanted = path.join(root, path.normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)));
    const file = wanted.startsWith(root) && existsSync(wanted) && !wanted.endsWith("/") ? wanted : path.join(root, "index.html");
    response.setHeader("Content-Type", TYPES[path.extname(file)] ?? "application/octet-stream");
    response.setHeader("Content-Security-Policy", POLICY);
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(read, check, what) {
  let value;
  for (let attempt = 0; attempt < 100; attempt++) {
    value = await read();
    if (check(value)) return value;
    await sleep(30);
  }
  assert.fail(`${what}: last seen ${JSON.stringify(value)}`);
}

const T0 = new Date("2026-03-02T09:00:00Z").getTime();
const SIGNED_IN = { ok: { signed_in: true, id: "u1" } };
const WEB_TABS = {
  ok: {
    tabs: [
      { id: "A", url: "https://a.example.org/", title: "", loading: false, playing: false },
      { id: "B", url: "https://b.example.org/", title: "Bee", loading: false, playing: false },
    ],
    active: "A",
  },
};

let browser;
let origin;

async function openPage(table, { layer, pausedClock = true, clock = true, served = false, locale = "zh-CN", timezoneId } = {}) {
  const context = await browser.newContext({ locale, timezoneId, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy|Refused/.test(message.text())) problems.push(message.text());
  });
  if (clock) await page.clock.install({ time: T0 });
  if (clock && pausedClock) await page.clock.pauseAt(T0 + 1000);
  if (layer !== undefined) await page.addInitScript((value) => (window.__VELK_LAYER__ = value), layer);
  await page.addInitScript(installMockBridge, table);
  // A served page: no native file dialog, so the page asks for paths itself.
  if (served) await page.addInitScript(() => (window.__velkMock.served = true));
  await page.goto(`${origin}/`);
  return { page, context, problems };
}

const calls = (page, cmd) => page.evaluate((name) => window.__calls.filter((call) => call.cmd === name).map((call) => call.args), cmd);
const dispatch = (page, event, payload) => page.evaluate(([name, value]) => window.__velk.dispatch(name, value), [event, payload]);
const request = (page, name, detail) =>
  page.evaluate(([type, value]) => window.dispatchEvent(new CustomEvent(type, { detail: value })), [name, detail]);

async function bootstrapAndGate() {
  const { page, context, problems } = await openPage({ velk_chat_account: [{ hold: true }, { ok: null }], velk_chat_language: { ok: null }, update_menu: { ok: null } });
  await page.locator("[data-gate=unknown]").waitFor();
  assert.equal(await page.getByRole("heading").count(), 0, "nothing but an empty area while the account is unknown");

  assert.deepEqual(await calls(page, "show_main_window"), []);
  await page.clock.runFor(49);
  assert.deepEqual(await calls(page, "show_main_window"), [], "not shown before 50 ms");
  await page.clock.runFor(2);
  await until(() => calls(page, "show_main_window"), (list) => list.length === 1, "shown after 50 ms");
  const order = await until(
    () => page.evaluate(() => window.__calls.map((call) => call.cmd).filter((cmd) => /show_main|focus/.test(cmd))),
    (list) => list.length >= 3,
    "the window and the webview are focused after showing",
  );
  assert.deepEqual(order.slice(0, 3), ["show_main_window", "plugin:window|set_focus", "plugin:webview|set_webview_focus"]);

  assert.deepEqual(await calls(page, "velk_chat_language"), [{ lang: "zh" }]);
  // Turned to again, the page tells its language anew: another page may have told the core its own since.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  assert.deepEqual(await calls(page, "velk_chat_language"), [{ lang: "zh" }, { lang: "zh" }, { lang: "zh" }]);
  const menu = await calls(page, "update_menu");
  assert.equal(menu[0].language, "zh");
  assert.equal(JSON.parse(menu[0].translationsJson).menu.view.newTab, "新标签页");
  const prevented = await page.evaluate(() => !document.body.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
  assert.ok(prevented, "the browser's context menu is suppressed");

  // A sign-out asks again; the first, slower answer arrives after the view moved on.
  await dispatch(page, "velk-chat-signed-out");
  await page.getByRole("heading", { name: "登录 Velk" }).waitFor();
  await page.evaluate(() => window.__release("velk_chat_account", { ok: { signed_in: true } }));
  await page.clock.runFor(100);
  assert.equal(await page.getByRole("tablist").count(), 0, "a stale account answer is dropped");
  assert.equal(await page.getByLabel("手机号").inputValue(), "+");
  await page.screenshot({ path: path.join(shotDir, "sign-in-gate.png") });
  assert.deepEqual(problems, []);
  await context.close();
}

async function numberCodePasswordFlow() {
  const { page, context } = await openPage({
    velk_chat_account: { ok: null },
    velk_signin_send: { ok: { resend_after_s: 3 } },
    velk_signin_code: [{ err: "wrong code; 2 attempts left" }, { ok: null }],
    velk_signin_password: { ok: { id: "u1" } },
    web_tabs: { ok: { tabs: [], active: null } },
  }, { pausedClock: false });
  await page.getByLabel("手机号").fill("+86 138 0013 8000 ");
  await page.getByRole("button", { name: "获取验证码" }).click();
  await page.getByText("验证码已发送至 +86 138 0013 8000。").waitFor();
  assert.deepEqual(await calls(page, "velk_signin_send"), [{ phone: "+86 138 0013 8000 " }], "the number is sent as typed");
  const again = page.getByRole("button", { name: /秒后可重新发送/ });
  assert.ok(await again.isDisabled());
  // The countdown re-arms after each drawn second, so time moves a second at a time.
  for (const left of ["2 秒后可重新发送", "1 秒后可重新发送", "重新发送"]) {
    await page.clock.runFor(1000);
    await page.getByRole("button", { name: left, exact: true }).waitFor();
  }
  assert.ok(await page.getByRole("button", { name: "重新发送", exact: true }).isEnabled());

  await page.getByLabel("验证码").fill("11111");
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.getByRole("alert").filter({ hasText: "验证码错误，还可再试 2 次。" }).waitFor();
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.getByText("此账户设置了二次验证密码。").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0, "moving to the password step shows no message");
  await page.getByLabel("二次验证密码").fill("secret");
  await page.getByLabel("二次验证密码").press("Enter");
  await page.getByRole("tablist").waitFor();
  await context.close();
}

async function rateLimitAndDoubleClicks() {
  const { page, context } = await openPage({
    velk_chat_account: { ok: null },
    velk_signin_send: [{ hold: true }, { err: { kind: "rate", wait_ms: 0 } }],
  });
  const send = page.getByRole("button", { name: "获取验证码" });
  await send.waitFor();
  await send.dblclick();
  await page.getByLabel("手机号").press("Enter");
  assert.equal((await calls(page, "velk_signin_send")).length, 1, "a running request refuses new submits");
  await page.evaluate(() => window.__release("velk_signin_send", { err: { kind: "rate", wait_ms: 61_000 } }));
  const status = page.getByRole("status");
  await status.filter({ hasText: "尝试次数过多，请 2 分钟后再试。" }).waitFor();
  assert.ok(await send.isDisabled());
  await page.clock.runFor(2000);
  await status.filter({ hasText: "请 59 秒后再试" }).waitFor();
  await page.clock.runFor(58_000);
  await status.filter({ hasText: "尝试次数过多，请稍后再试。" }).waitFor();
  await page.clock.runFor(1000);
  await until(() => status.count(), (count) => count === 0, "the wait line goes at the deadline");
  assert.ok(await send.isEnabled());

  await send.click();
  await page.getByRole("alert").filter({ hasText: "尝试次数过多，请稍后再试。" }).waitFor();
  assert.ok(await send.isEnabled(), "a rate failure without a wait leaves the button enabled");
  await context.close();
}

async function workSignIn() {
  const { page, context } = await openPage({
    velk_chat_account: [{ ok: null }, { ok: { id: "u2", signed_in: false } }],
    team_work_sign_in: { err: "team: work:code-sent" },
    team_work_sign_in_code: { ok: { team: "Acme" } },
    web_tabs: { ok: { tabs: [], active: null } },
  });
  await page.getByRole("button", { name: "使用工作邮箱登录" }).click();
  const go = page.getByRole("button", { name: "使用工作账号继续" });
  await page.getByLabel("工作邮箱").fill("Ann@Corp");
  assert.ok(await go.isDisabled());
  await page.getByLabel("工作邮箱").fill(" Ann@Corp.Example ");
  await go.click();
  await page.getByText("验证码已发到 ann@corp.example").waitFor();
  const next = page.getByRole("button", { name: "登录", exact: true });
  await page.getByLabel("验证码").fill("123 45");
  assert.ok(await next.isDisabled());
  await page.getByLabel("验证码").fill("123 456");
  await next.click();
  await page.getByRole("tablist").waitFor();
  assert.deepEqual(await calls(page, "team_work_sign_in_code"), [{ email: "ann@corp.example", code: "123 456" }]);
  assert.equal(await page.evaluate(() => localStorage.getItem("velk.team.email")), "ann@corp.example");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("velk.team.linked"))), { team: "Acme" });
  await context.close();
}

async function frame() {
  const { page, context, problems } = await openPage({
    velk_chat_account: SIGNED_IN,
    web_tabs: WEB_TABS,
    get_local_identity: { ok: { alias: " studio " } },
    web_switch: { ok: null },
    web_close_tab: { ok: null },
    layer_show: { ok: null },
    layer_hide: { ok: null },
    search_get: [{ err: "no such search" }, { ok: { id: "s1", question: "Kept question", story: { onPage: 1 } } }],
    web_copy: { ok: { url: "https://kept.example.org/p", title: "Kept page", domain: "kept.example.org", at: T0 / 1000, kept: true,
      text: "Kept words" } },
  });
  await page.getByRole("tablist", { name: "标签页" }).waitFor();
  // Chromium on Linux, with no shell to say otherwise.
  await page.locator("aside").getByText("这台电脑").waitFor();
  await page.getByText("studio", { exact: true }).waitFor();
  const views = await page.locator("[data-view-id]").evaluateAll((list) => list.map((view) => [view.dataset.viewId, view.dataset.active]));
  assert.equal(views.length, 20, "every view is mounted but the unseen thoughts, the hidden page history and the unset page copy");
  assert.deepEqual(views.filter(([, active]) => active === "true"), [["home", "true"]]);
  assert.deepEqual(await calls(page, "profile_send"), [{ lang: "zh" }]);
  assert.equal(await page.title(), "Velk");

  await until(() => page.evaluate(() => localStorage.getItem("velk-tab-order")), (order) => order === '["local","web:A","web:B"]', "tab order stored");
  await dispatch(page, "web-tabs", { tabs: [WEB_TABS.ok.tabs[1], WEB_TABS.ok.tabs[0], { ...WEB_TABS.ok.tabs[0], id: "C", title: "Sea" }], active: "A" });
  await dispatch(page, "web-tabs", { tabs: null });
  const order = () => page.locator("[data-tab]").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.tab));
  await until(order, (keys) => keys.join() === "local,web:A,web:B,web:C", "saved order first, the new tab last");
  assert.equal(await page.locator("[data-tab='web:A'] span").innerText(), "a.example.org");
  await page.screenshot({ path: path.join(shotDir, "frame.png") });

  await dispatch(page, "menu:preferences");
  await page.locator("[data-view-id=settings][data-active=true]").waitFor();
  assert.equal(await page.locator("[data-tab=local]").innerText(), "⌂ 已知 · 设置");
  await dispatch(page, "menu:sidebar");
  await until(() => page.evaluate(() => localStorage.getItem("velk-sidebar-folded")), (value) => value === "1", "folding stored");

  const box = page.getByRole("dialog", { name: "问、搜、记一笔，或去任何地方" });
  for (const key of ["/", "a", "/"]) await page.keyboard.press(key);
  assert.equal(await box.count(), 0, "/ a / does not open the box");
  await page.keyboard.press("/");
  await page.clock.runFor(100);
  await page.keyboard.press("/");
  await box.waitFor();
  await box.getByRole("textbox").press("/");
  await box.getByRole("textbox").press("/");
  await box.getByRole("textbox").press("Escape");
  await until(() => box.count(), (count) => count === 0, "the box closes");

  await page.keyboard.press("Control+K");
  await box.waitFor();
  await box.getByRole("textbox").press("Escape");

  await dispatch(page, "drag-drop", { paths: ["/tmp/a.pdf"] });
  await box.waitFor();
  await box.getByRole("textbox").press("Escape");
  await dispatch(page, "velk-layer", { go: "velk-devices" });
  await page.locator("[data-view-id='velk-devices'][data-active=true]").waitFor();
  await dispatch(page, "drag-drop", { paths: ["/tmp/b.pdf"] });
  await page.clock.runFor(100);
  assert.equal(await box.count(), 0, "drops belong to the devices view while it is shown");

  await request(page, "velk-open-copy", { url: "https://kept.example.org/p" });
  const copy = page.locator("[data-view-id='page-copy'][data-active=true]");
  await copy.locator("[data-copy-body]").filter({ hasText: "Kept words" }).waitFor();
  assert.equal(await copy.locator("p").first().innerText(), "网页 › Kept page", "the breadcrumb takes the told title");
  await copy.getByRole("button", { name: "网页", exact: true }).click();
  await page.locator("[data-view-id=browsing][data-active=true]").waitFor();
  assert.equal(await page.locator("[data-view-id='page-copy']").count(), 0, "the page copy is drawn only while shown");

  await request(page, "velk-open-search", { id: "missing" });
  await request(page, "velk-open-search", { id: "s1" });
  await page.locator("[data-question=s1]:not([hidden])").getByText("Kept question", { exact: true }).waitFor();
  await request(page, "velk-searches-forgotten", { ids: ["s1"] });
  await until(() => page.locator("[data-question]").count(), (count) => count === 0, "forgotten questions close");

  await request(page, "velk-ask", { question: "   " });
  await request(page, "velk-ask", { question: "哪里有护照？", answer: 0 });
  await page.locator("[data-view-id=question][data-active=true]").waitFor();
  assert.equal(await page.locator("[data-question]").count(), 1, "a blank question is ignored");

  await page.locator("[data-tab='web:A']").click({ position: { x: 10, y: 10 } });
  await until(() => calls(page, "web_switch"), (list) => list.at(-1)?.id === "A", "picking a web tab switches to it");
  await until(() => calls(page, "layer_show"), (list) => list.length > 0 && list.at(-1).folded === true, "the layer covers the web area");
  await dispatch(page, "web-tabs", { ...WEB_TABS.ok, active: "A", tabs: [...WEB_TABS.ok.tabs, { ...WEB_TABS.ok.tabs[0], id: "C" }] });
  await page.locator("[data-tab='web:A'] button").click();
  await until(() => calls(page, "web_switch"), (list) => list.at(-1)?.id === "B", "closing the active tab picks its right neighbour");
  const folded = await page.evaluate(() => localStorage.getItem("velk-sidebar-folded"));
  await page.keyboard.press("Control+Shift+L");
  await until(() => calls(page, "layer_show"), (list) => list.at(-1).folded === false, "the shortcut opens the layer's sidebar in web");
  assert.equal(await page.evaluate(() => localStorage.getItem("velk-sidebar-folded")), folded);
  const hides = (await calls(page, "layer_hide")).length;
  await dispatch(page, "velk-summon");
  await until(() => calls(page, "layer_hide"), (list) => list.length > hides, "opening the box hides the layer");
  assert.deepEqual(problems, []);
  await context.close();
}

// Every text a person reads on a shown view: text nodes and the hover, spoken and hint texts.
const readTexts = (scope) => scope.evaluate((root) => {
  const shown = (element) => element.checkVisibility({ visibilityProperty: true, opacityProperty: false });
  const found = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const words = node.textContent.trim();
    if (words && node.parentElement && shown(node.parentElement)) found.push(words);
  }
  for (const element of root.querySelectorAll("[title], [aria-label], [placeholder]")) {
    if (!shown(element)) continue;
    for (const name of ["title", "aria-label", "placeholder"]) if (element.getAttribute(name)) found.push(element.getAttribute(name));
  }
  return found;
});

// Names, keys, addresses, file names, units and acronyms read the same in both languages.
// The person's own words in the scripted core's answers are names too.
const NAMES = new Set(["Velk", "Ctrl", "Alt", "Shift", "Super", "Enter", "Backspace", "Ann", "Docs", "Bank", "readme"]);
const englishIn = (line) => line
  .replace(/\S*[/@]\S*|\S+\.\S+|https?:\S+/g, " ")
  .match(/[A-Za-z]{2,}/g)?.filter((word) => !NAMES.has(word) && !/^[A-Z0-9]+$/.test(word)) ?? [];
const CJK = /[\u3400-\u9fff]/;
// The English texts that quote Chinese words as they are given.
const QUOTED_CHINESE = [/云盘, 录音, 设置/, /团队 Team/];

function wrongLanguage(lines, language) {
  return language === "zh"
    ? lines.filter((line) => englishIn(line).length > 0)
    : lines.filter((line) => CJK.test(line) && !QUOTED_CHINESE.some((quoted) => quoted.test(line)));
}

const WALK_STATS = {
  total_files: 4, total_web_pages: 0, total_chat_threads: 0,
  data_sources: [{ path: "/home/me/Docs", enabled: true, source: "manual" }],
  recent_files: [{ name: "bill.pdf", path: "/home/me/Docs/bill.pdf", size_bytes: 2048, indexed_at: 1772441000 }],
};
const WALK_ROW = (key, label, count) => ({ key, label, count, size_bytes: 1024 });
const WALK_DASHBOARD = {
  totals: { total_files: 4, total_size_bytes: 4096 },
  health: { total: 4, indexed: 2, pending: 2, failed: 1, classified: 2, top_errors: [{ reason: "CORRUPT", count: 1 }] },
  kinds: [WALK_ROW("receipt", "receipt", 2), WALK_ROW("credit_card", "credit card", 1)], origins: [WALK_ROW("scan", "scan", 1)],
  user_tags: [], formats: [WALK_ROW("documents", "Documents", 3), WALK_ROW("other", "Other", 1)],
  cameras: [], top_directories: [WALK_ROW("/home/me/Docs", "Docs", 4)],
  duplicates: [{ content_hash: "ab", sample_name: "bill.pdf", copies: 2, wasted_bytes: 2048 }],
};
const WALK_HITS = [
  { path: "/home/me/Docs/readme.zip", name: "readme.zip", snippet: "2026", copies: [], origin_device: null,
    provenance: { extraction_type: "archive_extract", ocr_engine: null, ocr_confidence: null }, unread: null },
  { path: "/home/me/Docs/bill.pdf", name: "bill.pdf", snippet: "42", copies: [], origin_device: null,
    provenance: { extraction_type: "pdf_native", ocr_engine: null, ocr_confidence: null }, unread: null },
  { path: "/home/me/Docs/scan.pdf", name: "scan.pdf", snippet: null, copies: [], origin_device: null, provenance: null, unread: "waiting_for_ocr" },
];
const WALK_TABLE = {
  velk_chat_account: { ok: { signed_in: true, id: "u1", display_name: "Ann" } },
  web_tabs: { ok: { tabs: [], active: null } }, layer_hide: { ok: null },
  get_knowledge_stats: { ok: WALK_STATS }, get_data_sources: { ok: WALK_STATS.data_sources }, get_web_archive_recent: { ok: [] },
  count_web_archive_pages: { ok: 0 }, get_ocr_status: { ok: { available: true, pdfium_ready: true } },
  get_file_dashboard: { ok: WALK_DASHBOARD },
  get_index_status: { ok: { files: 4, content_with_text: 2, queue_extract: 2, queue_ocr: 0, queue_enrich: 0, queue_embed_text: 0,
    queue_embed_image: 0, unread: [["waiting_for_ocr", 1]], index_bytes: 1024 ** 2, managed_bytes: 4 * 1024 ** 2 } },
  home_today: { ok: [
    { at_ms: T0 - 3_600_000, kind: "document", title: "bill.pdf", line: "Docs", open: "/home/me/Docs/bill.pdf", count: 1, what: { label: "statement", label_zh: null } },
    { at_ms: T0 - 1_800_000, kind: "document", title: "notes.txt", line: "Docs", open: "/home/me/Docs/notes.txt", count: 1, what: { label: "txt", label_zh: null } },
  ] },
  box_search: { ok: WALK_HITS }, reads_search: { ok: [] },
  vault_status: { ok: { initialized: true, unlocked: true } }, vault_biometric_status: { ok: { supported: false, enrolled: false } },
  vault_list: { ok: [{ id: "l1", name: "Bank", username: "an@bank.example", urls: ["https://bank.example"] }] },
  vault_get: { ok: { username: "an@bank.example", urls: ["https://bank.example"], has_totp: false, note: null } },
  vault_step_up_status: { ok: { valid: false } }, vault_audit: { ok: null }, vault_arm_auto_lock: { ok: null }, vault_touch: { ok: null },
  vault_enforce_auto_lock: { ok: false },
};

// Home, library, box and passwords in each language: nothing of the other
// language on them, the readers worded, and the copy controls drawn by the page.
async function bothLanguages() {
  for (const [language, locale] of [["zh", "zh-CN"], ["en", "en-US"]]) {
    const { page, context, problems } = await openPage(WALK_TABLE, { locale, timezoneId: "UTC", pausedClock: false });
    const view = (id) => page.locator(`[data-view-id='${id}'][data-active=true]`);
    await page.getByRole("tablist").waitFor();
    const seen = {};
    await view("home").getByText("bill.pdf", { exact: false }).first().waitFor();
    await view("home").getByText(language === "zh" ? "账单 · Docs" : "statement · Docs").waitFor();
    seen.home = await readTexts(page.locator("body"));
    await page.screenshot({ path: path.join(shotDir, `both-languages-home-${language}.png`) });

    await dispatch(page, "velk-layer", { go: "dashboard" });
    await view("dashboard").locator("[data-index-strip]").waitFor();
    await view("dashboard").locator("[data-bar=documents]").waitFor();
    seen.library = await readTexts(view("dashboard"));
    // The view scrolls inside the frame: the window is made tall enough to show all of it.
    const height = await view("dashboard").evaluate((element) => element.scrollHeight);
    await page.setViewportSize({ width: 1280, height: height + 120 });
    await view("dashboard").screenshot({ path: path.join(shotDir, `both-languages-library-${language}.png`) });
    await page.setViewportSize({ width: 1280, height: 800 });

    await page.keyboard.press("Control+K");
    const box = page.getByRole("dialog").filter({ has: page.getByRole("textbox") }).first();
    await box.getByRole("textbox").fill("readme");
    await box.locator("[data-kind=file]").first().waitFor();
    const producers = await box.locator("[data-kind=file]").evaluateAll((rows) => rows.map((row) => row.innerText));
    assert.ok(producers.every((row) => !row.includes("archive_extract") && !row.includes("pdf_native")), `readers are worded: ${producers}`);
    await box.getByText(language === "zh" ? "压缩包内容" : "Archive contents").waitFor();
    seen.box = await readTexts(box);
    await page.screenshot({ path: path.join(shotDir, `both-languages-box-${language}.png`) });
    await box.getByRole("textbox").press("Escape");
    await until(() => box.count(), (count) => count === 0, "the box closes");

    await dispatch(page, "velk-layer", { go: "passwords" });
    await view("passwords").getByText("Bank").first().click();
    const copies = view("passwords").locator("button[aria-label]").filter({ has: page.locator("svg") });
    await until(() => copies.count(), (count) => count >= 2, "the username and password copy controls draw their icons");
    const glyphs = await copies.evaluateAll((buttons) => buttons.map((button) => button.innerText.trim()).filter(Boolean));
    assert.deepEqual(glyphs, [], "icon controls carry no font glyphs");
    seen.passwords = await readTexts(view("passwords"));
    await page.screenshot({ path: path.join(shotDir, `both-languages-passwords-${language}.png`) });

    for (const [where, lines] of Object.entries(seen)) assert.deepEqual(wrongLanguage(lines, language), [], `${where} in ${language}`);
    assert.deepEqual(problems, []);
    await context.close();
  }
}

// Every symbol the bundle may draw as text has a font on this machine: each
// is drawn beside a code point no font has, and one that draws the same
// empty box has no font here.
async function glyphsHaveFonts() {
  const assets = path.join(distDir, "assets");
  const bundle = readdirSync(assets).filter((name) => name.endsWith(".js")).map((name) => readFileSync(path.join(assets, name), "utf8")).join("");
  const symbols = [...new Set(bundle.match(/[\u2190-\u2bff\u{1f300}-\u{1faff}]/gu) ?? [])];
  assert.ok(symbols.includes("✓") && symbols.includes("🛂"), "the bundle's symbols are read");
  const { page, context } = await openPage({ velk_chat_account: { ok: null } });
  await page.getByRole("heading", { name: "登录 Velk" }).waitFor();
  const missing = await page.evaluate((list) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 32;
    const draw = canvas.getContext("2d", { willReadFrequently: true });
    draw.font = `24px ${getComputedStyle(document.body).fontFamily}`;
    const pixels = (glyph) => {
      draw.clearRect(0, 0, 32, 32);
      draw.fillText(glyph, 2, 26);
      return draw.getImageData(0, 0, 32, 32).data.join();
    };
    const nothing = pixels("\u{10fffd}");
    return list.filter((glyph) => pixels(glyph) === nothing);
  }, symbols);
  assert.deepEqual(missing, [], "symbols with no font to draw them");
  await context.close();
}

async function servedPathPrompt() {
  const { page, context, problems } = await openPage({
    velk_chat_account: SIGNED_IN, web_tabs: { ok: { tabs: [], active: null } }, layer_hide: { ok: null },
    get_knowledge_stats: { ok: { total_files: 0, total_web_pages: 0, data_sources: [], recent_files: [] } },
    get_data_sources: { ok: [] }, add_data_source: { ok: null }, "plugin:dialog|open": { ok: "/native/dialog" },
  }, { served: true });
  await page.getByRole("tablist").waitFor();
  await dispatch(page, "velk-layer", { go: "dashboard" });
  const add = page.locator("[data-view-id=dashboard][data-active=true]").getByRole("button", { name: "添加第一个文件夹" });
  await add.click();
  const prompt = page.getByRole("dialog", { name: "选择要索引的文件夹" });
  const field = prompt.getByLabel("这台电脑上的文件夹路径");
  await field.waitFor();
  assert.ok(await field.evaluate((element) => element === document.activeElement), "the field takes the focus");
  assert.ok(await prompt.getByRole("button", { name: "确定" }).isDisabled(), "nothing typed, nothing to confirm");

  await field.fill("~/Music");
  await field.press("Enter");
  await prompt.getByRole("alert").filter({ hasText: "请填写完整路径，以 / 开头" }).waitFor();
  await page.screenshot({ path: path.join(shotDir, "path-prompt.png") });
  await field.fill("/home/me/Music");
  await field.press("Enter");
  await until(() => calls(page, "add_data_source"), (list) => list.length === 1, "the typed folder is added");
  assert.deepEqual(await calls(page, "add_data_source"), [{ path: "/home/me/Music" }]);
  assert.equal(await prompt.count(), 0);
  assert.ok(await add.evaluate((element) => element === document.activeElement), "the focus goes back to the button");

  await add.click();
  await field.waitFor();
  await field.press("Escape");
  await until(() => prompt.count(), (count) => count === 0, "Escape cancels");
  await add.click();
  await prompt.getByRole("button", { name: "取消" }).click();
  await until(() => prompt.count(), (count) => count === 0, "Cancel cancels");
  await page.clock.runFor(100);
  assert.equal((await calls(page, "add_data_source")).length, 1, "a cancelled prompt adds nothing");
  assert.deepEqual(await calls(page, "plugin:dialog|open"), [], "the served shell's dialog is never asked");
  assert.deepEqual(problems, []);
  await context.close();
}

async function pageModes() {
  for (const [value, layer] of [["true", false], [true, true]]) {
    const { page, context } = await openPage({ velk_chat_account: { ok: null } }, { layer: value });
    await page.locator(layer ? "[data-layer]" : "h1").waitFor({ state: "attached" });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("velk-layer")), layer);
    await context.close();
  }
}

// Reported, not asserted: the figure depends on the machine.
async function firstPaint() {
  const { page, context } = await openPage({ velk_chat_account: { ok: null } }, { clock: false });
  await page.getByRole("heading", { name: "登录 Velk" }).waitFor();
  const paint = await page.evaluate(() => performance.getEntriesByType("paint").map((entry) => `${entry.name} ${Math.round(entry.startTime)} ms`));
  console.log(`sign-in gate paint: ${paint.join(", ")}`);
  await context.close();
}

function scriptSizes() {
  const assets = path.join(distDir, "assets");
  for (const name of readdirSync(assets)) {
    const bytes = readFileSync(path.join(assets, name));
    console.log(`${name}: ${bytes.length} bytes plain, ${brotliCompressSync(bytes).length} bytes Brotli`);
  }
}

mkdirSync(shotDir, { recursive: true });
const server = await serve(path.resolve(distDir));
origin = `http://127.0.0.1:${server.address().port}`;
browser = await chromium.launch();
try {
  const boxAndLibrary = boxAndLibraryChecks({ openPage, calls, dispatch, until, shotDir });
  const question = questionChecks({ openPage, calls, dispatch, request, until, shotDir });
  const models = modelsChecks({ openPage, calls, until, shotDir });
  const settings = settingsChecks({ openPage, calls, request, until, shotDir });
  const home = homeChecks({ openPage, calls, until, shotDir });
  const photos = photosChecks({ openPage, calls, dispatch, request, until, shotDir });
  const thoughts = thoughtsChecks({ openPage, calls, request, until, shotDir });
  const webLogins = webLoginsChecks({ openPage, calls, dispatch, until, shotDir });
  const reading = readingChecks({ openPage, calls, dispatch, until, shotDir });
  const pageCopy = pageCopyChecks({ openPage, calls, dispatch, request, until, shotDir });
  const contacts = contactsChecks({ openPage, calls, until, shotDir });
  const chats = chatsChecks({ openPage, calls, dispatch, until, shotDir });
  const devices = devicesChecks({ openPage, calls, dispatch, until, shotDir });
  const pane = paneChecks({ openPage, calls, dispatch, until, shotDir });
  const chatExport = chatExportChecks({ openPage, calls, dispatch, until, shotDir });
  const longLists = longListsChecks({ openPage, dispatch, until });
  for (const check of [
    bootstrapAndGate, numberCodePasswordFlow, rateLimitAndDoubleClicks, workSignIn, frame, ...boxAndLibrary, ...question, ...models, ...settings, ...home, ...photos, ...thoughts,
    ...webLogins, ...reading, ...pageCopy,
    ...contacts,
    ...chats,
    ...devices,
    ...pane,
    ...chatExport,
    ...longLists,
    bothLanguages, glyphsHaveFonts, servedPathPrompt, pageModes, firstPaint,
  ]) {
    await check();
    console.log(`ok ${check.name}`);
  }
  scriptSizes();
  console.log(`screenshots in ${shotDir}`);
} finally {
  await browser.close();
  server.close();
}
