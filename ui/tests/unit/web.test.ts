// The web view's rules and its store against a scripted core: following the
// active tab, page changes, opening, and where the pages lie.
import { beforeEach, describe, expect, it } from "vitest";
import { NOTHING_FOLLOWED, applyChanged, followActive, hasTabs, reloadOrStop, showsPage } from "../../src/web/rules";
import { WebStore } from "../../src/web/store";
import type { WebTabs } from "../../src/webTabs";

const tab = (id: string, url: string, extra: Partial<{ title: string; loading: boolean }> = {}) =>
  ({ id, url, title: extra.title ?? "", loading: extra.loading ?? false, playing: false });
const TWO: WebTabs = { tabs: [tab("1", "https://a.test/", { title: "A" }), tab("2", "about:blank")], active: "1" };
const AREA = { x: 10, y: 40, width: 800, height: 600 };
const area = { getBoundingClientRect: () => ({ left: 10, top: 40, width: 800, height: 600 }) } as unknown as Element;

describe("which page shows", () => {
  it.each([
    ["no tabs", { tabs: [], active: null }, false, false, false],
    ["a tab opened here, not listed yet", { tabs: [], active: null }, true, true, false],
    ["an active page", TWO, false, true, true],
    ["a blank active tab", { ...TWO, active: "2" }, false, true, false],
  ] as const)("%s: tabs %s, a page %s", (_, tabs, openedHere, withTabs, page) => {
    expect(hasTabs(tabs as WebTabs, openedHere)).toBe(withTabs);
    expect(showsPage(tabs as WebTabs, openedHere)).toBe(page);
  });

  it("follows the active tab's address, shown without its lone slash, and stops editing", () => {
    expect(followActive(TWO)).toEqual({ tabId: "1", url: "https://a.test/", field: "https://a.test", title: "A", loading: false, editing: false });
    expect(followActive({ ...TWO, active: "2" }).field).toBe("");
    expect(followActive({ tabs: [], active: null })).toEqual(NOTHING_FOLLOWED);
  });

  it.each([
    ["another tab's change", { tab: 2, url: "https://x.test/" }, false, { url: "https://a.test/", field: "https://a.test" }],
    ["a title", { tab: 1, title: "New", loading: null }, false, { title: "New", loading: false }],
    ["a load with its address", { tab: 1, url: "https://a.test/next", loading: true }, false,
      { url: "https://a.test/next", field: "https://a.test/next", loading: true }],
    ["an address while typing", { tab: 1, url: "https://a.test/next" }, true, { url: "https://a.test/next", field: "typed" }],
    ["no object", null, false, { url: "https://a.test/" }],
  ])("%s", (_, payload, editing, expected) => {
    const followed = { ...followActive(TWO), ...(editing ? { editing: true, field: "typed" } : {}) };
    expect(applyChanged(followed, payload)).toMatchObject(expected);
  });

  it("offers stop while loading", () => {
    expect(reloadOrStop(true)).toBe("stop");
    expect(reloadOrStop(false)).toBe("reload");
  });
});

describe("the store", () => {
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  let failing: Record<string, string>;
  let store: WebStore;

  beforeEach(() => {
    calls = [];
    failing = {};
    store = new WebStore(async (cmd, args) => {
      calls.push({ cmd, args });
      if (failing[cmd]) throw new Error(failing[cmd]);
      return cmd === "web_restore" ? true : null;
    }, () => "en-GB");
  });

  it("opens an address, or searches the words, and shows a refusal in the error line", async () => {
    store.type("example.com/x");
    await store.submit(AREA);
    expect(calls.at(-1)).toEqual({ cmd: "web_open", args: { url: "https://example.com/x", ...AREA } });
    expect(store.snapshot()).toMatchObject({ openedHere: true, error: null });
    store.type("what is velk");
    await store.submit(AREA);
    expect(calls.at(-1)?.args?.url).toBe("https://www.google.com/search?q=what%20is%20velk");
    failing.web_open = "Web pages open only in the desktop window.";
    store.type("example.com");
    await store.submit(AREA);
    expect(store.snapshot().error).toBe("Web pages open only in the desktop window.");
    store.type("   ");
    const before = calls.length;
    await store.submit(AREA);
    expect(calls).toHaveLength(before);
  });

  it("shows the pages only while shown with tabs, and moves them with the area", () => {
    store.place(true, area);
    store.moved(area);
    expect(calls).toEqual([]);
    store.takeTabs(TWO);
    store.place(true, area);
    store.moved(area);
    store.place(false, area);
    expect(calls.map((call) => call.cmd)).toEqual(["web_show", "web_bounds", "web_hide"]);
    expect(calls[0].args).toEqual(AREA);
    store.takeTabs({ tabs: [], active: null });
    expect(store.snapshot().openedHere).toBe(false);
  });

  it("reopens last time's pages once, and keeps the field's typing over a change of the same tab", async () => {
    await store.restoreOnce(AREA);
    await store.restoreOnce(AREA);
    expect(calls.filter((call) => call.cmd === "web_restore")).toHaveLength(1);
    expect(store.snapshot().openedHere).toBe(true);
    store.takeTabs(TWO);
    store.type("half typed");
    store.takeTabs({ ...TWO, tabs: [tab("1", "https://a.test/", { title: "A2" }), tab("2", "about:blank")] });
    expect(store.snapshot().followed.field).toBe("half typed");
    store.takeTabs({ ...TWO, active: "2" });
    expect(store.snapshot().followed).toMatchObject({ tabId: "2", field: "", editing: false });
  });

  it("opens a new blank tab, its failure in the error line", async () => {
    expect(await store.newTab(AREA)).toBe(true);
    expect(calls.at(-1)).toEqual({ cmd: "web_new_tab", args: { url: "about:blank", ...AREA } });
    failing.web_new_tab = "The main window is not there.";
    expect(await store.newTab(AREA, "https://b.test/")).toBe(false);
    expect(store.snapshot().error).toBe("The main window is not there.");
  });
});
