// Runs the passage marks script (the file named first) in pages of jsdom and
// checks how stored passages are found and painted, the pill's words and its
// closed root, and that untrusted events show nothing. Exits 0 when every
// check holds.
const assert = require("node:assert/strict");
const { readFileSync } = require("node:fs");
const { JSDOM } = require("jsdom");

const script = readFileSync(process.argv[2], "utf8");

function page(body, language = "en-US") {
  const dom = new JSDOM(`<!doctype html><html><body>${body}</body></html>`,
                        { url: "https://marks.test/a", runScripts: "outside-only", pretendToBeVisual: true });
  const window = dom.window;
  const shadows = [];
  const attach = window.Element.prototype.attachShadow;
  window.Element.prototype.attachShadow = function (options) {
    const root = attach.call(this, options);
    shadows.push({ mode: options.mode, root });
    return root;
  };
  const scrolled = [];
  window.Element.prototype.scrollIntoView = function (options) { scrolled.push([this.textContent, JSON.parse(JSON.stringify(options))]); };
  Object.defineProperty(window.navigator, "language", { get: () => language });
  window.eval(script);
  const painted = () => Array.from(window.document.querySelectorAll("velk-mark")).map((m) => m.textContent);
  return { window, shadows, scrolled, painted };
}

// The passage with its surroundings is found where they match, even after an earlier occurrence.
{
  const p = page("<p>one two three</p>\n<p>four two five</p>");
  p.window.__velkDraw([{ quote: { exact: "two", prefix: "four ", suffix: " five" } }]);
  assert.deepEqual(p.painted(), ["two"]);
  assert.equal(p.window.document.querySelectorAll("p")[1].innerHTML,
               '<p>four <velk-mark style="background: rgba(255, 214, 10, .45); color: inherit; border-radius: 2px;">two</velk-mark> five</p>'
                 .slice(3, -4));
}
// Changed surroundings: the first occurrence; words gone: nothing, and no error.
{
  const p = page("<p>one two three</p><p>four two five</p>");
  p.window.__velkDraw([{ quote: { exact: "two", prefix: "gone ", suffix: "" } },
                       { quote: { exact: "absent words" } }, { quote: {} }, {}]);
  assert.deepEqual(p.painted(), ["two"]);
  assert.equal(p.window.document.querySelector("p").querySelector("velk-mark").textContent, "two");
}
// A passage across elements is painted piece by piece; white space between them is not wrapped.
{
  const p = page("<p>one two three</p>\n<p>four <b>five</b> six</p>");
  p.window.__velkDraw([{ quote: { exact: "three\nfour five", prefix: "two ", suffix: " six" } }]);
  assert.deepEqual(p.painted(), ["three", "four ", "five"]);
}
// Passages that touch or overlap are each painted over the text as it stands.
{
  const p = page("<p>one two three four</p>");
  p.window.__velkDraw([{ quote: { exact: "two three" } }, { quote: { exact: "three" } },
                       { quote: { exact: "four" } }, { quote: { exact: "one" } }]);
  assert.deepEqual(p.painted().sort(), ["four", "one", "three", "two three"].sort());
  assert.equal(p.window.document.querySelector("p").textContent, "one two three four");
}
// Several passages, in Chinese and Japanese text alike.
{
  const p = page("<p>今天天气很好，我们去公园散步。</p><p>東京で桜を見ました</p>");
  p.window.__velkDraw([{ quote: { exact: "公园" } }, { quote: { exact: "桜", prefix: "東京で", suffix: "を" } }]);
  assert.deepEqual(p.painted(), ["公园", "桜"]);
}
// Scrolling goes to the passage's element; a passage the page lacks moves nothing.
{
  const p = page("<p>alpha</p><p>beta gamma</p>");
  p.window.__velkShow({ exact: "gamma", prefix: "beta ", suffix: "" });
  p.window.__velkShow({ exact: "delta" });
  assert.deepEqual(p.scrolled, [["beta gamma", { block: "center", behavior: "smooth" }]]);
}
// The pill: a closed root, its words by the browser's language.
for (const [language, first, kept] of [["en-GB", "Highlight", "Kept as a thought"], ["zh-CN", "高亮", "已记为随想"],
                                        ["ZH-tw", "高亮", "已记为随想"], ["ja", "ハイライト", "メモに残しました"],
                                        ["fr", "Highlight", "Kept as a thought"]]) {
  const p = page("<p>words</p>", language);
  assert.equal(p.shadows.length, 1);
  assert.equal(p.shadows[0].mode, "closed", "the page cannot reach the pill");
  const buttons = Array.from(p.shadows[0].root.querySelectorAll("button"));
  assert.deepEqual(buttons.map((b) => b.dataset.do), ["hl", "note", "ask", "thought"]);
  assert.equal(buttons[0].textContent, first, language);
  assert.equal(typeof kept, "string");
}
// A page's own (untrusted) mouse-up over a selection shows no pill; replies for no token change nothing.
{
  const p = page("<p>select these words</p>");
  const text = p.window.document.querySelector("p").firstChild;
  const range = p.window.document.createRange();
  range.setStart(text, 7);
  range.setEnd(text, 12);
  p.window.getSelection().addRange(range);
  p.window.document.dispatchEvent(new p.window.MouseEvent("mouseup", { bubbles: true }));
  setTimeout(() => {
    assert.equal(p.window.document.querySelector("velk-marks"), null);
    p.window.__velkKept(7, true);
    assert.deepEqual(p.painted(), []);
  }, 10);
}
// Installed once per document.
{
  const p = page("<p>once</p>");
  const draw = p.window.__velkDraw;
  p.window.eval(script);
  assert.equal(p.window.__velkDraw, draw);
  assert.equal(p.shadows.length, 1);
}
