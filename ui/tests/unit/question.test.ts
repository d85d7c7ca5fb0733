import { beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import {
  countLine, evidence, factRows, footerText, hitsFor, lastEarlier, matchingStories, openingOf, otherDevices, pageFact,
  readStories, sendFailureKey, shownPlace, wordAnswerError, wordMatches, type Fact,
} from "../../src/question/rules";

beforeAll(() => initTexts("en"));

const fact = (name: string, extra: Partial<Fact> = {}): Fact =>
  ({ path: `/home/me/${name}`, name, shown: "Documents", snippet: "", why: [], maybe: false, copies: [], ...extra });

describe("answer failures", () => {
  const team = "Your team does not let questions go to gpt-4o — choose another in Models.";
  it.each([
    ["en", "gpt-4o is not a model your team allows", team],
    ["en", "Error: gpt-4o is not a model your team allows", team],
    ["zh", "Error: gpt-4o is not a model your team allows", "团队不允许把问题发给 gpt-4o——请在「模型」里换一个。"],
    ["en", "velk limit, again in 59 min", "You have asked Velk as much as a day allows. Ask again in 59 minutes."],
    ["en", "velk limit, again in 60 min", "You have asked Velk as much as a day allows. Ask again in 1 hours."],
    ["en", "Error: velk limit, again in 61 min", "You have asked Velk as much as a day allows. Ask again in 2 hours."],
    ["zh", "velk limit, again in 125 min", "一天内问 Velk 的次数已用完，3 小时后可以再问。"],
    ["en", "the chosen model not answering (llama)", "The model chosen in Models is not answering — start it, or choose another."],
    ["en", "chosen model not answering: no model answers here", "The model chosen in Models is not answering — start it, or choose another."],
    ["en", "there is no model to ask", "No model to answer with yet — add one in Models."],
    ["en", "velk limit, again in soon min", "velk limit, again in soon min"],
    ["en", "disk full", "disk full"],
  ])("in %s, %j reads %j", (language, failure, shown) => {
    expect(wordAnswerError(new Error(failure), language)).toBe(shown);
  });
});

describe("lines around the facts", () => {
  it.each([
    [{ what: "photos", n: 1, place: "", when_said: "" }, "en", "1 photo"],
    [{ what: "receipts", n: 3, place: "Shanghai", when_said: "last May" }, "en", "3 receipts · Shanghai · last May"],
    [{ what: "ids", n: 2, place: "", when_said: "in 2024" }, "en", "2 IDs · in 2024"],
    [{ what: "places", n: 4, place: "", when_said: "" }, "zh", "4 个地点"],
  ])("the count %j in %s reads %j", (counted, language, line) => {
    expect(countLine(counted, language)).toBe(line);
  });

  it.each([
    [["name", "meaning"], "en", "by name · by meaning"],
    [["page"], "zh", "此页"],
    [[], "en", ""],
  ])("evidence %j in %s reads %j", (why, language, words) => {
    expect(evidence(why, language)).toBe(words);
  });

  it.each([["WeChat", "Received in WeChat"], ["Downloads", "Downloads"]])("the place %j is shown as %j", (shown, text) => {
    expect(shownPlace(shown, "en")).toBe(text);
  });

  const facts = [fact("a"), fact("b", { maybe: true }), fact("c")];
  it.each([
    ["no facts or pages", [], 0, null, "Nothing on this computer matches that."],
    ["facts and pages before an answer", facts, 2, null, "5 found on this computer"],
    ["only pages", [], 1, null, "1 found on this computer"],
    ["an answer here", facts, 2, { model: "qwen3", at: "", masked: false },
      "The model was given only these 2 facts · qwen3 on this computer"],
    ["an answer elsewhere, masked", facts, 0, { model: "gpt-4o", at: "OpenAI", masked: true },
      "The model was given only these 2 facts · gpt-4o at OpenAI · ID and card numbers masked"],
    ["one fact here", [fact("a")], 0, { model: "qwen3", at: "", masked: false },
      "The model was given only this fact · qwen3 on this computer"],
    ["one fact elsewhere", [fact("a"), fact("b", { maybe: true })], 0, { model: "gpt-4o", at: "OpenAI", masked: false },
      "The model was given only this fact · gpt-4o at OpenAI"],
  ])("the footer with %s", (_, known, pages, answeredBy, line) => {
    expect(footerText({ facts: known, counted: null }, pages, answeredBy, "en")).toBe(line);
  });

  it("says the Chinese footer with the model's place first", () => {
    expect(footerText({ facts, counted: null }, 0, { model: "gpt-4o", at: "OpenAI", masked: false }, "zh"))
      .toBe("只把这 2 条事实交给了模型 · OpenAI 的 gpt-4o");
    expect(footerText({ facts, counted: null }, 0, { model: "qwen3", at: "", masked: false }, "zh"))
      .toBe("只把这 2 条事实交给了模型 · qwen3 在这台电脑上");
    expect(footerText({ facts: [fact("a")], counted: null }, 0, { model: "qwen3", at: "", masked: false }, "zh"))
      .toBe("只把这 1 条事实交给了模型 · qwen3 在这台电脑上");
  });
});

describe("the fact list", () => {
  it("numbers the rows, heads each run of maybes once and marks fresh paths", () => {
    const rows = factRows(
      [fact("a", { maybe: true }), fact("b", { maybe: true }), fact("c"), fact("d", { maybe: true }), fact("", { path: "", name: "x" })],
      ["/home/me/c"],
    );
    expect(rows.map((row) => [row.n, row.key, row.maybeHeading, row.fresh])).toEqual([
      [1, "/home/me/a", true, false], [2, "/home/me/b", false, false], [3, "/home/me/c", false, true],
      [4, "/home/me/d", true, false], [5, "x", false, false],
    ]);
  });

  it("keeps only the last five earlier turns, as question and answer", () => {
    const earlier = Array.from({ length: 7 }, (_, index) => ({ question: `q${index}`, answer: `a${index}`, facts: [] }));
    expect(lastEarlier(earlier)).toEqual([2, 3, 4, 5, 6].map((index) => ({ question: `q${index}`, answer: `a${index}` })));
  });

  it.each([
    [{ url: "https://news.example.org/a?b=1", title: "A story", text: "Body" },
      { path: "https://news.example.org/a?b=1", name: "A story", shown: "news.example.org", snippet: "Body", why: ["page"], maybe: false, copies: [] }],
    [{ title: "no address" }, undefined],
    [null, undefined],
  ])("the open page %j becomes %j", (read, made) => {
    expect(pageFact(read)).toEqual(made);
  });

  it("reopens a saved search with its fresh facts first and earlier turns before the last", () => {
    const turn = (question: string, names: string[]) => ({ question, answer: `${question}!`, facts: names.map((name) => fact(name)), counted: null, pages: [], answeredBy: null });
    const opening = openingOf({
      question: "first", fresh: [fact("new")], story: { turns: [turn("first", ["a"]), turn("second", ["b"])] },
    });
    expect(opening.current.question).toBe("second");
    expect(opening.current.facts.map((known) => known.name)).toEqual(["new", "b"]);
    expect(opening.stored.map((stored) => [stored.question, stored.answer])).toEqual([["first", "first!"]]);
    expect(opening.freshPaths).toEqual(["/home/me/new"]);
  });

  it("reopens a saved search without turns on its own question", () => {
    const opening = openingOf({ question: "kept", fresh: [], story: { turns: [] } });
    expect([opening.current.question, opening.current.facts, opening.stored]).toEqual(["kept", [], []]);
  });
});

describe("other devices", () => {
  it.each([
    [{ chat_id: "c1", device: "Phone", hits: { query: "tax", hits: [{ path: "/p", name: "p", snippet: "s", why: ["name"] }] } }, "tax", 1],
    [{ chat_id: "c1", device: "Phone", hits: { query: "older", hits: [] } }, "tax", undefined],
    [{ device: "Phone", hits: { query: "tax", hits: [] } }, "tax", undefined],
    ["not a payload", "tax", undefined],
  ])("hits %j for %j", (payload, query, count) => {
    expect(hitsFor(payload, query)?.hits.length).toBe(count);
  });

  it("leaves this device out of the list and names each by its name, else its id", () => {
    const list = [{ device_id: "m", current: true, name: "Mac" }, { device_id: "p", name: "Phone" }, { device_id: "t" }, { name: "no id" }];
    expect(otherDevices(list)).toEqual([{ id: "p", name: "Phone" }, { id: "t", name: "t" }]);
    expect(otherDevices({ devices: list })).toEqual([]);
  });

  it.each([["secret", "home.ask.keptHere"], ["Secret", "home.ask.notSent"], ["timed out", "home.ask.notSent"]])(
    "a send failing with %j says %s", (failure, key) => expect(sendFailureKey(failure)).toBe(key));
});

describe("stories that match a question", () => {
  it.each([
    ["tax", "Tax return 2024", true],
    ["tax", "surtax", false],
    ["2024", "return-2024", true],
    ["护照", "续签护照", true],
    ["tax", "", false],
  ])("the word %j in %j matches: %s", (word, text, matches) => {
    expect(wordMatches(word, text.toLowerCase())).toBe(matches);
  });

  it("shows stories matching every word, by title words, then open before done, then newest", () => {
    const stories = readStories({
      stories: [
        { id: "old", title: "Passport", status: "renew in May", actions: [], done: false, newest: 1 },
        { id: "done", title: "Passport renewal", status: "May", actions: [], done: true, newest: 9 },
        { id: "open", title: "Passport renewal", status: "", actions: [{ text: "book in May" }], done: false, newest: 2 },
        { id: "new", title: "Trip", status: "passport ready in May", actions: [], done: false, newest: 8 },
        { id: "no", title: "Passport", status: "June", actions: [], done: false, newest: 5 },
      ],
    });
    expect(matchingStories("passport  MAY", stories).map((story) => story.id)).toEqual(["open", "old", "done", "new"]);
    expect(matchingStories("   ", stories)).toEqual([]);
  });
});
