import { describe, expect, it } from "vitest";
import { doneLine, doneText, keptLine, lineSource, searchRows, withEarlier, withEarlierDone, type Done, type Line } from "../../src/history/rules";
import { normalise, type Kept, type Remembered } from "../../src/searches";

const kept = (id: string, at_ms: number, question: string, extra: Record<string, unknown> = {}): Kept =>
  normalise({ id, at_ms, updated_ms: at_ms, question, story: { turns: [] }, fresh: [], checked_ms: 0, ...extra });
const typed = (id: number, at_s: number, text: string, lane = "mine"): Remembered => ({ id, at_s, typed: text, chosen_lane: lane });

describe("the searches list", () => {
  it("merges kept searches with unkept questions, newest first", () => {
    const rows = searchRows(
      [kept("a", 3000, "Boat insurance"), kept("b", 1000, "Tax form")],
      [typed(1, 2, "  boat INSURANCE "), typed(2, 4, "harbour fees"), typed(3, 5, "open mail", "go"), typed(4, 2, "Harbour fees")],
    );
    expect(rows.map((row) => (row.kind === "kept" ? `kept:${row.kept.id}` : `unkept:${row.unkept.question}`))).toEqual([
      "unkept:harbour fees", "kept:a", "kept:b",
    ]);
    const unkept = rows[0];
    expect(unkept.kind === "unkept" && unkept.unkept.ids).toEqual([2, 4]);
  });

  it("appends only new ids from an earlier page", () => {
    const shown = [kept("a", 3, "q"), kept("b", 2, "q")];
    expect(withEarlier(shown, [kept("b", 2, "q"), kept("c", 1, "q")]).map((r) => r.id)).toEqual(["a", "b", "c"]);
  });

  it("tells what a kept search found since and in all", () => {
    const cases: { name: string; record: Kept; parts: unknown[] }[] = [
      { name: "nothing yet", record: kept("a", 1, "q"), parts: [{ text: "t" }, { key: "searches.nothingFound" }] },
      {
        name: "fresh and follow-ups",
        record: kept("b", 1, "q", {
          fresh: [{ path: "/x" }],
          story: { turns: [{ facts: [] }, { facts: [{ name: "a" }, { name: "b", maybe: true }], pages: [{ title: "p" }] }] },
        }),
        parts: [{ key: "searches.fresh", count: 1 }, { text: "t" }, { key: "searches.found", count: 3 },
          { key: "searches.followUps", count: 1 }],
      },
    ];
    for (const c of cases) expect(keptLine(c.record, "t"), c.name).toEqual(c.parts);
  });
});

describe("where a line was learnt", () => {
  const line = (from: string, asks = 0): Line => ({ line_id: "l", text: "t", from, asks, rests_on: "" });
  it.each([
    ["velk", { key: "history.fromVelk", count: 2 }],
    ["activity", { key: "history.fromActivity" }],
    ["here", { key: "history.fromHere" }],
    ["device", { key: "history.fromDevice" }],
    ["laptop", { text: "laptop" }],
  ])("%s", (from, part) => expect(lineSource(line(from, 2))).toEqual(part));
});

const item = (activity_id: string, kind: string, extra: Partial<Done> = {}): Done =>
  ({ activity_id, kind, text: "", subject: "", url: "", at_ms: 1, from: "here", ...extra });

describe("searched and read, on every device", () => {
  it("shows a search's text, else the text or the subject", () => {
    const cases: { name: string; done: Done; shown: string }[] = [
      { name: "a search", done: item("a", "search", { text: "boat", subject: "s" }), shown: "boat" },
      { name: "a search without text keeps it empty", done: item("a", "search", { subject: "s" }), shown: "" },
      { name: "a reading", done: item("a", "read", { text: "Garden news", subject: "example.com" }), shown: "Garden news" },
      { name: "a reading without a title", done: item("a", "watch", { subject: "The Channel" }), shown: "The Channel" },
    ];
    for (const c of cases) expect(doneText(c.done), c.name).toBe(c.shown);
  });

  it("names the kind, a watched channel, the device and the time", () => {
    const cases: { name: string; done: Done; parts: unknown[] }[] = [
      { name: "searched here", done: item("a", "search", { subject: "x" }),
        parts: [{ key: "history.kind.search" }, { key: "history.fromHere" }, { text: "t" }] },
      { name: "watched elsewhere", done: item("a", "watch", { subject: "The Channel", from: "laptop" }),
        parts: [{ key: "history.kind.watch" }, { text: "The Channel" }, { text: "laptop" }, { text: "t" }] },
      { name: "watched without a channel", done: item("a", "watch", { from: "device" }),
        parts: [{ key: "history.kind.watch" }, { key: "history.fromDevice" }, { text: "t" }] },
      { name: "read keeps no subject", done: item("a", "read", { subject: "example.com" }),
        parts: [{ key: "history.kind.read" }, { key: "history.fromHere" }, { text: "t" }] },
      { name: "kept from another device", done: item("a", "kept", { from: "device" }),
        parts: [{ key: "history.kind.kept" }, { key: "history.fromDevice" }, { text: "t" }] },
      { name: "a kind without a word", done: item("a", "listened"),
        parts: [{ text: "listened" }, { key: "history.fromHere" }, { text: "t" }] },
    ];
    for (const c of cases) expect(doneLine(c.done, "t"), c.name).toEqual(c.parts);
  });

  it("appends only new ids from an earlier page", () => {
    const shown = [item("a", "read"), item("b", "read")];
    expect(withEarlierDone(shown, [item("b", "read"), item("c", "read")]).map((d) => d.activity_id)).toEqual(["a", "b", "c"]);
  });
});
