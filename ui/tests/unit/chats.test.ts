import { describe, expect, it } from "vitest";
import {
  badgeCount, chatRows, expired, filtered, fixedRow, hitRow, isTyping, provisional, rowFor, searchPage, shownRow,
  timeLabel, typingUntil, TYPING_TIMER_MS, type ChatRow, type Filter,
} from "../../src/chats/rules";

const row = (chat_id: string, kind: string, extra: Partial<ChatRow> = {}): ChatRow => ({
  ...provisional(chat_id, kind, chat_id), ...extra,
});
const ids = (rows: ChatRow[]) => rows.map((r) => r.chat_id);

describe("the filter tabs", () => {
  const rows = [
    row("me", "self"), row("ann", "direct"), row("team", "group"), row("helper", "bot"),
    row("old", "direct", { archived: true }), row("oldbot", "bot", { archived: true }),
  ];
  it.each<[Filter, string[]]>([
    ["all", ["ann", "team", "helper"]],
    ["people", ["ann"]],
    ["groups", ["team"]],
    ["bots", ["helper"]],
    ["archived", ["old", "oldbot"]],
  ])("%s keeps the received order, never the own chat", (filter, expected) => expect(ids(filtered(rows, filter))).toEqual(expected));

  it("a list of only the own chat shows nothing under any tab", () => {
    for (const filter of ["all", "people", "groups", "bots", "archived"] as Filter[])
      expect(filtered([row("me", "self", { archived: true })], filter)).toEqual([]);
  });
});

describe("badges the person has read", () => {
  const unread = row("ann", "direct", { unread: 3, mentioned: true });
  it.each([
    ["no look keeps the badge", new Map<string, number>(), 100, 3, true],
    ["a look before the load keeps it", new Map([["ann", 99]]), 100, 3, true],
    ["a look at the load's start hides it", new Map([["ann", 100]]), 100, 0, false],
    ["a look after the load hides it", new Map([["ann", 150]]), 100, 0, false],
    ["another chat's look changes nothing", new Map([["bea", 150]]), 100, 3, true],
  ])("%s", (_, marks, stamp, count, mentioned) => {
    const shown = shownRow(unread, marks, stamp);
    expect([shown.unread, shown.mentioned]).toEqual([count, mentioned]);
  });
  it.each([[1, "1"], [99, "99"], [100, "99+"], [12345, "99+"]])("%d reads %s", (n, label) => expect(badgeCount(n)).toBe(label));
});

describe("typing marks", () => {
  it("a renewal 3 s later keeps the mark up until 5 s after it", () => {
    let marks = new Map([["ann", typingUntil(0)]]);
    marks = new Map(marks).set("ann", typingUntil(3000));
    // The first event's timer finds the mark renewed.
    marks = expired(marks, "ann", TYPING_TIMER_MS);
    expect(isTyping(marks, "ann", TYPING_TIMER_MS)).toBe(true);
    expect(isTyping(marks, "ann", 7999)).toBe(true);
    expect(isTyping(marks, "ann", 8000)).toBe(false);
    marks = expired(marks, "ann", 3000 + TYPING_TIMER_MS);
    expect(marks.has("ann")).toBe(false);
  });
  it("a single event ends with its timer", () => {
    const marks = expired(new Map([["ann", typingUntil(0)]]), "ann", TYPING_TIMER_MS);
    expect(isTyping(marks, "ann", TYPING_TIMER_MS)).toBe(false);
    expect(marks.size).toBe(0);
  });
});

describe("rows for chats the list does not hold", () => {
  const hit = { chat_id: "g", chat_name: "", chat_kind: "group", seq: 7, who: "Bea", line: "hi", at_ms: 5 };
  it("a hit's chat goes by its name, else the sender's", () => {
    expect(hitRow({ ...hit, chat_name: "Team" }).name).toBe("Team");
    expect(hitRow(hit)).toEqual(provisional("g", "group", "Bea"));
    expect(hitRow(hit)).toMatchObject({ line: "", at_ms: 0, unread: 0, pinned: false, muted: false });
  });
  it("the list's own row wins when it has one", () => {
    const listed = row("g", "group", { name: "Listed", unread: 2 });
    expect(rowFor([listed], "g", () => hitRow(hit))).toBe(listed);
    expect(rowFor(undefined, "g", () => hitRow(hit)).name).toBe("Bea");
  });
  it("the fixed chat \"self\" is the own chat's row", () => {
    const rows = [row("a", "direct"), row("mine", "self")];
    expect(fixedRow(rows, "self")?.chat_id).toBe("mine");
    expect(fixedRow(rows, "a")?.chat_id).toBe("a");
    expect(fixedRow(rows, "zzz")).toBeUndefined();
  });
});

describe("what is read from the core", () => {
  it("search pages drop the own chat's hits and keep the cursor", () => {
    const page = searchPage({
      hits: [{ chat_id: "a", chat_kind: "direct", seq: 1 }, { chat_id: "me", chat_kind: "self", seq: 2 }, "junk"],
      cursor: "next",
    });
    expect(page.hits.map((h) => h.chat_id)).toEqual(["a"]);
    expect(page.cursor).toBe("next");
    expect(searchPage(null)).toEqual({ hits: [], cursor: "" });
  });
  it("rows of the wrong shape are read as empty fields; no list is no list", () => {
    expect(chatRows(null)).toBeUndefined();
    expect(chatRows([{ chat_id: 5, unread: "3", pinned: "yes" }, 7])).toEqual([provisional("", "", "")]);
  });
});

describe("time labels", () => {
  const now = new Date(2026, 11, 27, 15, 0);
  it.each([
    ["no time", 0, ""],
    ["today: hour and minute", new Date(2026, 11, 27, 9, 5).getTime(), "09:05"],
    ["just after midnight today", new Date(2026, 11, 27, 0, 1).getTime(), "00:01"],
    ["another day: day and month", new Date(2026, 11, 3, 9, 5).getTime(), "3 Dec"],
    ["the same date a year before is not today", new Date(2025, 11, 27, 9, 5).getTime(), "27 Dec"],
  ])("%s", (_, at, label) => expect(timeLabel(at, now, "en-GB")).toBe(label));
});
