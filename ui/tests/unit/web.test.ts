// The web view's rules and its store against a scripted core: following the
// active tab, page changes, opening, and where the pages lie.
import { beforeEach, describe, expect, it } from "vitest";
import { NOTHING_FOLLOWED, applyChanged, followActive, followTabs, hasTabs, reloadOrStop, showsPage } from "../../src/web/rules";
import { choiceLabel } from "../../src/web/logins";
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

  // The field holds "typed" while `editing`; TWO's tab 1 is followed before the new list arrives.
  const NEW: WebTabs = { tabs: [...TWO.tabs, tab("3", "about:blank")], active: "3" };
  it.each([
    ["the same tab, typing", TWO, true, { tabId: "1", field: "typed", editing: true }],
    ["another open tab, typing", { ...TWO, active: "2" }, true, { tabId: "2", field: "", editing: false }],
    ["a tab just opened, typing", NEW, true, { tabId: "3", url: "about:blank", field: "typed", editing: true }],
    ["a tab just opened, not typing", NEW, false, { tabId: "3", field: "", editing: false }],
    ["a numbered open tab, typing", { tabs: [{ ...tab("2", "about:blank"), id: 2 as unknown as string }], active: "2" }, true,
      { tabId: "2", field: "", editing: false }],
    ["no tab left, typing", { tabs: [], active: null }, true, { tabId: null, field: "", editing: false }],
  ] as [string, WebTabs, boolean, object][])("a new tab list with %s", (_, tabs, editing, expected) => {
    const followed = { ...followActive(TWO), ...(editing ? { editing: true, field: "typed" } : {}) };
    expect(followTabs(followed, TWO, tabs)).toMatchObject(expected);
  });

  it("follows the application's tabs, which it numbers", () => {
    const numbered = JSON.parse('{"tabs": [{"id": 7, "url": "https://a.test/", "title": "", "loading": true}], "active": 7}') as WebTabs;
    const changed = applyChanged(followActive(numbered), { tab: 7, url: "https://a.test/next", title: "Next", loading: false });
    expect(changed).toMatchObject({ url: "https://a.test/next", title: "Next", loading: false });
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
    const placing = calls.filter((call) => call.cmd !== "web_marks");
    expect(placing.map((call) => call.cmd)).toEqual(["web_show", "web_bounds", "web_hide"]);
    expect(placing[0].args).toEqual(AREA);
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

  it("keeps what is typed while the new tab it was typed for arrives", async () => {
    store.takeTabs(TWO);
    const opening = store.newTab(AREA);
    store.type("http://exa");
    store.takeTabs({ tabs: [...TWO.tabs, tab("3", "about:blank")], active: "3" });
    await opening;
    expect(store.snapshot().followed).toMatchObject({ tabId: "3", field: "http://exa", editing: true });
  });

  it("opens a new blank tab, its failure in the error line", async () => {
    expect(await store.newTab(AREA)).toBe(true);
    expect(calls.at(-1)).toEqual({ cmd: "web_new_tab", args: { url: "about:blank", ...AREA } });
    failing.web_new_tab = "The main window is not there.";
    expect(await store.newTab(AREA, "https://b.test/")).toBe(false);
    expect(store.snapshot().error).toBe("The main window is not there.");
  });
});

describe("the logins of a page", () => {
  const EXACT = { id: "e1", name: "Mail", username: "ada", kind: "exact" };
  const OTHER = { id: "e2", name: "Old mail", username: "", kind: "domain" };
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  let answers: Record<string, unknown[]>;
  let failing: Record<string, string>;
  let emitted: string[];
  let store: WebStore;

  // Each command answers its queue in turn, the last answer again once the queue is down to it.
  beforeEach(() => {
    calls = [];
    answers = {};
    failing = {};
    emitted = [];
    store = new WebStore(async (cmd, args) => {
      calls.push({ cmd, args });
      if (failing[cmd]) throw new Error(failing[cmd]);
      const queue = answers[cmd] ?? [null];
      return queue.length > 1 ? queue.shift() : queue[0];
    }, () => "en-GB", async (event) => void emitted.push(event));
  });
  const fills = () => calls.filter((call) => call.cmd === "web_fill").map((call) => call.args?.id);
  const settle = () => new Promise((done) => setTimeout(done, 0));

  it.each([
    ["filled", { state: "filled", name: "Mail" }, { key: "web.filled", values: { name: "Mail" } }, null, []],
    ["choose", { state: "choose", logins: [EXACT, OTHER, { id: "", name: "no id" }, 7] }, null, [EXACT, OTHER], []],
    ["locked", { state: "locked" }, { key: "web.vaultLocked" }, null, ["vault_unlock_requested"]],
    ["nothing", { state: "nothing" }, { key: "web.fill.nothing" }, null, []],
    ["no-field", { state: "no-field" }, { key: "web.fill.no-field" }, null, []],
    ["moved", { state: "moved" }, { key: "web.fill.moved" }, null, []],
  ])("a fill answered %s", async (_, answer, info, choices, events) => {
    answers.web_fill = [answer];
    await store.logins.fill();
    expect(fills()).toEqual([null]);
    expect(store.snapshot()).toMatchObject({ info, error: null, logins: { choices } });
    expect(emitted).toEqual(events);
  });

  it("labels each choice by its user name, naming the login for another address of the site", () => {
    const t = (key: string, values?: Record<string, unknown>) => `${key}(${values?.name})`;
    expect(choiceLabel(EXACT, t)).toBe("ada");
    expect(choiceLabel(OTHER, t)).toBe("Old mail · web.sameSite(Old mail)");
  });

  it("fills the chosen login, and a new address takes the choices and the line away", async () => {
    answers.web_fill = [{ state: "choose", logins: [EXACT, OTHER] }, { state: "nothing" }];
    await store.logins.fill();
    await store.logins.fill("e2");
    expect(fills()).toEqual([null, "e2"]);
    answers.web_fill = [{ state: "choose", logins: [EXACT] }];
    await store.logins.fill();
    store.takeTabs(TWO);
    expect(store.snapshot()).toMatchObject({ info: null, logins: { choices: null } });
  });

  it("asks for the master password once on prove, fills again with the same login, and says so on a second prove", async () => {
    answers.web_fill = [{ state: "prove" }, { state: "filled", name: "Mail" }];
    answers.vault_biometric_status = [{ supported: false, enrolled: false }];
    const filling = store.logins.fill("e1");
    await settle();
    expect(store.snapshot().logins.stepUp).toMatchObject({ open: true, kind: "app" });
    store.logins.stepUp.typeStepUp("master");
    await store.logins.stepUp.confirmStepUp();
    await filling;
    expect(calls.find((call) => call.cmd === "vault_reprove")?.args).toEqual({ masterPassword: "master" });
    expect(fills()).toEqual(["e1", "e1"]);
    expect(store.snapshot()).toMatchObject({ info: { key: "web.filled" }, logins: { stepUp: { open: false, password: "" } } });

    answers.web_fill = [{ state: "prove" }];
    const again = store.logins.fill("e1");
    await settle();
    store.logins.stepUp.typeStepUp("master");
    await store.logins.stepUp.confirmStepUp();
    await again;
    expect(fills()).toEqual(["e1", "e1", "e1", "e1"]);
    expect(store.snapshot().info).toEqual({ key: "web.fill.prove" });
  });

  it("fills nothing when the proof is refused, and shows a failing fill's text", async () => {
    answers.web_fill = [{ state: "prove" }];
    const filling = store.logins.fill();
    await settle();
    store.logins.stepUp.cancelStepUp();
    await filling;
    expect(fills()).toEqual([null]);
    expect(store.snapshot().info).toEqual({ key: "web.fill.prove" });
    failing.web_fill = "The page did not answer.";
    await store.logins.fill();
    expect(store.snapshot()).toMatchObject({ info: null, error: "The page did not answer." });
  });

  it.each([
    ["kept", { state: "kept", name: "a.test" }, { key: "web.loginKept", values: { name: "a.test" } }],
    ["already there", { state: "already-there", name: "a.test" }, { key: "web.loginAlready", values: { name: "a.test" } }],
    ["gone", { state: "gone" }, { key: "web.loginGone" }],
    ["refused", { state: "refused", why: "NoPassword" }, { key: "web.loginRefused" }],
  ])("keeping a caught login: %s closes the row", async (_, answer, info) => {
    store.logins.seen({ site: "a.test", username: "ada" });
    answers.web_keep_login = [answer];
    await store.logins.keep();
    expect(store.snapshot()).toMatchObject({ info, logins: { caught: null } });
  });

  it("keeps the row while the vault is locked, hands over to the passwords view, and drops on not now", async () => {
    store.logins.seen({ site: "", username: "ada" });
    store.logins.seen("not an object");
    expect(store.snapshot().logins.caught).toBeNull();
    store.logins.seen({ site: "a.test", username: 5 });
    answers.web_keep_login = [{ state: "locked" }];
    await store.logins.keep();
    expect(store.snapshot()).toMatchObject({ info: { key: "web.vaultLocked" }, logins: { caught: { site: "a.test", username: "" } } });
    expect(emitted).toEqual(["vault_unlock_requested"]);
    failing.web_drop_login = "gone already";
    store.logins.notNow();
    await settle();
    expect(store.snapshot().logins.caught).toBeNull();
    expect(calls.at(-1)?.cmd).toBe("web_drop_login");
  });
});
