// The application frame of the real application served to headless Chromium,
// signed in: typing in a text field stays there whatever it types (an address
// with its two slashes included), the tab strip keeps the box button and the
// tabs on one line inside the window at the usual screen sizes in English and
// Chinese (a browser window on a 1440x900 screen among them), every view's
// main control lies inside the window, the thoughts' chat composer included,
// the open box keeps its key line to one line, and the web view's content
// area reaches the window's bottom edge.
//   node tests/frame_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>
// Exits 77 (skipped) when Chromium or playwright-core is missing.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromiumOrSkip } from "./chromium.mjs";
import { ended, privateHome, signedInPage, startAccountStandin, startServedTerminal } from "./served_terminal.mjs";
const chromium = await chromiumOrSkip();

const [program, shots, standinProgram] = process.argv.slice(2);
assert.ok(program && shots && standinProgram, "usage: frame_browser.mjs <velk-terminal> <screenshot folder> <velk-account-standin>");
mkdirSync(shots, { recursive: true });

const children = [];
const home = privateHome("velk-frame-browser-", children);
const standin = await startAccountStandin(standinProgram, home, children);
const { terminal, address } = await startServedTerminal(program, home, standin.hosts, children);

const ADDRESS = "http://example.com/a//b";
const boxOpen = (page) => page.locator("[data-box]").count().then((count) => count > 0);

// Where the text goes, typed at once with nothing waited for in between.
async function typingStaysInFields(page) {
  await page.keyboard.press("Control+t");
  await page.keyboard.type(ADDRESS);
  const view = page.locator("[data-view-id=web][data-active=true]");
  assert.equal(await view.getByRole("textbox", { name: "Search or type an address" }).inputValue(), ADDRESS);
  assert.equal(await boxOpen(page), false, "the address's slashes did not open the box");

  // Text fields of any view, as a view adds them; the home view shows them.
  await page.locator("[data-tab=local]").click();
  const fields = [
    ["an input", "<input data-probe>", (probe) => probe.inputValue()],
    ["a text area", "<textarea data-probe></textarea>", (probe) => probe.inputValue()],
    ["editable content", "<div data-probe contenteditable>x</div>", (probe) => probe.innerText()],
    ["a paragraph inside editable content", "<div contenteditable><p data-probe>x</p></div>", (probe) => probe.innerText()],
  ];
  for (const [what, html, text] of fields) {
    await page.locator("[data-view-id=home][data-active=true]").evaluate((view, markup) => {
      view.querySelector("[data-probe-host]")?.remove();
      view.insertAdjacentHTML("afterbegin", `<div data-probe-host>${markup}</div>`);
    }, html);
    const probe = page.locator("[data-probe]");
    await probe.click();
    await page.keyboard.press("End");
    await page.keyboard.type("a//b");
    assert.equal(await boxOpen(page), false, `"//" in ${what} did not open the box`);
    assert.match(await text(probe), /a\/\/b$/, `"//" in ${what} stayed there`);
  }
  await page.locator("[data-probe-host]").evaluate((host) => host.remove());

  // Outside a field the two slashes are still the box's shortcut.
  await page.locator("[data-entry=home]").click();
  await page.keyboard.type("//");
  await page.locator("[data-box]").waitFor();
  await page.keyboard.press("Escape");
}

// Rectangles of what the strip holds, and whether each title keeps to one line.
function stripGeometry() {
  const rect = (element) => {
    const { left, top, right, bottom, height } = element.getBoundingClientRect();
    return { left, top, right, bottom, height };
  };
  const oneLine = (element) => {
    const lineHeight = parseFloat(getComputedStyle(element).lineHeight) || 20;
    return element.getBoundingClientRect().height < lineHeight * 1.5 && element.scrollHeight <= element.clientHeight + 1;
  };
  const strip = document.querySelector("[role=tablist]");
  const parts = [...strip.querySelectorAll("[data-tab], [data-box-button]")];
  return {
    viewport: { width: innerWidth, height: innerHeight },
    strip: rect(strip),
    parts: parts.map((part) => ({
      name: part.getAttribute("data-tab") ?? "box",
      text: part.innerText,
      ...rect(part),
      lines: [...part.querySelectorAll("span")].filter((span) => span.innerText.trim()).map(oneLine),
    })),
  };
}

function assertInside(inner, outer, what) {
  for (const [edge, ok] of [["top", inner.top >= outer.top], ["bottom", inner.bottom <= outer.bottom],
    ["left", inner.left >= outer.left], ["right", inner.right <= outer.right]]) {
    assert.ok(ok, `${what}: its ${edge} edge is outside (${JSON.stringify(inner)} in ${JSON.stringify(outer)})`);
  }
}

const SIZES = [[1280, 800], [1440, 757], [1440, 900], [1920, 1080]];
const LANGUAGES = [
  { locale: "en-US", tag: "en", box: "Search, ask, keep a thought, go anywhere" },
  { locale: "zh-CN", tag: "zh", box: "搜索、提问、记随想、去任何地方" },
];
// Every view a person opens from the sidebar, the home view's doors and the box.
const VIEWS = ["home", "photos", "music", "email", "contacts", "chats", "drive", "team", "velk-devices", "passwords",
  "models", "history", "tools", "recording", "files", "places", "thoughts", "dashboard", "settings"];
// A view's main control: the first field or heading it draws, and for the
// thoughts the chat's composer and its empty line as well.
const MAIN = { thoughts: ["[data-pane] textarea", "[data-pane] [role=log] + p"] };
const FIRST = "textarea, input:not([type=hidden]), h1, h2, h3";

// Where a view's main controls lie, and where the thoughts' chat header starts beside the view.
function mainControls([view, selectors, first]) {
  const slot = document.querySelector(`[data-view-id=${view}][data-active=true]`);
  const rect = (element) => {
    const { left, top, right, bottom } = element.getBoundingClientRect();
    return { left, top, right, bottom };
  };
  const found = [...selectors.map((selector) => [selector, slot.querySelector(selector)]),
    [first, [...slot.querySelectorAll(first)].find((element) => element.getClientRects().length > 0)]];
  const header = slot.querySelector("[data-open-chat]");
  return {
    controls: found.map(([selector, element]) => ({ selector, rect: element ? rect(element) : null })),
    headerLeft: header && header.getBoundingClientRect().left,
    viewLeft: slot.querySelector("h1, h2")?.getBoundingClientRect().left,
  };
}
const show = (page, view) => page.evaluate((go) => window.__velk.dispatch("velk-layer", { go }), view);

async function frameFits(browser, width, height, { locale, tag, box }) {
  const context = await browser.newContext({ locale, viewport: { width, height } });
  try {
    const page = await context.newPage();
    await page.goto(address);
    await page.getByRole("tablist").waitFor({ timeout: 30000 });
    const name = `${width}x${height} ${tag}`;
    for (const view of VIEWS) {
      await show(page, view);
      await page.locator(`[data-view-id=${view}][data-active=true]`).waitFor({ timeout: 30000 });
      for (const selector of [...(MAIN[view] ?? []), FIRST]) {
        await page.locator(`[data-view-id=${view}][data-active=true]`).locator(selector).first().waitFor({ timeout: 30000 });
      }
      const { viewport, strip, parts } = await page.evaluate(stripGeometry);
      const window = { left: 0, top: 0, right: viewport.width, bottom: viewport.height };
      assert.ok(parts.some((part) => part.name === "box" && part.text.includes(box)), `${name}: the box button's words`);
      for (const part of parts) {
        const what = `${name}, ${view}: ${part.name} "${part.text}"`;
        assertInside(part, window, what);
        assertInside(part, strip, what);
        assert.ok(part.lines.length > 0 && part.lines.every(Boolean), `${what} keeps to one line`);
      }
      const { controls, headerLeft, viewLeft } = await page.evaluate(mainControls, [view, MAIN[view] ?? [], FIRST]);
      for (const { selector, rect } of controls) {
        assert.ok(rect, `${name}, ${view}: it draws ${selector}`);
        assertInside(rect, window, `${name}, ${view}: ${selector}`);
      }
      if (headerLeft !== null) assert.ok(Math.abs(headerLeft - viewLeft) <= 1, `${name}, ${view}: the chat's header starts at the view's left edge`);
      await page.screenshot({ path: path.join(shots, `frame-${width}x${height}-${tag}-${view}.png`) });
    }

    // The box itself, open, lies whole inside the window.
    await page.keyboard.press("Control+k");
    const dialog = await page.getByRole("dialog").boundingBox();
    const keys = await page.locator("[data-box-keys]").evaluate((line) => ({
      height: line.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(line).lineHeight),
      whole: line.scrollWidth <= line.clientWidth,
    }));
    assert.ok(keys.height < keys.lineHeight * 1.5 && keys.whole, `${name}: the box's key line keeps to one line, whole (${JSON.stringify(keys)})`);
    assertInside({ left: dialog.x, top: dialog.y, right: dialog.x + dialog.width, bottom: dialog.y + dialog.height },
      { left: 0, top: 0, right: width, bottom: height }, `${name}: the open box`);
    await page.screenshot({ path: path.join(shots, `frame-${width}x${height}-${tag}-box.png`) });
    await page.keyboard.press("Escape");

    // The web view's content area, where the pages lie, runs to the window's bottom edge.
    await page.keyboard.press("Control+t");
    const area = await page.locator("[data-view-id=web][data-active=true] [data-web-area]").boundingBox();
    assert.ok(Math.abs(area.y + area.height - height) <= 1, `${name}: the web area ends at ${area.y + area.height}, not ${height}`);
    assert.ok(area.x >= 0 && area.x + area.width <= width && area.y >= 46, `${name}: the web area inside the window, below the strip`);
    // The sidebar folds away for a web tab; the shot waits for it to be gone.
    await page.waitForFunction(() => document.querySelector("aside")?.getBoundingClientRect().width === 0);
    await page.screenshot({ path: path.join(shots, `frame-${width}x${height}-${tag}-web.png`) });
  } finally {
    await context.close();
  }
}

const browser = await chromium.launch();
try {
  const { context, page, problems } = await signedInPage(browser, address, standin.codeFromLog);
  await typingStaysInFields(page);
  assert.deepEqual(problems, [], "the page ran without errors");
  await context.close();
  console.log("served frame: typing stays in text fields, the address field included");

  for (const [width, height] of SIZES) {
    for (const language of LANGUAGES) await frameFits(browser, width, height, language);
  }
  console.log("served frame: the strip fits on one line and the web area reaches the bottom at every size, in both languages");
  terminal.kill("SIGTERM");
  await ended(terminal);
} finally {
  await browser.close();
  for (const child of children) child.kill("SIGKILL");
}
