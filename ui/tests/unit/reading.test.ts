// The reading memory in the interface: marks following the address with
// late answers dropped, snippets split into text, history filters and day
// headings, the play list's order, and the layer panel's reading of answers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { activePage, loadPanel, readPassages, type PanelState } from "../../src/layer/panel";
import {
  clock, dayOf, passes, played, readHistory, snippetPieces, stepPlay, withDays, type Filter, type HistoryRow,
} from "../../src/web/reading";
import { WebStore } from "../../src/web/store";
import type { WebTabs } from "../../src/webTabs";

const AREA = { x: 0, y: 40, width: 800, height: 600 };
const tabs = (url: string, id = "1"): WebTabs => ({ tabs: [{ id, url, title: "", loading: false, playing: false }], active: id });

// A core whose answers are promises the test settles in the order it likes.
function heldCore() {
  const calls: { cmd: string; args?: Record<string, unknown>; settle: (value: unknown) => void; fail: (why: string) => void }[] = [];
  const invoke = (cmd: string, args?: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => calls.push({ cmd, args, settle: resolve, fail: (why) => reject(new Error(why)) }));
  const of = (cmd: string) => calls.filter((call) => call.cmd === cmd);
  return { calls, invoke, of };
}
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("marks follow the current address", () => {
  let core: ReturnType<typeof heldCore>;
  let store: WebStore;
  beforeEach(() => {
    core = heldCore();
    store = new WebStore(core.invoke, () => "en", async () => undefined);
  });

  it("drops an answer for an address left meanwhile, and one that arrives after a keep", async () => {
    store.takeTabs(tabs("https://a.test/"));
    store.changed({ tab: "1", url: "https://b.test/" });
    expect(core.of("web_marks").map((call) => call.args)).toEqual([{ url: "https://a.test/" }, { url: "https://b.test/" }]);
    core.of("web_marks")[1].settle({ kept: false, liked: false, note: "" });
    core.of("web_marks")[0].settle({ kept: true, liked: true, note: "about a" });
    await flush();
    expect(store.snapshot().marks).toEqual({ kept: false, liked: false, note: "" });

    store.changed({ tab: "1", url: "https://c.test/" });
    const keeping = store.keep();
    core.of("web_keep")[0].settle(null);
    await keeping;
    core.of("web_marks")[2].settle({ kept: false, liked: false, note: "" });
    await flush();
    expect(store.snapshot().marks.kept).toBe(true);
  });

  it("resets on a blank address without asking, and marks the page kept on web-marked for it alone", async () => {
    store.takeTabs(tabs("https://a.test/"));
    core.of("web_marks")[0].settle({ kept: true, liked: true, note: "n" });
    await flush();
    store.toggleNote();
    expect(store.snapshot().editor).toBe("n");
    store.changed({ tab: "1", url: "about:blank" });
    expect(store.snapshot()).toMatchObject({ marks: { kept: false, liked: false, note: "" }, editor: null });
    expect(core.of("web_marks")).toHaveLength(1);
    store.changed({ tab: "1", url: "https://d.test/" });
    store.marked("https://other.test/");
    expect(store.snapshot().marks.kept).toBe(false);
    store.marked("https://d.test/");
    core.of("web_marks")[1].settle({ kept: false, liked: false, note: "" });
    await flush();
    expect(store.snapshot().marks.kept).toBe(true);
  });

  it("saves the note as typed and keeps it trimmed; a failure stays in the error line with the editor open", async () => {
    store.takeTabs(tabs("https://a.test/"));
    core.of("web_marks")[0].settle({ kept: true, liked: false, note: "" });
    await flush();
    store.toggleNote();
    store.typeNote("  words to find  \n");
    let saving = store.saveNote();
    core.of("web_note")[0].fail("The disk is full.");
    await saving;
    expect(store.snapshot()).toMatchObject({ error: "The disk is full.", editor: "  words to find  \n" });
    saving = store.saveNote();
    core.of("web_note")[1].settle(null);
    await saving;
    expect(core.of("web_note")[1].args).toEqual({ url: "https://a.test/", body: "  words to find  \n" });
    expect(store.snapshot()).toMatchObject({ editor: null, marks: { note: "words to find" } });
  });
});

describe("the play list", () => {
  it.each([
    ["forward", { tab: "7", urls: ["a", "b"], at: 0 }, 1, { tab: "7", urls: ["a", "b"], at: 1 }, "b"],
    ["past the last", { tab: "7", urls: ["a", "b"], at: 1 }, 1, null, null],
    ["back from the first", { tab: "7", urls: ["a", "b"], at: 0 }, -1, { tab: "7", urls: ["a", "b"], at: 0 }, null],
  ] as const)("steps %s", (_, list, by, next, load) => {
    expect(stepPlay({ ...list, urls: [...list.urls] }, by)).toEqual({ list: next && { ...next, urls: [...next.urls] }, load });
  });

  it("plays in a new tab, follows its end and the media keys, and stops after the last", async () => {
    const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
    const store = new WebStore(async (cmd, args) => {
      calls.push({ cmd, args });
      return cmd === "web_new_tab" ? 7 : null;
    }, () => "en", async () => undefined);
    await store.play(["https://v.test/1", "https://v.test/2", "https://v.test/3"], AREA);
    store.mediaKey({ previous: true });
    store.mediaEnded({ tab: 8 });
    store.mediaEnded({ tab: 7 });
    store.mediaKey({ next: true });
    store.mediaKey({ next: true });
    store.mediaKey({ tab: 3, play: true });
    store.mediaKey({ tab: 3 });
    expect(calls).toEqual([
      { cmd: "web_new_tab", args: { url: "https://v.test/1", ...AREA } },
      { cmd: "web_load", args: { id: 7, url: "https://v.test/2" } },
      { cmd: "web_load", args: { id: 7, url: "https://v.test/3" } },
      { cmd: "web_media", args: { id: 3, play: true } },
      { cmd: "web_media", args: { id: 3, play: false } },
    ]);
    expect(store.snapshot().play).toBeNull();
  });
});

describe("snippets", () => {
  it.each([
    ["plain", "no marks", [["no marks", false]]],
    ["marked words", "a <b>word</b> and <b>two</b>", [["a ", false], ["word", true], [" and ", false], ["two", true]]],
    ["markup that is not the marks stays text", "<B>x</B> <img src=x onerror=1><b>y</b>", [["<B>x</B> <img src=x onerror=1>", false], ["y", true]]],
    ["an unclosed mark", "before <b>after", [["before <b>after", false]]],
    ["an empty mark", "a<b></b>b", [["a", false], ["b", false]]],
  ] as const)("%s", (_, snippet, pieces) => {
    expect(snippetPieces(snippet).map((piece) => [piece.text, piece.marked])).toEqual(pieces);
  });
});

describe("the page history", () => {
  const row = (change: Partial<HistoryRow>) => readHistory([{ url: "https://p.test/", ...change }])[0];

  it("reads rows defensively and opens the row's own address when it has one", () => {
    expect(readHistory({ rows: [] })).toEqual([]);
    expect(readHistory([null, { url: "" }, { url: 3 }])).toEqual([]);
    expect(row({ title: 4 as unknown as string })).toMatchObject({ title: "", open: "https://p.test/", kind: "page", at: 0 });
    expect(row({ open: "https://p.test/#t=3" }).open).toBe("https://p.test/#t=3");
  });

  it.each([
    ["a read page", { read: true }, ["all", "read"]],
    ["a watched video", { read: true, kind: "video" }, ["all", "watched"]],
    ["a kept page, not read", { kept: true }, ["all", "kept"]],
    ["a liked page", { liked: true }, ["all", "marked"]],
    ["a page with highlights", { highlights: 2 }, ["all", "marked"]],
    ["a page with a note", { note: "n" }, ["all", "marked"]],
  ] as const)("%s passes %s", (_, change, filters) => {
    const all: Filter[] = ["all", "read", "watched", "kept", "marked"];
    expect(all.filter((filter) => passes(row(change), filter))).toEqual(filters);
  });

  it("writes a heading each time the day changes from the row before", () => {
    const now = new Date(2026, 2, 10, 15, 0).getTime();
    const midnight = new Date(2026, 2, 10, 0, 0).getTime();
    const at = (ms: number) => row({ at: Math.floor(ms / 1000) });
    expect(dayOf(midnight, now)).toBe("today");
    expect(dayOf(midnight - 1000, now)).toBe("yesterday");
    expect(dayOf(midnight - 86_400_000, now)).toBe("yesterday");
    expect(dayOf(midnight - 86_401_000, now)).toBe("2026-03-08");
    const rows = [at(now), at(midnight), at(midnight - 1000), at(midnight - 90_000_000), at(now)];
    expect(withDays(rows, now).map((entry) => entry.heading)).toEqual(["today", null, "yesterday", "2026-03-08", "today"]);
  });

  it("tells media times and how much was played", () => {
    expect([clock(0), clock(59.5), clock(61.4), clock(3599.6)]).toEqual(["0:00", "1:00", "1:01", "60:00"]);
    expect(played(row({ kind: "video", position: 30, duration: 120 }))).toBe(0.25);
    expect(played(row({ kind: "video", position: 500, duration: 120 }))).toBe(1);
    expect(played(row({ kind: "video", duration: 0 }))).toBeNull();
    expect(played(row({ position: 3, duration: 10 }))).toBeNull();
  });
});

describe("the layer's page panel", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["no active tab", { tabs: [{ id: "1", url: "https://a.test/" }], active: null }, null],
    ["a new tab", { tabs: [{ id: "1", url: "about:blank" }], active: "1" }, null],
    ["a local page", { tabs: [{ id: "1", url: "file:///x" }], active: "1" }, null],
    ["an upper-case scheme", { tabs: [{ id: "1", url: "HTTPS://a.test/", title: "A" }], active: "1" }, { url: "HTTPS://a.test/", title: "A" }],
    ["not a tab list", [], null],
  ])("%s", (_, answer, page) => {
    expect(activePage(answer)).toEqual(page);
  });

  it("keeps passages with a quote to show, the quote handed back whole", () => {
    const quote = { exact: "words", prefix: "p", suffix: "s" };
    expect(readPassages([{ id: "m1", quote, note: "why" }, { id: "m2", quote: { prefix: "x" } }, "no"]))
      .toEqual([{ id: "m1", quote, note: "why" }]);
    expect(readPassages({})).toEqual([]);
  });

  it("shows what arrived when a call fails, a failed reading as none, and nothing once closed", async () => {
    const answers: Record<string, () => Promise<unknown>> = {
      web_tabs: async () => ({ tabs: [{ id: "1", url: "https://a.test/", title: "" }], active: "1" }),
      web_marks: async () => ({ kept: true, note: "line one\nline two" }),
      web_passages: async () => Promise.reject(new Error("gone")),
      web_is_read: async () => Promise.reject(new Error("gone")),
    };
    const invoke = (cmd: string) => answers[cmd]();
    let panel: Partial<PanelState> = {};
    await loadPanel(invoke, (change) => (panel = { ...panel, ...change }), () => true);
    expect(panel).toEqual({ page: { url: "https://a.test/", title: "" }, kept: true, note: "line one\nline two", read: false });

    let late: Partial<PanelState> = {};
    let open = true;
    const loading = loadPanel(invoke, (change) => (late = { ...late, ...change }), () => open);
    open = false;
    await loading;
    expect(late).toEqual({});
  });
});
