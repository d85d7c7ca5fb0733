import { describe, expect, it } from "vitest";
import { normalise } from "../../src/searches";
import { BoardStore, TRIES } from "../../src/thoughts/board";
import { readBoard, searchesSharing, shownStories, storyGist, terms, withKept } from "../../src/thoughts/rules";

describe("the terms of a story's title", () => {
  it.each([
    ["Latin runs of three or more, stop words dropped", "Fix the boat for a trip to Oslo", ["fix", "boat", "trip", "oslo"]],
    ["digits count as letters", "Q3 tax 2027 v2", ["tax", "2027"]],
    ["only stop words and short words", "What is on, and how to?", []],
    ["neighbouring pairs of ideographs", "修船出海", ["修船", "船出", "出海"]],
    ["a one-ideograph run is its own term", "船", ["船"]],
    ["runs split by kana and punctuation", "买船の旅，海", ["买船", "旅", "海"]],
    ["mixed scripts", "Oslo 港口 fee", ["oslo", "fee", "港口"]],
    ["accented Latin is Latin", "Café crème", ["café", "crème"]],
  ])("%s", (_name, title, expected) => expect(terms(title)).toEqual(expected));

  it("finds saved searches sharing a term, three at most", () => {
    const kept = ["boat insurance", "the tax", "修船的价钱", "boat trip", "new boat", "boat again"].map((question, i) =>
      normalise({ id: String(i), question, at_ms: i, story: { turns: [] } }));
    expect(searchesSharing("修船出海 boat", kept).map((record) => record.id)).toEqual(["0", "2", "3"]);
    expect(searchesSharing("the and", kept)).toEqual([]);
  });
});

const story = (id: string, extra: Record<string, unknown> = {}) => ({ id, title: `story ${id}`, sources: [], ...extra });

describe("the board's stories", () => {
  it("reads only an object with a list of stories, each field typed", () => {
    expect(readBoard(null)).toBeUndefined();
    expect(readBoard({ stories: "x" })).toBeUndefined();
    const board = readBoard({ stories: [story("a", { sources: [7], actions: [{ text: "call", done: 1 }], thoughts: "3" }), 5] });
    expect(board?.stories).toHaveLength(1);
    expect(board?.stories[0]).toMatchObject({ sources: ["7"], actions: [{ text: "call", done: false }], thoughts: 0 });
  });

  it("shows six open stories and counts the rest", () => {
    const board = readBoard({ stories: [story("done", { done: true }), ...Array.from({ length: 7 }, (_, i) => story(String(i)))] });
    expect(shownStories(board, false)).toMatchObject({ beyond: 1 });
    expect(shownStories(board, false).shown.map((s) => s.id)).toEqual(["0", "1", "2", "3", "4", "5"]);
    expect(shownStories(board, true).shown).toHaveLength(7);
  });

  it("says the first open action, else the status, else next", () => {
    const read = (extra: Record<string, unknown>) => storyGist(readBoard({ stories: [story("a", extra)] })!.stories[0]);
    expect(read({ actions: [{ text: "a", done: true }, { text: "b" }], status: "s", next: "n" })).toBe("b");
    expect(read({ actions: [{ text: "a", done: true }], status: "s", next: "n" })).toBe("s");
    expect(read({ next: "n" })).toBe("n");
  });

  it("keeps three lately thoughts, the new one first without an id", () => {
    const lately = [1, 2, 3].map((n) => ({ at_ms: n, title: `t${n}`, open: String(n) }));
    expect(withKept(lately, "new", 9)).toEqual([{ at_ms: 9, title: "new", open: "" }, lately[0], lately[1]]);
  });
});

// A board service scripted by command; waits are counted, not slept.
function scripted(answers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  let waits = 0;
  const store = new BoardStore({
    invoke: async (cmd, args) => {
      calls.push(cmd);
      const answer = answers[cmd];
      if (!answer) throw `command ${cmd} is not available in this build yet`;
      return answer(args);
    },
    now: () => 1000,
    wait: async () => void waits++,
  });
  return { store, calls, waits: () => waits };
}

describe("refreshing and keeping", () => {
  it("is silent when the board commands are not there yet", async () => {
    const { store, calls } = scripted({});
    await store.activate();
    expect(store.snapshot()).toEqual({ lately: [], keeping: false });
    expect(calls.sort()).toEqual(["board_get", "board_kept", "thoughts_keep", "thoughts_lately", "velk_chat_kept"]);
  });

  it("asks a composing board eight times at most", async () => {
    const { store, calls, waits } = scripted({ board_get: () => ({ board: { stories: [], composing: true } }) });
    await store.refresh(undefined);
    expect(calls.filter((cmd) => cmd === "board_get")).toHaveLength(TRIES);
    expect(waits()).toBe(TRIES - 1);
    expect(store.snapshot().status).toBeUndefined();
  });

  it("names where a sent thought landed, or says nothing changed", async () => {
    const landed = scripted({
      thought_keep: () => ({ sent: true }),
      board_get: () => ({ board: { stories: [] }, landed: ["Boat", "Sea"] }),
    });
    await landed.store.refresh(undefined);
    expect(landed.store.snapshot().status).toBeUndefined();
    await landed.store.keep("  fix the boat ");
    await new Promise((done) => setTimeout(done, 0));
    expect(landed.store.snapshot().status).toEqual({ key: "thoughts.wentInto", names: "Boat」「Sea" });
    expect(landed.store.snapshot().lately[0]).toEqual({ at_ms: 1000, title: "fix the boat", open: "" });

    const unchanged = scripted({ thought_keep: () => ({ sent: true }), board_get: () => ({ board: { stories: [] }, landed: [] }) });
    await unchanged.store.refresh(undefined);
    await unchanged.store.keep("x");
    await new Promise((done) => setTimeout(done, 0));
    expect(unchanged.store.snapshot().status).toEqual({ key: "thoughts.keptNothing" });
  });

  it("waits without refreshing when the thought is not sent, and says a failure", async () => {
    const waiting = scripted({ thought_keep: () => ({ sent: false }) });
    expect(await waiting.store.keep("x")).toBe(true);
    expect(waiting.store.snapshot().status).toEqual({ key: "box.keptWaiting" });
    expect(waiting.calls).toEqual(["thought_keep"]);

    const failing = scripted({});
    expect(await failing.store.keep("x")).toBe(false);
    expect(failing.store.snapshot()).toMatchObject({ status: { key: "thoughts.notKept" }, lately: [], keeping: false });
    expect(await failing.store.keep("   ")).toBe(false);
  });
});
