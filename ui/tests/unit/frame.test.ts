import { describe, expect, it } from "vitest";
import {
  isEditable, keyAction, neighbourOnClose, orderTabs, parseSavedOrder, SIDEBAR_ENTRIES, SUB_VIEWS, tabView, viewLabel,
  withQuestion, type KeyLike, type SlashCount, type ViewId,
} from "../../src/frame/rules";
import { initTexts, textIn } from "../../src/i18n";
import { canSubmit, workFailureKey, workWord } from "../../src/signinRules";
import type { WebTab } from "../../src/webTabs";

const tab = (id: string): WebTab => ({ id, url: `https://${id}.org`, title: id, loading: false, playing: false });

describe("tab order", () => {
  it("keeps saved keys first and new tabs at the end in store order", () => {
    const keys = orderTabs([tab("B"), tab("C"), tab("A")], ["local", "web:A", "web:B"]).map((entry) => entry.key);
    expect(keys).toEqual(["local", "web:A", "web:B", "web:C"]);
  });

  it.each([
    ['["local","web:A"]', ["local", "web:A"]],
    ["[]", []],
    ['{"a":1}', []],
    ["not json", []],
    [null, []],
  ])("stored %j reads as %j", (stored, order) => {
    expect(parseSavedOrder(stored)).toEqual(order);
  });

  it.each([
    ["web:B", "web:B", "web:A"],
    ["web:A", "web:A", "web:B"],
    ["web:A", "local", undefined],
  ])("closing %s while %s is active picks %s", (closing, active, picked) => {
    const tabs = orderTabs([tab("A"), tab("B")], []);
    expect(neighbourOnClose(tabs, closing, active)).toBe(picked);
  });

  it("closing the only web tab picks the home tab", () => {
    expect(neighbourOnClose(orderTabs([tab("A")], []), "web:A", "web:A")).toBe("local");
  });

  it.each([
    ["question", "history"],
    ["page-copy", "browsing"],
    ["places", "photos"],
    ["dashboard", "home"],
    ["email", "email"],
  ] as const)("%s lights %s", (view, lit) => {
    expect(tabView(view)).toBe(lit);
  });
});

describe("open questions", () => {
  it("keep the last six and leave a re-opened one in place", () => {
    let open: { id: string }[] = [];
    for (const id of ["1", "2", "3", "4", "5", "6", "7"]) open = withQuestion(open, { id });
    expect(open.map((question) => question.id)).toEqual(["2", "3", "4", "5", "6", "7"]);
    expect(withQuestion(open, { id: "4" })).toBe(open);
  });
});

describe("keyboard", () => {
  const press = (key: string, extra: Partial<KeyLike> = {}): KeyLike => ({
    key, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, editable: false, ...extra,
  });

  function replay(keys: [KeyLike, number][]) {
    let slash: SlashCount = { count: 0, at: 0 };
    const actions: (string | undefined)[] = [];
    for (const [key, at] of keys) {
      const decided = keyAction(key, slash, at);
      slash = decided.slash;
      actions.push(decided.action);
    }
    return actions;
  }

  it.each([
    ["// within 400 ms", [[press("/"), 1000], [press("/"), 1399]], [undefined, "box"]],
    ["// 400 ms apart", [[press("/"), 1000], [press("/"), 1400]], [undefined, undefined]],
    ["/a/", [[press("/"), 1000], [press("a"), 1050], [press("/"), 1100]], [undefined, undefined, undefined]],
    ["// in a text field", [[press("/", { editable: true }), 1000], [press("/", { editable: true }), 1010]], [undefined, undefined]],
    ["/ then a field key then /", [[press("/"), 1000], [press("x", { editable: true }), 1010], [press("/"), 1020]], [undefined, undefined, "box"]],
    ["///", [[press("/"), 1], [press("/"), 2], [press("/"), 3]], [undefined, "box", undefined]],
    ["ctrl+shift+L", [[press("L", { ctrlKey: true, shiftKey: true }), 1]], ["sidebar"]],
    ["cmd+t", [[press("t", { metaKey: true }), 1]], ["newTab"]],
    ["cmd+shift+t", [[press("T", { metaKey: true, shiftKey: true }), 1]], [undefined]],
    ["ctrl+l", [[press("l", { ctrlKey: true }), 1]], ["location"]],
    ["cmd+shift+k in a field", [[press("K", { metaKey: true, shiftKey: true, editable: true }), 1]], ["box"]],
    ["/ then cmd+k then /", [[press("/"), 1], [press("k", { metaKey: true }), 2], [press("/"), 3]], [undefined, "box", undefined]],
  ] as [string, [KeyLike, number][], (string | undefined)[]][])("%s", (_, keys, expected) => {
    expect(replay(keys)).toEqual(expected);
  });

  // An address typed at typing speed into whatever has the focus.
  const typed = (text: string, target: unknown) =>
    replay([...text].map((key, index): [KeyLike, number] => [press(key, { editable: isEditable(target as EventTarget) }), 1000 + index * 30]));
  it.each([
    ["an input", { tagName: "INPUT" }, false],
    ["a text area", { tagName: "TEXTAREA" }, false],
    ["editable content", { tagName: "DIV", isContentEditable: true }, false],
    ["a paragraph inside editable content", { tagName: "P", isContentEditable: true }, false],
    ["a button", { tagName: "BUTTON", isContentEditable: false }, true],
    ["the page", { tagName: "BODY", isContentEditable: false }, true],
    ["nothing", null, true],
  ])("http://a//b typed into %s opens the box: %s", (_, target, opens) => {
    expect(typed("http://a//b", target).includes("box")).toBe(opens);
  });
});

describe("sign-in form", () => {
  const base = { step: "number" as const, busy: false, rateLimited: false, email: "", workCode: "" };
  it.each([
    [{}, true],
    [{ busy: true }, false],
    [{ rateLimited: true }, false],
    [{ step: "work", email: " ann@corp.example " }, true],
    [{ step: "work", email: "ann@corp" }, false],
    [{ step: "work", email: "a b@corp.example" }, false],
    [{ step: "work", email: "a@b@corp.example" }, false],
    [{ step: "workCode", workCode: "123 456" }, true],
    [{ step: "workCode", workCode: "12345" }, false],
    [{ step: "workCode", workCode: "1234567" }, false],
  ])("%j can submit: %s", (change, expected) => {
    expect(canSubmit({ ...base, ...change } as Parameters<typeof canSubmit>[0])).toBe(expected);
  });

  it.each([
    ["team: work:code-sent", "code-sent", "team.work.failed"],
    ["work:personal-mail", "personal-mail", "team.work.personal-mail"],
    ["work:unheard-of", "unheard-of", "team.work.failed"],
    ["network down", undefined, "team.work.failed"],
  ])("%s gives the word %s", (text, found, key) => {
    expect(workWord(text)).toBe(found);
    expect(workFailureKey(found)).toBe(key);
  });
});

describe("view names", () => {
  // Every view the box goes to, and every view a tab names.
  const named: ViewId[] = [
    ...SIDEBAR_ENTRIES.map((entry) => entry.view), "settings", "dashboard", ...(Object.keys(SUB_VIEWS) as ViewId[]),
  ];
  it.each(named.flatMap((view) => [["en", view], ["zh", view]]))("in %s, %s has a name of its own", async (language, view) => {
    await initTexts("en");
    const key = viewLabel(view as ViewId);
    expect(textIn(language, key)).not.toBe(key);
  });
  it.each([["dashboard", "Library"], ["files", "Documents"]])("%s is named %j", async (view, name) => {
    await initTexts("en");
    expect(textIn("en", viewLabel(view as ViewId))).toBe(name);
  });
});
