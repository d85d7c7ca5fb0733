import { describe, expect, it } from "vitest";
import { keptLine, lineSource, searchRows, withEarlier, type Line } from "../../src/history/rules";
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
