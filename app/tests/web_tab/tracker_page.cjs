// Runs the reading tracker's script (the file named first) in pages of jsdom
// with its timer and clock stood in for, and checks what it posts. Exits 0
// when every check holds.
const assert = require("node:assert/strict");
const { readFileSync } = require("node:fs");
const { JSDOM } = require("jsdom");

const script = readFileSync(process.argv[2], "utf8");

function page(url, body = "<article>some words to read</article>", { opener = false, hidden = false } = {}) {
  const dom = new JSDOM(`<!doctype html><html><head><title>A page</title></head><body>${body}</body></html>`,
                        { url, runScripts: "outside-only", pretendToBeVisual: true });
  const window = dom.window;
  const posted = [];
  let tick = null;
  let now = 1_000_000;
  window.webkit = { messageHandlers: { velkRead: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } } };
  window.setInterval = (f, ms) => { assert.equal(ms, 1000); tick = f; return 1; };
  window.Date = class extends Date { static now() { return now; } };
  if (opener) Object.defineProperty(window, "opener", { value: {} });
  let visibility = hidden ? "hidden" : "visible";
  Object.defineProperty(window.document, "visibilityState", { get: () => visibility });
  window.eval(script);
  return {
    window, posted,
    beats: () => posted.filter((m) => !m.media),
    reports: () => posted.filter((m) => m.media),
    run(seconds) { for (let i = 0; i < seconds; i++) { now += 1000; if (tick) tick(); } },
    touch() { window.dispatchEvent(new window.Event("scroll")); },
    hide(h) { visibility = h ? "hidden" : "visible"; },
    get ticking() { return tick !== null; },
  };
}

// A media element that plays (or not) as the test says.
function medium(window, tag, { duration, playing = false, at = 0, ended = false }) {
  const element = window.document.createElement(tag);
  Object.defineProperty(element, "duration", { get: () => duration });
  Object.defineProperty(element, "paused", { get: () => !element.playing });
  Object.defineProperty(element, "ended", { get: () => element.hasEnded });
  Object.defineProperty(element, "currentTime", { get: () => element.at });
  element.playing = playing;
  element.at = at;
  element.hasEnded = ended;
  window.document.body.appendChild(element);
  return element;
}

// Reading: the first beat after 20 seconds with the words, then every 15.
{
  const p = page("https://read.test/a");
  p.run(19);
  assert.equal(p.beats().length, 0, "19 seconds send nothing");
  p.run(1);
  assert.deepEqual(p.beats()[0], { origin: "https://read.test", url: "https://read.test/a", title: "A page",
                                   kind: "page", seconds: 20, duration: 0, position: 0, channel: "",
                                   text: "some words to read", newVisit: true });
  p.touch();
  p.run(15);
  assert.equal(p.beats().length, 2);
  assert.equal(p.beats()[1].seconds, 15);
  assert.equal(p.beats()[1].newVisit, false);
  assert.equal(p.beats()[1].text, null);
}

// Untouched for a minute a visible page stops counting; input brings it back.
{
  const p = page("https://away.test/");
  p.run(59);
  assert.equal(p.beats().length, 3, "beats at 20, 35 and 50 seconds");
  p.run(60);
  assert.equal(p.beats().length, 3, "nothing counted while the person is away");
  p.touch();
  p.run(6);
  assert.equal(p.beats().length, 4);
  assert.equal(p.beats()[3].seconds, 15, "9 seconds before going away and 6 after");
}

// A hidden page counts nothing; a password field or an ad stops the count.
for (const [what, body, hidden] of [
  ["hidden", "<main>words</main>", true],
  ["password", "<main>words</main><input type=password>", false],
  ["ad", "<main>words</main><div class=ad-showing></div>", false],
]) {
  const p = page("https://stop.test/", body, { hidden });
  p.run(25);
  assert.equal(p.beats().length, 0, what);
}

// A page with a long video counts as a video watched before it plays; a short one does not.
{
  const p = page("https://video.test/watch", "<div id=description>About it</div>");
  medium(p.window, "video", { duration: 120.4, at: 0 });
  p.run(20);
  const beat = p.beats()[0];
  assert.equal(beat.kind, "video");
  assert.equal(beat.duration, 120);
  assert.equal(beat.text, "A page\n\nAbout it");
  const q = page("https://short.test/");
  medium(q.window, "video", { duration: 30 });
  q.run(20);
  assert.equal(q.beats()[0].kind, "page");
}

// Playing counts in a hidden tab, 30 seconds to the first beat, as audio.
{
  const p = page("https://listen.test/", "<span itemprop=author><span itemprop=name> Maker </span></span>",
                 { hidden: true });
  medium(p.window, "audio", { duration: 300, playing: true, at: 42.6 });
  p.run(29);
  assert.equal(p.beats().length, 0);
  p.run(1);
  assert.deepEqual([p.beats()[0].kind, p.beats()[0].seconds, p.beats()[0].position, p.beats()[0].channel],
                   ["audio", 30, 43, "Maker"]);
}

// An address change in the page starts a new visit.
{
  const p = page("https://spa.test/one");
  p.run(20);
  p.window.history.pushState({}, "", "/two");
  p.touch();
  p.run(20);
  assert.deepEqual(p.beats().map((b) => [b.url, b.seconds, b.newVisit]),
                   [["https://spa.test/one", 20, true], ["https://spa.test/two", 20, true]]);
}

// The words are cut at 20000 UTF-16 units.
{
  const p = page("https://long.test/", `<article>${"字".repeat(25000)}</article>`);
  p.run(20);
  assert.equal(p.beats()[0].text.length, 20000);
}

// Nothing at all on http, in a pop-up, or twice in one page.
for (const [url, options] of [["http://plain.test/", {}], ["https://popup.test/", { opener: true }]]) {
  const p = page(url, "<main>words</main>", options);
  assert.equal(p.ticking, false, url);
  assert.equal(p.window.__velkRead, undefined, url);
}
{
  const p = page("https://twice.test/");
  p.window.eval(script);
  p.run(20);
  assert.equal(p.beats().length, 1, "a second run of the script adds no counter");
}

// Playing reports: a change of state each, and an end always.
{
  const p = page("https://media.test/");
  const v = medium(p.window, "video", { duration: 100 });
  const fire = (type) => v.dispatchEvent(new p.window.Event(type));
  v.playing = true; v.at = 1;
  fire("play");
  fire("playing");
  v.playing = false;
  fire("pause");
  v.hasEnded = true;
  fire("ended");
  assert.deepEqual(p.reports().map((r) => [r.playing, r.ended]), [[true, false], [false, false], [false, true]]);
  p.window.document.body.dispatchEvent(new p.window.Event("play"));
  assert.equal(p.reports().length, 3, "only media elements report");
}
