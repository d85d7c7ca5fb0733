import { beforeAll, describe, expect, it } from "vitest";
import { i18next, initTexts } from "../../src/i18n";
import { buildChoices, choseRecord, enterDoes, type ChoiceInput } from "../../src/box/choices";
import { BOX_CHORDS, boxKey, wrap, type PressedKey } from "../../src/box/keys";
import { labelWords, relatedQuestion } from "../../src/box/held";
import { pageOf } from "../../src/box/page";
import {
  badge, boxWidth, cleanSnippet, isImageName, isQuestion, isWeChatPath, laneLabel, laneOrder, matchCommands, matchViews,
  rowIcon, rowsFromHits, rowsFromReadings, shortPath, validHits, type Row,
} from "../../src/box/rules";

beforeAll(() => initTexts("en"));

const wording = { wechat: "WeChat", copies: (count: number) => `+${count}`, read: "Read", watched: "Watched" };

describe("question test", () => {
  it.each([
    ["three plain words", false],
    ["four plain words here", true],
    ["  what?  ", true],
    ["护照？", true],
    ["我的护照什么时候到", true],
    ["我的护照什么时", false],
    ["", false],
  ])("%j is a question: %s", (text, question) => {
    expect(isQuestion(text)).toBe(question);
  });
});

describe("lane order", () => {
  it.each([
    ["   ", 0, 0, true, []],
    ["tax", 0, 0, true, ["keep", "ask", "web"]],
    ["tax", 0, 0, false, ["ask", "web"]],
    ["tax", 0, 3, true, ["mine", "ask", "web", "keep"]],
    ["where is my tax form", 0, 3, true, ["mine", "ask", "web", "keep"]],
    ["where is my tax form", 1, 3, true, ["go", "mine", "ask", "web", "keep"]],
    ["example.org", 0, 3, true, ["web", "mine", "ask", "keep"]],
    ["example.org", 0, 0, true, ["web", "ask", "keep"]],
    ["drive", 1, 0, true, ["go", "ask", "web", "keep"]],
    ["milk\n eggs", 0, 2, true, ["keep", "mine", "ask", "web"]],
    ["example.org\nexample.com", 0, 0, true, ["keep", "ask", "web"]],
  ] as const)("%j with %i places and %i rows, keepable %s", (text, places, found, canKeep, lanes) => {
    expect(laneOrder(text, places, found, canKeep)).toEqual(lanes);
  });
});

describe("view and command matching", () => {
  const views = [
    { id: "drive", names: ["Drive", "云盘"] },
    { id: "dashboard", names: ["Library", "资料库"] },
  ];
  it.each([
    ["dr", ["drive"]],
    ["  LIB ", ["dashboard"]],
    ["d", []],
    ["云", ["drive"]],
    ["drives", []],
  ])("%j names the views %j", (text, found) => {
    expect(matchViews(text, views)).toEqual(found);
  });

  it.each([
    ["new", ["newTab"]],
    ["n", []],
    ["录", ["record"]],
    ["新", ["newTab"]],
    ["新し", ["newTab"]],
    ["録", ["record"]],
    ["rec", ["record"]],
  ])("%j names the commands %j", (text, found) => {
    expect(matchCommands(text)).toEqual(found);
  });
});

describe("small rules", () => {
  it.each([
    ["/a/b/c/d/e", "…/c/d/e"],
    ["/a/b/c/d", "/a/b/c/d"],
    ["C:\\Users\\me\\Documents\\work\\plan.txt", "…/Documents/work/plan.txt"],
    ["archive:///x/y.zip!/docs/a.txt", "/x/y.zip › a.txt"],
    ["archive:///a/b/c/d/e/f.TAR.GZ!/m/n.txt", "…/d/e/f.TAR.GZ › n.txt"],
    ["archive:///a/b/y.doc!/a.txt", "…/b/y.doc!/a.txt"],
  ])("the short form of %j is %j", (path, short) => {
    expect(shortPath(path)).toBe(short);
  });

  it.each([
    ["backup.tar.gz", "GZ"],
    ["README", "file"],
    ["/docs/plan.pdf", "PDF"],
    ["/dotted.dir/notes", "file"],
  ])("the badge of %j is %j", (name, shown) => {
    expect(badge(name)).toBe(shown);
  });

  const container = "/Users/me/Library/Containers/com.tencent.xinWeChat/Data/";
  it.each([
    [`${container}Documents/xwechat_files/wxid_1/msg/file/2024-05/a.pdf`, true],
    [`${container}Library/Application Support/com.tencent.xinWeChat/2.0b4/abc/Message/MessageTemp/def/File/a.pdf`, true],
    [`${container}Documents/xwechat_files/wxid_1/a/msg/file/a.pdf`, false],
    ["/Users/me/Documents/msg/file/a.pdf", false],
  ])("%j is a WeChat file: %s", (path, wechat) => {
    expect(isWeChatPath(path)).toBe(wechat);
  });

  it.each([
    ["  **tax** form ", "tax form"],
    ["a *b* c", "a *b* c"],
  ])("snippet %j cleans to %j", (snippet, clean) => {
    expect(cleanSnippet(snippet)).toBe(clean);
  });

  it.each([
    ["IMG_1.HEIC", true],
    ["scan.tif", true],
    ["photo.jpeg", true],
    ["notes.txt", false],
    ["jpg", false],
  ])("%j is a picture: %s", (name, picture) => {
    expect(isImageName(name)).toBe(picture);
  });

  it.each([
    [{ kind: "hint", lane: "web" }, "globe"],
    [{ kind: "hint", lane: "go" }, "dashboard"],
    [{ kind: "command", lane: "go", command: "record" }, "microphone"],
    [{ kind: "command", lane: "go", command: "newTab" }, "plus"],
    [{ kind: "app", lane: "go", view: "settings" }, "gear"],
    [{ kind: "app", lane: "go", view: "drive" }, "dashboard"],
    [{ kind: "keepPage", lane: "keep" }, "bookmark"],
    [{ kind: "heldRelated", lane: "mine" }, "magnifier"],
  ] as const)("the icon of %j is %s", (row, icon) => {
    expect(rowIcon(row)).toBe(icon);
  });
});

describe("box width", () => {
  it.each([
    ["short", 0, 1600, 640],
    ["x".repeat(80), 0, 1600, 920],
    ["x".repeat(200), 0, 1600, 960],
    ["a\nb", 0, 1600, 820],
    ["短".repeat(40), 0, 1600, 920],
    ["short", 700, 1600, 700],
    ["x".repeat(200), 0, 800, 768],
  ])("%j under an anchor of %i in a window of %i is %i wide", (text, anchor, window, width) => {
    expect(boxWidth(text, anchor, window)).toBe(width);
  });
});

describe("rows from hits", () => {
  it("keeps only objects with a text path and name", () => {
    expect(validHits([{ path: "/a", name: "a" }, { path: 3, name: "b" }, null, "x", { path: "/c" }])).toEqual([{ path: "/a", name: "a" }]);
    expect(validHits({ path: "/a", name: "a" })).toEqual([]);
  });

  it("lists this machine's hits first, then each device's in name order", () => {
    const hits = [
      { path: "/z1", name: "z1", origin_device: "Zed" },
      { path: "/m1", name: "m1" },
      { path: "/a1", name: "a1", origin_device: "Ann" },
      { path: "/z2", name: "z2", origin_device: "Zed" },
      { path: "/m2", name: "m2" },
    ];
    const rows = rowsFromHits(hits, wording, "en");
    expect(rows.map((row) => [row.title, row.section])).toEqual([
      ["m1", undefined], ["m2", undefined], ["a1", "From Ann"], ["z1", "From Zed"], ["z2", "From Zed"],
    ]);
    expect(rows.map((row) => row.id)).toEqual(["file-0-/m1", "file-1-/m2", "file-2-/a1", "file-3-/z1", "file-4-/z2"]);
  });

  it.each([
    ["en", "This computer"],
    ["zh", "本机"],
  ])("marks each hit with the device it came from (%s)", (language, here) => {
    const t = i18next.getFixedT(language) as (key: string) => string;
    const rows = rowsFromHits([{ path: "/a1", name: "a1", origin_device: "Ann's desk" }, { path: "/m1", name: "m1" }], wording);
    expect(rows.map((row) => [row.title, laneLabel(row, t)])).toEqual([["m1", here], ["a1", "Ann's desk"]]);
  });

  it("words each part of a row", () => {
    const [row] = rowsFromHits([{
      path: "/Users/me/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files/w/msg/file/x/bill.pdf",
      name: "",
      snippet: "**due** 3 May ",
      copies: ["/b", "/c"],
      provenance: { extraction_type: "ocr", ocr_engine: "vision_fast", ocr_confidence: 0.914 },
    }], wording);
    expect(row).toMatchObject({ title: "bill.pdf", subtitle: "WeChat · +2", snippet: "due 3 May", badge: "PDF", producer: "OCR · vision fast · 91% sure" });
  });

  it.each([
    [{ unread: "waiting_for_ocr" }, "not read yet — waiting for OCR"],
    [{ unread: "odd_reason" }, "odd reason"],
    [{ provenance: { extraction_type: "archive_extract" } }, "Archive contents"],
    [{ provenance: { extraction_type: "sheet_reader_v2" } }, undefined],
    [{}, undefined],
  ])("a hit with %j is produced by %j", (extra, producer) => {
    const [row] = rowsFromHits([{ path: "/a/b.txt", name: "b.txt", ...extra }], wording);
    expect(row.producer).toBe(producer);
  });
});

describe("rows from readings", () => {
  it.each([
    [{ url: "u", open: "o", title: "", domain: "site.org", kind: "page" }, { title: "site.org", subtitle: "site.org", section: "Read" }],
    [{ url: "u", open: "o", title: "Talk", domain: "v.com", kind: "video", channel: "Chan", position: 65.4, duration: 600 },
      { title: "Talk", subtitle: "Chan · 1:05 / 10:00", section: "Watched" }],
    [{ url: "u", open: "o", title: "Song", domain: "v.com", kind: "audio" }, { subtitle: "v.com", section: "Watched" }],
  ])("%j becomes %j", (reading, shown) => {
    const [row] = rowsFromReadings([reading], wording);
    expect(row).toMatchObject({ ...shown, url: "o", read: "u", kind: "read", lane: "mine" });
  });
});

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}${JSON.stringify(values)}` : key);
const views = [{ id: "drive", names: ["Drive"] }, { id: "settings", names: ["Settings"] }];
const fileRow: Row = { id: "file-0-/a.txt", kind: "file", lane: "mine", title: "a.txt", path: "/a.txt" };

function input(extra: Partial<ChoiceInput>): ChoiceInput {
  return { query: "", rows: [], current: true, held: [], views, viewTitle: (id) => id, webSearching: false, languageTag: "en", ...extra };
}
const kinds = (rows: Row[]) => rows.map((row) => row.kind);

describe("choice list", () => {
  it.each([
    ["", ["heldAsk", "heldRelated", "heldKeep", "heldOpen"]],
    ["anything at all", ["heldAsk", "heldRelated", "heldKeep", "heldOpen"]],
  ])("with files held and %j typed it offers the four held choices", (query, shown) => {
    const rows = buildChoices(input({ query, held: ["/x/a.pdf", "/x/b.pdf"], rows: [fileRow] }), t);
    expect(kinds(rows)).toEqual(shown);
    expect(rows[0].title).toBe('box.held.ask{"name":"2"}');
  });

  it("names a single held file", () => {
    expect(buildChoices(input({ held: ["/x/a.pdf"] }), t)[3].title).toBe('box.held.open{"name":"a.pdf"}');
  });

  it("offers the page, a hint per lane and every view when nothing is typed", () => {
    const rows = buildChoices(input({ page: { url: "https://p.org/", title: "P" } }), t);
    expect(rows.map((row) => row.id)).toEqual(["keep-page", "hint-mine", "hint-web", "hint-keep", "hint-go", "hint-ask", "app-drive", "app-settings"]);
  });

  it("offers only places and addresses while results are not current", () => {
    expect(kinds(buildChoices(input({ query: "dr", current: false }), t))).toEqual(["app"]);
    expect(kinds(buildChoices(input({ query: "example.org", current: false }), t))).toEqual(["web"]);
    expect(kinds(buildChoices(input({ query: "tax", current: false, rows: [fileRow] }), t))).toEqual([]);
  });

  it("puts the found rows under a search choice when current", () => {
    const rows = buildChoices(input({ query: "tax", rows: [fileRow, fileRow] }), t);
    expect(kinds(rows)).toEqual(["search", "file", "file", "ask", "web", "keep"]);
    expect(rows[0].subtitle).toBe('box.found{"count":2}');
  });

  it("turns the ask and keep lanes to the page when one is open", () => {
    const rows = buildChoices(input({ query: "note", page: { url: "https://p.org/", title: "P" } }), t);
    expect(kinds(rows)).toEqual(["keepPage", "keep", "askPage", "web"]);
  });

  it("shows a web look-up's quotes and links only for its own query", () => {
    const web = {
      q: "gold price",
      quotes: [{ symbol: "XAU", price: 2300.5, currency: "USD", source: "Feed", as_of: "2026-03-02T09:15:00Z", url: "https://q" }],
      links: [{ title: "Gold", url: "https://g", site: "g.org", published: "2026-03-01T10:00:00Z" }],
    };
    const rows = buildChoices(input({ query: "gold price", web }), t).filter((row) => row.lane === "web");
    expect(rows.map((row) => [row.kind, row.title, row.subtitle])).toEqual([
      ["world", "XAU 2300.5 USD", "Feed · 09:15 UTC"],
      ["world", "Gold", "g.org · 2026-03-01"],
      ["web", 'box.searchWeb{"words":"gold price"}', undefined],
    ]);
    expect(kinds(buildChoices(input({ query: "gold", web }), t).filter((row) => row.lane === "web"))).toEqual(["web"]);
  });

  it("offers a named command before the named views", () => {
    const rows = buildChoices(input({ query: "new", views: [{ id: "newsroom", names: ["Newsroom"] }] }), t);
    expect(rows.slice(0, 2).map((row) => row.id)).toEqual(["command-newTab", "app-newsroom"]);
  });

  it.each([
    [undefined, ""],
    [{ id: "h", kind: "hint", lane: "mine", title: "x" }, ""],
    [{ id: "c", kind: "command", lane: "go", title: "x", command: "record" }, "box.cmd.record.does"],
    [{ id: "a", kind: "app", lane: "go", title: "Drive" }, 'box.does.app{"title":"Drive"}'],
  ] as const)("Enter on %j does %j", (first, does) => {
    expect(enterDoes(first as Row | undefined, t)).toBe(does);
  });

  it("records the choice with its place and this query's meaning only", () => {
    const choices = buildChoices(input({ query: "tax", rows: [fileRow] }), t);
    expect(choseRecord("tax", choices, choices[3], "web", true, { typed: "tax", lane: "ask" })).toEqual({
      typed: "tax", first_lane: "mine", chosen_lane: "web", place: 3, how: "web", on_page: true, meaning_first: "ask",
    });
    expect(choseRecord("tax", [], fileRow, "click", false, { typed: "ta", lane: "ask" })).toMatchObject({ first_lane: "", place: 0, meaning_first: null });
  });
});

describe("keyboard table", () => {
  const key = (name: string, extra: Partial<PressedKey> = {}): PressedKey =>
    ({ key: name, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, composing: false, ...extra });
  const middle = { before: "one\ntw", after: "o\nthree" };
  const lastLine = { before: "one\ntwo", after: "" };
  const firstLine = { before: "o", after: "ne\ntwo" };
  it.each([
    [key("Escape"), undefined, { type: "close" }],
    [key("ArrowDown"), undefined, { type: "move", by: 1 }],
    [key("ArrowDown"), middle, undefined],
    [key("ArrowDown"), lastLine, { type: "move", by: 1 }],
    [key("ArrowUp"), firstLine, { type: "move", by: -1 }],
    [key("ArrowUp"), lastLine, undefined],
    [key("Enter"), undefined, { type: "enter" }],
    [key("Enter", { shiftKey: true }), undefined, { type: "newline" }],
    [key("Enter", { metaKey: true }), undefined, { type: "lane", lane: "ask" }],
    [key("Enter", { altKey: true }), undefined, { type: "lane", lane: "keep" }],
    [key("Enter", { ctrlKey: true }), undefined, { type: "lane", lane: "web" }],
    [key("Enter", { shiftKey: true, metaKey: true }), undefined, { type: "lane", lane: "ask" }],
    [key("Backspace", { shiftKey: true, metaKey: true }), undefined, { type: "forget" }],
    [key("Backspace"), undefined, undefined],
    [key("Enter", { composing: true }), undefined, undefined],
    [key("Escape", { composing: true }), undefined, undefined],
    [key("a"), undefined, undefined],
  ])("%j at %j is %j", (pressed, caret, action) => {
    expect(boxKey(pressed, caret)).toEqual(action);
  });

  // The hints name what the table binds: each chord, pressed, does its action.
  it.each([
    ["enter", { type: "enter" }],
    ["newLine", { type: "newline" }],
    ["ask", { type: "lane", lane: "ask" }],
    ["keep", { type: "lane", lane: "keep" }],
    ["web", { type: "lane", lane: "web" }],
    ["forget", { type: "forget" }],
  ] as const)("the %s hint's chord is bound to %j", (hint, action) => {
    const keys: readonly string[] = BOX_CHORDS[hint];
    const last = keys[keys.length - 1];
    const pressed = key(last === "enter" ? "Enter" : "Backspace", {
      metaKey: keys.includes("command"), ctrlKey: keys.includes("control"),
      altKey: keys.includes("option"), shiftKey: keys.includes("shift"),
    });
    expect(boxKey(pressed)).toEqual(action);
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [0, 1, 0, 0],
  ])("moving from %i by %i among %i lands on %i", (from, by, count, to) => {
    expect(wrap(from, by, count)).toBe(to);
  });
});

describe("active web page", () => {
  const tabs = (url: string, title = "") => ({ tabs: [{ id: "A", url, title, loading: false, playing: false }], active: "A" });
  it.each([
    [tabs("HTTPS://a.example.org/x", "A page"), { url: "HTTPS://a.example.org/x", title: "A page" }],
    [tabs("http://b.example.org/"), { url: "http://b.example.org/", title: "b.example.org" }],
    [tabs("about:blank"), undefined],
    [{ ...tabs("https://a.org/"), active: "B" }, undefined],
    [null, undefined],
  ])("%j gives %j", (snapshot, page) => {
    expect(pageOf(snapshot)).toEqual(page);
  });
});

describe("what relates to held files", () => {
  const labels = [{ en: "beach", zh: "海滩" }, { en: "dog", zh: "" }, { en: "sun", zh: "太阳" }, { en: "sea", zh: "海" }];
  it.each([
    ["zh", "海滩 dog 太阳"],
    ["zh-TW", "海滩 dog 太阳"],
    ["en", "beach dog sun"],
  ])("a picture's first three labels in %s read %j", (language, words) => {
    expect(labelWords(labels, language)).toBe(words);
  });

  it("gives no words for an answer that is not a list", () => {
    expect(labelWords({ en: "beach" }, "en")).toBe("");
  });

  it.each([
    ["", ["/docs/tax.return.pdf", "/b.txt"], "tax.return"],
    ["", ["/docs/README"], "README"],
    ["what is this", ["/p/a.jpg"], "what is this"],
  ])("typed %j with %j asks %j", async (query, held, question) => {
    expect(await relatedQuestion(query, held, "en")).toBe(question);
  });
});
