// The devices chat in headless Chromium: its first paint of 5,000 messages,
// from the click that shows the devices view to the last message drawn, and
// a refresh that merges 200 new messages into them, each against the same
// messages put into the page as a static HTML list (and the 200 appended to
// it). The interface is the built bundle over a scripted core (the browser
// tests' mock bridge), so only the view's own work is timed. A developer
// tool, not a test.
//   node bench/devices_chat_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { installMockBridge } from "../ui/tests/mock_bridge.mjs";

const [distDir, roundsText = "5"] = process.argv.slice(2);
assert.ok(distDir, "usage: devices_chat_paint.mjs <ui dist folder> [rounds]");
const rounds = Number(roundsText);
const MESSAGES = 5_000;
const FRESH = 200;
const chromium = await chromiumOrSkip();

const DEVICES = [
  { device_id: "here", name: "Desk", kind: "computer", current: true, summary: "", last_seen_at_ms: 0, signed_in_at_ms: 0 },
  { device_id: "phone", name: "Phone", kind: "phone", current: false, summary: '{"photos":3}', last_seen_at_ms: 0, signed_in_at_ms: 0 },
];
const message = (seq) => {
  const mine = seq % 3 === 0;
  return {
    seq, mine, from: mine ? "" : "Phone", text: `message number ${seq} among the devices`, at_ms: 1_700_000_000_000 + seq * 1000,
    notice: false, attachment: null, by: mine ? "here" : "phone", to: mine ? "phone" : "",
  };
};
const history = Array.from({ length: MESSAGES }, (_, i) => message(i + 1));
const fresh = Array.from({ length: FRESH }, (_, i) => message(MESSAGES + i + 1));

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const root = path.resolve(distDir);
const server = http.createServer((request, response) => {
  const wanted = path.join(root, path.normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)));
  const file = wanted.startsWith(root) && existsSync(wanted) && !wanted.endsWith("/") ? wanted : path.join(root, "index.html");
  response.setHeader("Content-Type", TYPES[path.extname(file)] ?? "application/octet-stream");
  response.end(readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

// Resolves once the element is in the page and a frame has been drawn with it.
const drawnAfter = (selector, start) => new Promise((resolve) => {
  const started = performance.now();
  const drawn = () => document.querySelector(selector)
    ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
  start();
  requestAnimationFrame(drawn);
});

const browser = await chromium.launch();
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
try {
  const times = { view: [], plain: [], viewMerge: [], plainMerge: [] };
  for (let round = 0; round < rounds; round++) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(installMockBridge, {
      velk_chat_account: { ok: { account_id: "u1", display_name: "Ann", signed_in: true } },
      "velk_chat_kept|devices": { ok: DEVICES },
      velk_chat_kept: { ok: null },
      velk_chat_devices: { ok: DEVICES },
      // Home's notes read the history first, then the devices view; every refresh gets the new messages.
      velk_devices_history: [{ ok: history }, { ok: history }, { ok: fresh }],
      velk_devices_chat: { ok: "dc" },
      velk_devices_seen: { ok: null },
      web_tabs: { ok: { tabs: [], active: null } },
      velk_chat_language: { ok: null },
      update_menu: { ok: null },
    });
    await page.addInitScript(`window.__drawnAfter = ${drawnAfter}`);
    await page.goto(`${origin}/`);
    await page.locator("[data-entry=velk-devices]").waitFor();
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === "velk_devices_history").length === 1);
    times.view.push(await page.evaluate((last) => window.__drawnAfter(`[data-message="${last}"]`,
      () => document.querySelector("[data-entry=velk-devices]").click()), MESSAGES));
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === "velk_devices_chat"));
    await page.waitForTimeout(100);
    times.viewMerge.push(await page.evaluate((last) => window.__drawnAfter(`[data-message="${last}"]`,
      () => window.__velk.dispatch("velk-chat-changed", { chat_id: "dc" })), MESSAGES + FRESH));

    const plain = await page.evaluate(async ([all, added]) => {
      const line = (entry) => {
        const row = document.createElement("div");
        row.dataset.plain = String(entry.seq);
        const who = document.createElement("span");
        who.textContent = entry.from;
        const said = document.createElement("p");
        said.textContent = entry.text;
        const at = document.createElement("span");
        at.textContent = new Date(entry.at_ms).toLocaleString("en-US");
        row.append(who, said, at);
        return row;
      };
      const host = document.createElement("div");
      const first = await window.__drawnAfter(`[data-plain="${all.at(-1).seq}"]`, () => {
        for (const entry of all) host.append(line(entry));
        document.body.append(host);
      });
      const merged = await window.__drawnAfter(`[data-plain="${added.at(-1).seq}"]`, () => {
        for (const entry of added) host.append(line(entry));
      });
      return [first, merged];
    }, [history, fresh]);
    times.plain.push(plain[0]);
    times.plainMerge.push(plain[1]);
    await context.close();
  }
  const [v, p, vm, pm] = [times.view, times.plain, times.viewMerge, times.plainMerge].map(median);
  console.log(`first paint of ${MESSAGES} messages, median of ${rounds}: view ${v.toFixed(1)} ms, static list ${p.toFixed(1)} ms, ratio ${(v / p).toFixed(2)}`);
  console.log(`merging ${FRESH} new into ${MESSAGES}, median of ${rounds}: view ${vm.toFixed(1)} ms, static list ${pm.toFixed(1)} ms, ratio ${(vm / pm).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}
