// The chats view's first paint of 10,000 chat rows in headless Chromium,
// from the click that shows it to its first screen of rows drawn (the list
// reading as all 10,000: it draws only what is in view), against the same
// rows' names and lines put into the page as plain text nodes and drawn. The
// interface is the built bundle over a scripted core (the browser tests' mock
// bridge), so only the view's own work is timed. A developer tool, not a test.
//   node bench/chats_list_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { median, scriptedPage, serveBundle } from "./paint_rig.mjs";

const [distDir, roundsText = "5"] = process.argv.slice(2);
assert.ok(distDir, "usage: chats_list_paint.mjs <ui dist folder> [rounds]");
const rounds = Number(roundsText);
const ROWS = 10_000;
const chromium = await chromiumOrSkip();

const rows = Array.from({ length: ROWS }, (_, i) => ({
  chat_id: `c${i}`, kind: ["direct", "group", "bot"][i % 3], name: `Person ${i}`, line: `the last thing said in chat ${i}`,
  at_ms: 0, unread: i % 7, pinned: false, pinned_at_ms: 0, muted: i % 11 === 0, archived: false, mentioned: i % 13 === 0,
}));
const { origin, server } = await serveBundle(distDir);

const browser = await chromium.launch();
try {
  const view = [];
  const plain = [];
  for (let round = 0; round < rounds; round++) {
    const { context, page } = await scriptedPage(browser, origin, { velk_chat_kept: { ok: null }, velk_chat_list: { ok: rows } });
    view.push(await page.evaluate((count) => new Promise((resolve) => {
      const started = performance.now();
      const drawn = () => document.querySelector(`[aria-setsize="${count}"] [data-chat="c0"]`)
        ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
      document.querySelector("[data-entry=chats]").click();
      requestAnimationFrame(drawn);
    }), ROWS));

    plain.push(await page.evaluate((list) => new Promise((resolve) => {
      const started = performance.now();
      const host = document.createElement("div");
      for (const row of list) {
        const line = document.createElement("div");
        line.append(document.createTextNode(row.name), document.createTextNode(row.line));
        host.append(line);
      }
      document.body.append(host);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - started)));
    }), rows));
    await context.close();
  }
  const [v, p] = [median(view), median(plain)];
  console.log(`first paint of ${ROWS} rows, median of ${rounds}: view ${v.toFixed(1)} ms, plain text nodes ${p.toFixed(1)} ms, ratio ${(v / p).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}
