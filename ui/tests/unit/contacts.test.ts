import { beforeAll, describe, expect, it } from "vitest";
import { badge, ordered, people, shownName, type Person } from "../../src/contacts/rules";
import { i18next, initTexts } from "../../src/i18n";

beforeAll(() => initTexts("en"));

const person = (name: string, extra: Partial<Person> = {}): Person => ({ account_id: name, name, handle: "", starred: false, ...extra });
const names = (list: Person[]) => list.map((p) => p.account_id);

describe("the contacts' order", () => {
  it.each([
    ["starred first, by name between themselves", [person("zed"), person("Bob", { starred: true }), person("amy", { starred: true })], "en", ["amy", "Bob", "zed"]],
    ["case does not decide before letters", [person("bob"), person("Alice"), person("ámy")], "en", ["Alice", "ámy", "bob"]],
    ["the received order decides nothing", [person("b"), person("a")], "en", ["a", "b"]],
    ["Chinese pages put Han names first, by pinyin", [person("王"), person("Ann"), person("李")], "zh", ["李", "王", "Ann"]],
    ["English pages put Latin names first", [person("王"), person("Ann"), person("李")], "en", ["Ann", "李", "王"]],
  ])("%s", (_, list, locale, expected) => expect(names(ordered(list, locale))).toEqual(expected));

  it("leaves the given list as it was", () => {
    const list = [person("b"), person("a")];
    ordered(list, "en");
    expect(names(list)).toEqual(["b", "a"]);
  });
});

describe("a row's badge and name", () => {
  it.each([
    [{ name: "bea", handle: "b1" }, "B", "bea"],
    [{ name: "", handle: "zed_9" }, "Z", "zed_9"],
    [{ name: "", handle: "" }, "?", ""],
    [{ name: "éva", handle: "" }, "É", "éva"],
    [{ name: "😀 fun", handle: "" }, "😀", "😀 fun"],
    [{ name: "王芳", handle: "" }, "王", "王芳"],
  ])("%j: badge %s, shown %j", (row, letter, shown) => {
    expect(badge(row)).toBe(letter);
    expect(shownName(row)).toBe(shown);
  });
});

describe("a list from the core", () => {
  it("keeps the rows and fills what a row lacks", () => {
    expect(people([{ account_id: "a", name: "Ann", handle: "ann", starred: true }, { account_id: "b" }, null, 3])).toEqual([
      { account_id: "a", name: "Ann", handle: "ann", starred: true },
      { account_id: "b", name: "", handle: "", starred: false },
    ]);
    expect(people(null)).toBeUndefined();
    expect(people({ rows: [] })).toBeUndefined();
  });
});

describe("the count", () => {
  it.each([
    ["en", 1, "1 person"],
    ["en", 2, "2 people"],
    ["en", 0, "0 people"],
    ["zh", 1, "1 位联系人"],
    ["zh", 5, "5 位联系人"],
  ])("%s %d reads %s", (language, count, expected) =>
    expect(i18next.getFixedT(language)("contacts.count", { count })).toBe(expected));
});
