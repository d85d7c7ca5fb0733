// The conversation pane's first paint of a 1,000-line history in headless
// Chromium, from the click that opens the chat to the last bubble drawn,
// against the same lines' senders and texts put into a bare list as plain
// text nodes and drawn. The interface is the built bundle over a scripted
// core (the browser tests' mock bridge), so only the pane's own work is
// timed. A developer tool, not a test.
//   node bench/chat_history_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { median, scriptedPage, serveBundle } from "./paint_rig.mjs";

const [distDir, roundsText = "5"] = process.argv.slice(2);
assert.ok(distDir, "usage: chat_history_paint.mjs <ui dist folder> [rounds]");
const rounds = Number(roundsText);
const LINES = 1000;
const chromium = await chromiumOrSkip();

const chat = { chat_id: "c1", kind: "group", name: "Boat club", line: "", at_ms: 0, unread: 0, pinned: false, muted: false, archived: false, mentioned: false };
const lines = Array.from({ length: LINES }, (_, i) => ({
  seq: i + 1, mine: i % 3 === 0, from: i % 3 === 0 ? "" : `Person ${i % 7}`, text: `what was said in line ${i + 1}, with a little more to wrap`,
  at_ms: 0, notice: false, edited: i % 10 === 0, buttons: [], tapped: "", approval: null, attachment: null,
  quote: i % 25 === 0 && i > 0 ? { seq: i, who: "Person 1", line: `what was said in line ${i}` } : null,
  can_edit: i % 3 === 0, can_delete: i % 3 === 0, reactions: i % 9 === 0 ? [{ emoji: "👍", count: 2, mine: false }] : [],
  can_react: true, names_me: i % 40 === 0,
}));
const { origin, server } = await serveBundle(distDir);

const browser = await chromium.launch();
try {
  const pane = [];
  const plain = [];
  for (let round = 0; round < rounds; round++) {
    const { context, page } = await scriptedPage(browser, origin, {
      velk_chat_kept: { ok: null }, velk_chat_list: { ok: [chat] }, velk_chat_history: { ok: lines },
    });
    await page.locator("[data-entry=chats]").click();
    await page.locator("[data-chat=c1]").waitFor();
    pane.push(await page.evaluate((last) => new Promise((resolve) => {
      const started = performance.now();
      const drawn = () => document.querySelector(`[data-lines] [data-seq="${last}"]`)
        ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
      document.querySelector("[data-chat=c1]").click();
      requestAnimationFrame(drawn);
    }), LINES));

    plain.push(await page.evaluate((list) => new Promise((resolve) => {
      const started = performance.now();
      const host = document.createElement("ul");
      for (const line of list) {
        const item = document.createElement("li");
        item.append(document.createTextNode(line.from), document.createTextNode(line.text));
        host.append(item);
      }
      document.body.append(host);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - started)));
    }), lines));
    await context.close();
  }
  const [p, t] = [median(pane), median(plain)];
  console.log(`first paint of ${LINES} history lines, median of ${rounds}: pane ${p.toFixed(1)} ms, plain text nodes ${t.toFixed(1)} ms, ratio ${(p / t).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}
