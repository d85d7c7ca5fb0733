// Drawing 100 stored passages into a 1 MB page, as the marks script does
// after a load, in jsdom, beside 100 bare walks of the same text nodes (what
// finding each passage by walking the page anew would cost at the least). The script is read from the application's source,
// as it carries it. A developer tool, not a test.
//   NODE_PATH=/usr/share/nodejs node bench/marks_draw.mjs [rounds]

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(import.meta.url);
const { JSDOM } = require("jsdom");

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.join(here, "../app/src/web_tab/mark.cpp"), "utf8");
const script = source.match(/R"JS\(([\s\S]*?)\)JS"/)[1];
const rounds = Number(process.argv[2] || 10);

// About 1 MB of page in 1,300 paragraphs, each word numbered so passages are unique.
const paragraphs = [];
for (let p = 0; p < 1300; p++) {
  const words = [];
  for (let w = 0; w < 80; w++) words.push(`w${p}x${w}`);
  paragraphs.push(`<p>${words.join(" ")} ${"lorem ipsum ".repeat(8)}</p>`);
}
const html = `<!doctype html><html><body>${paragraphs.join("\n")}</body></html>`;
const passages = [];
for (let i = 0; i < 100; i++) {
  const p = i * 13;
  passages.push({ quote: { exact: `w${p}x10 w${p}x11`, prefix: `w${p}x9 `, suffix: ` w${p}x12` } });
}

function page() {
  const dom = new JSDOM(html, { url: "https://bench.test/", runScripts: "outside-only" });
  dom.window.eval(script);
  return dom.window;
}

function timed(run) {
  const times = [];
  for (let r = 0; r < rounds; r++) {
    const window = page();
    const start = process.hrtime.bigint();
    run(window);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], p95: times[Math.min(times.length - 1, Math.floor(0.95 * times.length))] };
}

const draw = timed((window) => {
  window.__velkDraw(passages);
  if (window.document.querySelectorAll("velk-mark").length !== 100) throw new Error("not every passage was drawn");
});
const walks = timed((window) => {
  for (let i = 0; i < 100; i++) {
    let text = "";
    const walker = window.document.createTreeWalker(window.document.body, window.NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) text += n.data;
    if (!text) throw new Error("no text");
  }
});
console.log(`page: ${(html.length / 1e6).toFixed(2)} MB, 100 passages, ${rounds} rounds`);
console.log(`__velkDraw          median ${draw.median.toFixed(1)} ms   p95 ${draw.p95.toFixed(1)} ms`);
console.log(`100 bare text walks median ${walks.median.toFixed(1)} ms   p95 ${walks.p95.toFixed(1)} ms`);
console.log(`ratio (draw / walks) ${(draw.median / walks.median).toFixed(2)}`);
