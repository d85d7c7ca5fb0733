import { beforeAll, describe, expect, it } from "vitest";
import { initTexts } from "../../src/i18n";
import {
  copyEmpty, dayWindow, doorsFrom, findsPhotos, greetingPart, readCopy, resumeCards, resumeStory, rowWording, sinceIsWeek,
  statusLine, storedDoors, videoTime, yearsAgo, type ResumeItem, type Row,
} from "../../src/home/rules";
import { readBoard } from "../../src/thoughts/rules";
import { HomeStore } from "../../src/home/store";
import type { FileDashboard } from "../../src/library/rules";

// Local times are read from the process's zone; the ones here hold in any.
const at = (hour: number, minute = 0) => new Date(2026, 11, 19, hour, minute).getTime();

describe("greeting", () => {
  it.each([[0, "late"], [4, "late"], [5, "morning"], [11, "morning"], [12, "afternoon"], [17, "afternoon"],
    [18, "evening"], [23, "evening"]] as const)("at %i it is %s", (hour, part) => {
    expect(greetingPart(hour)).toBe(part);
  });
});

const dashboard = (extra: Partial<FileDashboard> = {}) => ({
  formats: [{ key: "photos", label: "Photos", count: 7, size_bytes: 0 }],
  kinds: [{ key: "receipt", label: "receipt", count: 2, size_bytes: 0 }],
  health: { total: 0, indexed: 0, pending: 0, classified: 0, failed: 0, top_errors: [] },
  ...extra,
}) as FileDashboard;

describe("doors", () => {
  const six = [{ id: "photos", count: 7 }, { id: "places", count: 3 }, { id: "documents", count: 0 },
    { id: "receipts", count: 2 }, { id: "ids", count: 0 }, { id: "vault" }];

  it("counts from the dashboard and places, 0 for a key it lacks, none for the vault", () => {
    expect(doorsFrom(dashboard(), 3)).toEqual(six);
    expect(doorsFrom(undefined, 3)).toBeUndefined();
  });

  it.each([
    ["six in order", JSON.stringify(six), six],
    ["five entries", JSON.stringify(six.slice(0, 5)), undefined],
    ["reordered", JSON.stringify([six[1], six[0], ...six.slice(2)]), undefined],
    ["not JSON", "[{", undefined],
    ["not an array", "{}", undefined],
    ["nothing kept", null, undefined],
  ] as const)("a kept value of %s", (_name, text, doors) => {
    expect(storedDoors(text)).toEqual(doors);
  });

  it("kept counts show until the dashboard answers", () => {
    const storage = new Map<string, string>([["home.doors", JSON.stringify(six)]]);
    const store = new HomeStore({
      invoke: () => new Promise(() => {}),
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    });
    expect(store.snapshot().keptDoors).toEqual(six);
    store.keepDoors(doorsFrom(dashboard({ formats: [] }), 1)!);
    expect(storedDoors(storage.get("home.doors")!)?.[0]).toEqual({ id: "photos", count: 0 });
  });
});

describe("since wording", () => {
  const now = at(12);
  it.each([
    ["exactly 6.5 days", now - 6.5 * 86_400_000, true],
    ["a little less", now - 6.5 * 86_400_000 + 1000, false],
    ["seven days", now - 7 * 86_400_000, true],
  ] as const)("%s back", (_name, sinceMs, week) => {
    expect(sinceIsWeek(sinceMs / 1000, now)).toBe(week);
  });
});

describe("video times", () => {
  it.each([[3725, "1:02:05"], [65, "1:05"], [5, "0:05"], [3600, "1:00:00"], [599.9, "9:59"]] as const)(
    "%d s", (seconds, shown) => expect(videoTime(seconds)).toBe(shown));
});

describe("day windows", () => {
  it("today runs from midnight to a minute from now, earlier days midnight to midnight", () => {
    const now = at(15, 30);
    expect(dayWindow(0, now)).toEqual({ fromMs: at(0), toMs: now + 60_000 });
    expect(dayWindow(1, now)).toEqual({ fromMs: new Date(2026, 11, 18).getTime(), toMs: at(0) });
  });
});

describe("feed rows", () => {
  beforeAll(() => initTexts("en"));
  const row = (extra: Partial<Row>): Row =>
    ({ at_ms: 0, kind: "read", title: "T", line: "l", open: "o", count: 1, what: null, ...extra });
  it.each([
    [row({ kind: "photos", count: 4, what: { label: "Receipt", label_zh: "收据" } }), "zh-CN", "today.photos", "收据"],
    [row({ kind: "photos", what: { label: "Receipt", label_zh: null } }), "zh-CN", "today.photos", "Receipt"],
    [row({ kind: "document", what: { label: "statement", label_zh: null }, line: "" }), "zh-CN", "today.document", "账单"],
    [row({ kind: "document", what: { label: "txt", label_zh: null }, line: "" }), "zh", "today.document", "文本"],
    [row({ kind: "document", what: { label: "statement", label_zh: null }, line: "" }), "en", "today.document", "statement"],
    [row({ kind: "document", what: { label: "Receipt", label_zh: null }, line: "Docs" }), "en", "today.document",
      "Receipt · Docs"],
    [row({ kind: "document", line: "Docs" }), "en", "today.document", "Docs"],
    [row({ kind: "email" }), "en", "today.email", "l"],
  ] as const)("%j in %s", (r, language, key, line) => {
    const words = rowWording(r, language);
    expect(words.key).toBe(key);
    expect(words.line).toBe(line);
  });

  // The stand-in's board as the application answers it: sources are thought ids as numbers.
  const board = readBoard({ composing: false, behind: false, stories: [
    { id: "a", title: "Ferry", sources: [3, 12], done: false },
    { id: "b", title: "Harbour fee", sources: [1], done: true },
  ] });
  it.each([
    ["a thought held by a story", "12", board, { lineKey: "today.wentInto", lineValues: { story: "Ferry" } }],
    ["a thought of a done story", "1", board, { lineKey: "today.wentInto", lineValues: { story: "Harbour fee" } }],
    ["a thought in no story", "2", board, { line: "" }],
    ["a thought not yet given an id", "", board, { line: "" }],
    ["no kept board", "12", undefined, { line: "" }],
  ] as const)("%s", (_, open, kept, expected) => {
    const words = rowWording(row({ kind: "thought", title: "the ferry at nine", open, line: "" }), "en", kept);
    expect(words).toMatchObject({ key: "", ...expected });
    if (!("lineKey" in expected)) expect(words.lineKey).toBeUndefined();
  });
});

describe("resume", () => {
  const story = (id: string, newest: number, actions: [string, boolean][], done = false) =>
    ({ id, title: `Story ${id}`, newest, done, actions: actions.map(([text, finished]) => ({ text, done: finished })) });
  it.each([
    ["the open story changed last", [story("a", 5, [["call", false]]), story("b", 9, [["pay", true], ["book", false]])], "b", "book"],
    ["the first of equals", [story("a", 9, [["call", false]]), story("b", 9, [["pay", false]])], "a", "call"],
    ["a done story is passed over", [story("a", 1, [["call", false]]), story("b", 9, [["pay", false]], true)], "a", "call"],
    ["a story with every action done is passed over", [story("a", 1, [["call", false]]), story("b", 9, [["pay", true]])], "a", "call"],
    ["nothing left to do", [story("a", 1, []), story("b", 9, [["pay", true]])], undefined, undefined],
  ] as const)("%s", (_, stories, id, line) => {
    const item = resumeStory(readBoard({ stories }));
    expect(item && [item.kind, item.open, item.line, item.title]).toEqual(id ? ["story", id, line, `Story ${id}`] : undefined);
  });

  const pick = (open: string): ResumeItem => ({ kind: "page", at_ms: 0, title: open, line: "", open, position: 0, duration: 0 });
  const next = resumeStory(readBoard({ stories: [story("s", 1, [["go", false]])] }));
  it.each([
    ["three picks", [pick("1"), pick("2"), pick("3"), pick("4")], undefined, ["1", "2", "3"]],
    ["two picks and the story", [pick("1"), pick("2"), pick("3")], next, ["1", "2", "s"]],
    ["the story alone", [], next, ["s"]],
  ] as const)("%s", (_, picks, story, shown) => expect(resumeCards([...picks], story).map((item) => item.open)).toEqual(shown));
});

describe("page copy", () => {
  it.each([
    ["null: not kept", null, null],
    ["a list", [], undefined],
    ["a text", "copy", undefined],
    ["a whole copy", { url: "u", title: "T", domain: "d", at: 5, kept: true, text: "a\nb" },
      { url: "u", title: "T", domain: "d", at: 5, kept: true, text: "a\nb" }],
    ["fields of other types", { url: 1, title: null, at: "5", kept: "yes", text: { html: "<b>" } },
      { url: "", title: "", domain: "", at: 0, kept: false, text: "" }],
  ] as const)("%s", (_, answer, expected) => expect(readCopy(answer)).toEqual(expected));

  const copy = (text: string) => ({ copy: { url: "u", title: "", domain: "", at: 0, kept: false, text } });
  it.each([
    ["words", copy("first\nsecond"), undefined],
    ["only blanks", copy(" \n\t"), { key: "web.copy.noWords", values: {} }],
    ["no copy", { missing: true as const }, { key: "web.copy.none", values: {} }],
    ["a failure", { failed: "disk I/O error" }, { key: "web.copy.failed", values: { why: "disk I/O error" } }],
  ] as const)("%s", (_, answer, expected) => expect(copyEmpty(answer)).toEqual(expected));

  it.each([
    ["en", "linux", "This page is no longer kept on this computer."],
    ["zh", "linux", "这台电脑上已不再保留这一页。"],
    ["zh", "macos", "这台 Mac 上已不再保留这一页。"],
  ] as const)("none in %s on %s", async (language, on, expected) => {
    const t = await initTexts(language, on);
    expect(t("web.copy.none")).toBe(expected);
  });
});

describe("status line", () => {
  it.each([
    [dashboard({ health: { total: 9, indexed: 4, pending: 5, classified: 0, failed: 0, top_errors: [] } }), false,
      { key: "home.reading", read: 4, found: 9 }],
    [dashboard({ health: { total: 9, indexed: 9, pending: 0, classified: 0, failed: 0, top_errors: [] } }), false,
      { key: "home.read", read: 9, found: 9 }],
    [undefined, true, { key: "home.unreadable" }],
    [dashboard(), false, { key: "home.nothingYet" }],
  ] as const)("%#", (d, failed, line) => expect(statusLine(d, failed)).toEqual(line));
});

describe("home store", () => {
  it("loads today's two halves and then earlier days, newest rows first", async () => {
    const asked: [string, Record<string, unknown> | undefined][] = [];
    const now = at(15);
    const store = new HomeStore({
      now: () => now,
      storage: null,
      invoke: async (cmd, args) => {
        asked.push([cmd, args]);
        if (cmd === "home_today") return [{ at_ms: (args!.fromMs as number) + 10, kind: "read", title: "r", line: "",
          open: "u", count: 1, what: null }];
        if (cmd === "today_thoughts") return [{ at_ms: (args!.fromMs as number) + 20, kind: "thought", title: "t",
          line: "", open: "1", count: 1, what: null }];
        throw new Error("not built");
      },
    });
    store.activate();
    store.earlier();
    await new Promise((r) => setTimeout(r, 0));
    const days = store.snapshot().days;
    expect(days.map((d) => d.k)).toEqual([0, 1]);
    expect(days[0].rows.map((r) => r.kind)).toEqual(["thought", "read"]);
    expect(asked.filter(([c]) => c === "home_today").map(([, a]) => a)).toEqual([dayWindow(0, now), dayWindow(1, now)]);
    store.activate();
    expect(store.snapshot().days.map((d) => d.k)).toEqual([0]);
  });

  it("reads the kept board on each showing and keeps the last one when a read fails", async () => {
    const boards: unknown[] = [{ stories: [{ id: "s", title: "Ferry", sources: [1] }] }, new Error("offline"), { stories: [] }];
    let read = 0;
    const store = new HomeStore({
      storage: null,
      invoke: async (cmd) => {
        if (cmd === "home_today" || cmd === "today_thoughts") return [];
        if (cmd !== "board_kept") return null;
        const next = boards[read++];
        if (next instanceof Error) throw next;
        return next;
      },
    });
    const settled = () => new Promise((r) => setTimeout(r, 0));
    expect(store.snapshot().board).toBeUndefined();
    store.activate();
    await settled();
    expect(store.snapshot().board?.stories.map((s) => s.title)).toEqual(["Ferry"]);
    store.activate();
    await settled();
    expect(store.snapshot().board?.stories.map((s) => s.title)).toEqual(["Ferry"]);
    store.activate();
    await settled();
    expect(store.snapshot().board?.stories).toEqual([]);
    expect(read).toBe(3);
  });

  it("opens one since kind at a time and closes it when chosen again", async () => {
    const store = new HomeStore({
      storage: null,
      invoke: async (cmd, args) => (cmd === "home_since_items" ? [{ path: `/${args!.what}`, name: "n", at_s: 1 }] : null),
    });
    store.toggle("photos");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.snapshot().items).toEqual([{ path: "/photos", name: "n", at_s: 1 }]);
    store.toggle("emails");
    expect(store.snapshot().open).toBe("emails");
    store.toggle("emails");
    expect(store.snapshot()).toMatchObject({ open: null, items: [] });
  });
});

describe("photo finds", () => {
  it.each([
    ["a span when the years differ", 12, 2009, 2024, { key: "finds.photosSpan", values: { count: 12, n: "12", from: 2009, to: 2024 } }],
    ["the count in one year", 3, 2024, 2024, { key: "finds.photos", values: { count: 3, n: "3" } }],
    ["the count with no years", 1, null, null, { key: "finds.photos", values: { count: 1, n: "1" } }],
  ])("%s", (_, photos, first_year, last_year, line) => {
    expect(findsPhotos({ photos, first_year, last_year }, String(photos))).toEqual(line);
  });
  it("counts years ago by calendar year", () => {
    expect(yearsAgo(2025, new Date(2026, 0, 1).getTime())).toBe(1);
    expect(yearsAgo(2016, new Date(2026, 11, 31).getTime())).toBe(10);
  });

  it("keeps this day's years and the first forgotten place, and a failure keeps what was shown", async () => {
    let fail = false;
    const year = { year: 2020, photos: [] };
    const store = new HomeStore({
      storage: null,
      invoke: async (cmd) => {
        if (fail) throw new Error("down");
        if (cmd === "photos_on_this_day") return [year];
        if (cmd === "photos_forgotten") return [{ count: 4, shown: "~/Old", location: "/home/u/Old" }, { count: 1, shown: "x", location: "y" }];
        if (cmd === "home_finds") return { oldest: null, photos: 2, first_year: 2020, last_year: 2021, ids: 0, id_names: [], receipts: 0 };
        return cmd === "home_today" || cmd === "today_thoughts" ? [] : null;
      },
    });
    store.activate();
    await new Promise((r) => setTimeout(r, 0));
    expect(store.snapshot().onThisDay).toEqual([year]);
    expect(store.snapshot().forgotten?.location).toBe("/home/u/Old");
    expect(store.snapshot().finds?.photos).toBe(2);
    fail = true;
    store.activate();
    await new Promise((r) => setTimeout(r, 0));
    expect(store.snapshot().onThisDay).toEqual([year]);
    expect(store.snapshot().forgotten?.location).toBe("/home/u/Old");
  });
});
