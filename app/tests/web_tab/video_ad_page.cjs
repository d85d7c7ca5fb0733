// Runs the video-ad script (the file named first) in pages of jsdom and checks
// what it leaves: on the video site the player data loses its advertisements
// whichever way the page reads them and the ad boxes get hidden; elsewhere
// nothing changes. Exits 0 when every check holds.
const assert = require("node:assert/strict");
const { readFileSync } = require("node:fs");
const { JSDOM } = require("jsdom");

const script = readFileSync(process.argv[2], "utf8");

function page(url) {
  const dom = new JSDOM("<!doctype html><html><head></head><body></body></html>", { url, runScripts: "outside-only" });
  // jsdom has no fetch; the script wraps Response.prototype.json as a browser's.
  dom.window.eval("window.Response = class { constructor(v) { this.v = v; } json() { return Promise.resolve(this.v); } };");
  dom.window.eval(script);
  return dom.window;
}

const withAds = () => ({ adPlacements: [1], playerAds: [2], videoDetails: { id: "x" }, playerResponse: { adSlots: [3], streamingData: {} } });

(async () => {
  for (const url of ["https://www.youtube.com/watch?v=1", "https://youtube-nocookie.com/embed/1"]) {
    const window = page(url);
    assert.equal(window.__velkYoutube, true, url);
    const parsed = window.JSON.parse(JSON.stringify(withAds()));
    assert.deepEqual(Object.keys(parsed).sort(), ["playerResponse", "videoDetails"], url);
    assert.deepEqual(Object.keys(parsed.playerResponse), ["streamingData"], url);
    const fetched = await new window.Response(withAds()).json();
    assert.equal("playerAds" in fetched, false, url);
    window.ytInitialPlayerResponse = withAds();
    assert.equal("adPlacements" in window.ytInitialPlayerResponse, false, url);
    const style = window.document.head.querySelector("style");
    assert.ok(style && style.textContent.includes("#player-ads") && style.textContent.endsWith("{ display: none !important; }"), url);
    // A second run in the same frame wraps nothing twice.
    const once = window.JSON.parse;
    window.eval(script);
    assert.equal(window.JSON.parse, once, url);
    window.close();
  }
  for (const url of ["https://example.com/", "https://notyoutube.com/watch", "https://youtube.com.evil.test/"]) {
    const window = page(url);
    assert.equal(window.__velkYoutube, undefined, url);
    assert.deepEqual(Object.keys(window.JSON.parse(JSON.stringify(withAds()))).length, 4, url);
    assert.equal(window.document.head.querySelector("style"), null, url);
    window.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
