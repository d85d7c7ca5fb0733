// The contacts view's first paint of 5,000 contacts in headless Chromium,
// from the click that shows it to the last row drawn, against the same
// contacts' names and handles put into the page as plain text nodes in a
// bare list and drawn. The interface is the built bundle over a scripted
// core (the browser tests' mock bridge), so only the view's own work is
// timed: the sort in the page's collation, the badges and the rows. A
// developer tool, not a test.
//   node bench/contacts_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { installMockBridge } from "../ui/tests/mock_bridge.mjs";

const [distDir, roundsText = "5"] = process.argv.slice(2);
assert.ok(distDir, "usage: contacts_paint.mjs <ui dist folder> [rounds]");
const rounds = Number(roundsText);
const ROWS = 5_000;
const chromium = await chromiumOrSkip();

// Names out of order, a few starred, some without a handle.
const contacts = Array.from({ length: ROWS }, (_, i) => ({
  account_id: `a${i}`, name: `Person ${(i * 7919) % ROWS}`, handle: i % 4 === 0 ? "" : `person_${i}`, starred: i % 50 === 0,
}));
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

const browser = await chromium.launch();
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
try {
  const view = [];
  const plain = [];
  for (let round = 0; round < rounds; round++) {
    const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(installMockBridge, {
      velk_chat_account: { ok: { signed_in: true, id: "u1" } },
      velk_chat_kept: { ok: null },
      velk_chat_contacts: { ok: contacts },
      web_tabs: { ok: { tabs: [], active: null } },
      velk_chat_language: { ok: null },
      update_menu: { ok: null },
    });
    await page.goto(`${origin}/`);
    await page.locator("[data-entry=contacts]").waitFor();
    view.push(await page.evaluate((count) => new Promise((resolve) => {
      const started = performance.now();
      const drawn = () => document.querySelectorAll("[data-view-id=contacts] [data-contact]").length === count
        ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
      document.querySelector("[data-entry=contacts]").click();
      requestAnimationFrame(drawn);
    }), ROWS));
    assert.equal(await page.locator("[data-view-id=contacts] [data-contact]").count(), ROWS, "every contact is a row");

    plain.push(await page.evaluate((list) => new Promise((resolve) => {
      const started = performance.now();
      const host = document.createElement("ul");
      for (const person of list) {
        const line = document.createElement("li");
        line.append(document.createTextNode(person.name), document.createTextNode(person.handle));
        host.append(line);
      }
      document.body.append(host);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - started)));
    }), contacts));
    await context.close();
  }
  const [v, p] = [median(view), median(plain)];
  console.log(`first paint of ${ROWS} contacts, median of ${rounds}: view ${v.toFixed(1)} ms, plain text nodes ${p.toFixed(1)} ms, ratio ${(v / p).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
}
