// The contacts view's first paint of 5,000 contacts in headless Chromium,
// from the click that shows it to its first screen of rows drawn (the list
// reading as all 5,000: it draws only what is in view), against the same
// contacts' names and handles put into the page as plain text nodes in a
// bare list and drawn. The interface is the built bundle over a scripted
// core (the browser tests' mock bridge), so only the view's own work is
// timed: the sort in the page's collation, the badges and the rows. A
// developer tool, not a test.
//   node bench/contacts_paint.mjs <ui dist folder> [rounds]

import assert from "node:assert/strict";
import { chromiumOrSkip } from "../ui/tests/chromium.mjs";
import { median, scriptedPage, serveBundle } from "./paint_rig.mjs";

const [distDir, roundsText = "5"] = process.argv.slice(2);
assert.ok(distDir, "usage: contacts_paint.mjs <ui dist folder> [rounds]");
const rounds = Number(roundsText);
const ROWS = 5_000;
const chromium = await chromiumOrSkip();

// Names out of order, a few starred, some without a handle.
const contacts = Array.from({ length: ROWS }, (_, i) => ({
  account_id: `a${i}`, name: `Person ${(i * 7919) % ROWS}`, handle: i % 4 === 0 ? "" : `person_${i}`, starred: i % 50 === 0,
}));
const collator = new Intl.Collator("en-US");
const FIRST = [...contacts].sort((a, b) => Number(b.starred) - Number(a.starred) || collator.compare(a.name, b.name))[0].account_id;
const { origin, server } = await serveBundle(distDir);

const browser = await chromium.launch();
try {
  const view = [];
  const plain = [];
  for (let round = 0; round < rounds; round++) {
    const { context, page } = await scriptedPage(browser, origin, {
      velk_chat_kept: { ok: null },
      velk_chat_contacts: { ok: contacts },
    });
    view.push(await page.evaluate((count) => new Promise((resolve) => {
      const started = performance.now();
      const drawn = () => document.querySelector(`[data-view-id=contacts] [aria-posinset="1"][aria-setsize="${count}"] [data-contact]`)
        ? requestAnimationFrame(() => resolve(performance.now() - started)) : requestAnimationFrame(drawn);
      document.querySelector("[data-entry=contacts]").click();
      requestAnimationFrame(drawn);
    }), ROWS));
    // Starred first, then by name: the first row is the first starred name in order.
    assert.equal(await page.locator("[data-view-id=contacts] [aria-posinset='1'] [data-contact]").getAttribute("data-contact"),
      FIRST, "the first row is the sorted list's first");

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
