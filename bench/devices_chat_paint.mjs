// The devices chat in headless Chromium: its first paint of 5,000 messages,
// from the click that shows the devices view to the last message drawn, and
// a refresh that merges 200 new messages into them, each against the same
// messages put into the page as a static HTML list (and the 200 appended to
// it). The interface is the built bundle over a scripted core (the browser
// tests' mock bridge), so only the view's own work is timed. A developer
// tool, not a test.
//   node bench/devices_chat_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { median, scriptedPage, serveBundle } from "./paint_rig.mjs";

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

const { origin, server } = await serveBundle(distDir);

// Resolves once the element is in the page and a frame has been drawn with it.
const drawnAfter = (selector, start) => new Promise((resolve) => {
  const started = performance.now();
  const drawn = () => document.querySelector(selector)
    ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
  start();
  requestAnimationFrame(drawn);
});

const browser = await chromium.launch();
try {
  const times = { view: [], plain: [], viewMerge: [], plainMerge: [] };
  for (let round = 0; round < rounds; round++) {
    const { context, page } = await scriptedPage(browser, origin, {
      "velk_chat_kept|devices": { ok: DEVICES },
      velk_chat_kept: { ok: null },
      velk_chat_devices: { ok: DEVICES },
      // Home's notes read the history first, then the devices view; every refresh gets the new messages.
      velk_devices_history: [{ ok: history }, { ok: history }, { ok: fresh }],
      velk_devices_chat: { ok: "dc" },
      velk_devices_seen: { ok: null },
    });
    await page.evaluate(`window.__drawnAfter = ${drawnAfter}`);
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
