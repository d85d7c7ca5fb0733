// Drives question views through the real bridge with a scripted core, as the
// browser tests' mock does: unscripted commands fail as unbuilt ones do.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { dispatch } from "../../src/bridge";
import { initTexts } from "../../src/i18n";
import type { Kept, Story } from "../../src/searches";
import { QuestionSession, type Opened } from "../../src/question/session";

type Answer = (args: Record<string, unknown>) => unknown;
interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

let script: Record<string, Answer> = {};
const calls: Call[] = [];
const pageEvents: { type: string; detail: unknown }[] = [];
const page = new EventTarget();
for (const type of ["velk-open-page", "velk-open-story"]) {
  page.addEventListener(type, (event) => pageEvents.push({ type, detail: (event as CustomEvent).detail }));
}
Object.assign(globalThis, {
  window: Object.assign(page, {
    __velkMock: {
      async invoke(cmd: string, args: Record<string, unknown>) {
        calls.push({ cmd, args });
        const answer = script[cmd];
        if (!answer) throw new Error(`command ${cmd} is not available in this build yet`);
        return answer(args);
      },
    },
  }),
});

function held<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const settle = async () => {
  for (let round = 0; round < 5; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const sent = (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const fact = (name: string, extra: Record<string, unknown> = {}) =>
  ({ path: `/home/me/${name}`, name, shown: "Documents", snippet: "", why: ["name"], maybe: false, copies: [], ...extra });

const open: QuestionSession[] = [];
const kept: { question: string; story: Story }[] = [];

async function start(opened: Partial<Opened> = {}) {
  const session = new QuestionSession({
    onPage: false, answer: true, files: [], onKeep: (question, story) => kept.push({ question, story }), ...opened,
  });
  open.push(session);
  await settle();
  return session;
}

function piece(session: QuestionSession, extra: Record<string, unknown>) {
  dispatch("ask-answer", { turn: session.turnId, text: "", done: false, failed: false, ...extra });
}

beforeAll(() => initTexts("en"));
afterEach(() => {
  for (const session of open.splice(0)) session.close();
  script = {};
  calls.splice(0);
  pageEvents.splice(0);
  kept.splice(0);
});

const answers = (extra: Record<string, Answer> = {}) => {
  script = {
    ask_stop: () => null,
    ask: ({ question }) => ({ facts: [fact(`${question}.pdf`)], counted: null }),
    ask_answer: () => ({ model: "qwen3", at: "", masked: false }),
    ask_choices: () => [{ id: "velk" }],
    ...extra,
  };
};

describe("a question from the frame", () => {
  it("is looked up, answered at once, streamed piece by piece and kept when done", async () => {
    answers();
    const session = await start({ question: "  passport  " });
    const road = ["ask_stop", "pages_search", "ask", "ask_answer"];
    expect(calls.map((call) => call.cmd).filter((cmd) => road.includes(cmd))).toEqual(road);
    expect(sent("ask")).toEqual([{ question: "passport" }]);
    expect(sent("ask_answer")).toEqual([{
      question: "passport", facts: [fact("passport.pdf")], earlier: [], model: null, turn: session.turnId,
    }]);
    expect(session.snapshot()).toMatchObject({ answering: true, answer: "", hasAnswerers: true });

    piece(session, { text: "It expires " });
    dispatch("ask-answer", { turn: "another view", text: "noise" });
    dispatch("ask-answer", { text: "no turn" });
    piece(session, { text: "in May [1]." });
    expect(session.snapshot().answer).toBe("It expires in May [1].");
    expect(kept).toEqual([]);

    piece(session, { done: true });
    piece(session, { text: " late" });
    expect(session.snapshot()).toMatchObject({ answering: false, answer: "It expires in May [1]." });
    expect(kept.at(-1)).toEqual({
      question: "passport",
      story: { turns: [{ question: "passport", facts: [fact("passport.pdf")], counted: null, pages: [], answer: "It expires in May [1].",
        answeredBy: { model: "qwen3", at: "", masked: false } }] },
    });
  });

  it("is only looked up when it is not to be answered now, and answers with the chosen model on request", async () => {
    answers();
    const stored = new Map([["ask-model", "endpoint:work"]]);
    Object.assign(globalThis, { localStorage: { getItem: (key: string) => stored.get(key) ?? null } });
    try {
      const session = await start({ question: "passport", answer: false });
      expect(sent("ask_answer")).toEqual([]);
      await session.answer();
      expect(sent("ask_answer").map((args) => args.model)).toEqual(["endpoint:work"]);
    } finally {
      Reflect.deleteProperty(globalThis, "localStorage");
    }
  });

  it("joins dropped files' and the open page's facts before the found ones, dropping failed ones", async () => {
    answers({
      file_fact: ({ path }) => (path === "/drop/b.pdf" ? fact("b.pdf") : path === "/drop/c.pdf" ? null : Promise.reject(new Error("gone"))),
      web_read: () => ({ url: "https://example.org/x", title: "X", text: "page text" }),
    });
    const session = await start({ question: "what is this", onPage: true, files: ["/drop/a.pdf", "/drop/b.pdf", "/drop/c.pdf"] });
    expect(session.snapshot().result?.facts.map((known) => known.name)).toEqual(["b.pdf", "X", "what is this.pdf"]);
    piece(session, { done: true });
    expect(kept.at(-1)?.story.onPage).toBe(true);
  });

  it("gives an empty result when the look-up fails, and no answer", async () => {
    answers({ ask: () => Promise.reject(new Error("engine down")) });
    const session = await start({ question: "passport" });
    expect(session.snapshot()).toMatchObject({ looking: false, result: { facts: [], counted: null } });
    expect(sent("ask_answer")).toEqual([]);
  });

  it.each([
    ["the core marking the account", [{ id: "velk", chosen: true }, { id: "qwen3", chosen: false }], true],
    ["the core marking none", [{ id: "velk", chosen: false }], false],
    ["a core that marks nothing", [{ id: "velk" }], true],
    ["no choices", [], false],
  ])("offers an answer by the core's pick: %s", async (_, choices, offered) => {
    answers({ ask_choices: () => choices });
    Object.assign(globalThis, { localStorage: { getItem: (key: string) => (key === "ask-model" ? "qwen3" : null) } });
    try {
      const session = await start({ question: "passport", answer: false });
      expect(session.snapshot().hasAnswerers).toBe(offered);
      expect(sent("ask_choices").at(-1)).toEqual({ model: "qwen3" });
    } finally {
      Reflect.deleteProperty(globalThis, "localStorage");
    }
  });

  it("treats unbuilt neighbours as empty and a blank question as none", async () => {
    script = { ask: () => ({ facts: [], counted: null }) };
    const session = await start({ question: "passport", answer: false });
    expect(session.snapshot()).toMatchObject({ pages: [], teamUnread: 0, hasAnswerers: false, stories: [], thoughts: [], error: "" });
    const blank = await start({ question: "   " });
    expect(blank.snapshot().started).toBe(false);
    expect(sent("ask")).toHaveLength(1);
  });
});

describe("answers", () => {
  it.each([
    ["Error: gpt-4o is not a model your team allows", "Your team does not let questions go to gpt-4o — choose another in Models."],
    ["velk limit, again in 61 min", "You have asked Velk as much as a day allows. Ask again in 2 hours."],
    ["socket closed", "socket closed"],
  ])("that fail with %j say %j", async (failure, shown) => {
    answers({ ask_answer: () => Promise.reject(new Error(failure)) });
    const session = await start({ question: "passport" });
    expect(session.snapshot()).toMatchObject({ answering: false, error: shown });
  });

  it("append the failure sentence to what arrived, on its own line", async () => {
    answers();
    const session = await start({ question: "passport" });
    piece(session, { failed: true, done: true });
    expect(session.snapshot().answer).toBe("Velk couldn't answer just now. Ask again.");
    await session.answer();
    piece(session, { text: "Half" });
    piece(session, { failed: true, done: true });
    expect(session.snapshot().answer).toBe("Half\nVelk couldn't answer just now. Ask again.");
  });

  it("are stopped under the view's turn, and again when the view closes", async () => {
    answers();
    const session = await start({ question: "passport" });
    const before = sent("ask_stop").length;
    session.stop();
    session.close();
    await settle();
    expect(sent("ask_stop").slice(before)).toEqual([{ turn: session.turnId }, { turn: session.turnId }]);
    piece(session, { text: "after close" });
    expect(session.snapshot().answer).toBe("");
  });

  it("of an earlier look-up change nothing once a follow-up began, nor does their late failure", async () => {
    const first = held();
    answers({ ask_answer: () => first.promise });
    const session = await start({ question: "passport" });
    piece(session, { text: "May" });
    session.setInput("and my visa?");
    await session.lookUp();
    piece(session, { text: " stale" });
    first.reject(new Error("no model"));
    await settle();
    expect(session.snapshot()).toMatchObject({ question: "and my visa?", answer: "", error: "", answering: false });
  });
});

describe("follow-ups", () => {
  it("are looked up but not answered, and list the earlier turn", async () => {
    answers();
    const session = await start({ question: "passport" });
    piece(session, { text: "In May.", done: true });
    session.setInput("  and the visa? ");
    await session.lookUp();
    expect(sent("ask_answer")).toHaveLength(1);
    expect(session.snapshot()).toMatchObject({ question: "and the visa?", input: "", earlier: [{ question: "passport", answer: "In May." }] });
    await session.answer();
    expect(sent("ask_answer")[1]).toMatchObject({ question: "and the visa?", earlier: [{ question: "passport", answer: "In May." }] });
  });

  it("send and show only the last five earlier turns while the saved search keeps every one", async () => {
    answers();
    const session = await start({ question: "q0", answer: false });
    for (let index = 1; index <= 7; index++) {
      session.setInput(`q${index}`);
      await session.lookUp();
    }
    await session.answer();
    expect((sent("ask_answer")[0].earlier as { question: string }[]).map((turn) => turn.question)).toEqual(["q2", "q3", "q4", "q5", "q6"]);
    piece(session, { done: true });
    expect(kept.at(-1)?.question).toBe("q0");
    expect(kept.at(-1)?.story.turns.map((turn) => turn.question)).toEqual(["q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"]);
  });

  it("are refused while a look-up runs", async () => {
    const asked = held();
    answers({ ask: () => asked.promise });
    const session = await start({ question: "passport" });
    session.setInput("again");
    await Promise.race([session.lookUp(), settle()]);
    expect(sent("ask")).toHaveLength(1);
    asked.resolve({ facts: [], counted: null });
    await settle();
    expect(session.snapshot()).toMatchObject({ looking: false, input: "again" });
  });
});

describe("a reopened saved search", () => {
  const record = (fresh: unknown[]): Kept => ({
    id: "s1", question: "passport", at_ms: 0, updated_ms: 0, checked_ms: 0, fresh,
    story: { turns: [
      { question: "passport", facts: [fact("old.pdf")], counted: null, pages: [], answer: "In May.", answeredBy: null },
      { question: "visa", facts: [fact("visa.pdf")], counted: null, pages: [], answer: "", answeredBy: null },
    ] },
  });

  it("lists fresh facts first, marks them and tells the service once; it waits to be started", async () => {
    answers();
    const session = await start({ kept: record([fact("new.pdf")]), answer: false });
    expect(session.snapshot()).toMatchObject({
      question: "visa", started: false, freshPaths: ["/home/me/new.pdf"], earlier: [{ question: "passport", answer: "In May." }],
    });
    expect(session.snapshot().result?.facts.map((known) => known.name)).toEqual(["new.pdf", "visa.pdf"]);
    expect(sent("search_seen")).toEqual([{ id: "s1" }]);
    expect(sent("ask")).toEqual([]);
    expect(kept).toEqual([]);

    session.searchAgain();
    await settle();
    expect(sent("ask")).toEqual([{ question: "visa" }]);
    expect(sent("ask_answer")).toEqual([]);
    expect(kept.at(-1)?.story.turns.map((turn) => turn.question)).toEqual(["passport", "visa"]);
  });

  it("without fresh facts tells the service nothing", async () => {
    answers();
    await start({ kept: record([]) });
    expect(sent("search_seen")).toEqual([]);
  });
});

describe("other devices", () => {
  const hits = (query: string, name: string) => ({ chat_id: "c1", device: "Phone", hits: { query, hits: [{ path: `/p/${name}`, name, snippet: "", why: [] }] } });

  it("keep hits for the current question only, the newest per chat", async () => {
    answers();
    const session = await start({ question: "passport", answer: false });
    dispatch("velk-device-hits", hits("passport", "first.jpg"));
    dispatch("velk-device-hits", hits("visa", "other.jpg"));
    dispatch("velk-device-hits", hits("passport", "second.jpg"));
    expect(Object.values(session.snapshot().deviceHits).map((entry) => entry.hits[0].name)).toEqual(["second.jpg"]);
  });

  it.each([
    ["none reached", () => 0],
    ["a refusal", () => Promise.reject(new Error("no link"))],
    ["two reached", () => 2],
  ])("are asked to search with each look-up's text, %s changing nothing", async (_, searched) => {
    answers({ velk_search_devices: searched });
    const session = await start({ question: "  passport ", answer: false });
    dispatch("velk-device-hits", hits("passport", "first.jpg"));
    session.setInput("   ");
    await session.lookUp();
    session.setInput(" visa");
    await session.lookUp();
    await settle();
    expect(sent("velk_search_devices")).toEqual([{ query: "passport" }, { query: "visa" }]);
    expect(session.snapshot()).toMatchObject({ question: "visa", deviceHits: {}, looking: false });
    dispatch("velk-device-hits", hits("visa", "visa.jpg"));
    expect(Object.values(session.snapshot().deviceHits).map((entry) => entry.hits[0].name)).toEqual(["visa.jpg"]);
  });

  it("clear the asked-for mark when a fetch fails", async () => {
    const fetching = held();
    answers({ velk_fetch_from_device: () => fetching.promise });
    const session = await start({ question: "passport", answer: false });
    const fetched = session.fetchFromDevice("c1", "/p/a.jpg");
    expect(session.snapshot().fetched).toEqual(["/p/a.jpg"]);
    fetching.reject(new Error("offline"));
    await fetched;
    expect(session.snapshot().fetched).toEqual([]);
    expect(sent("velk_fetch_from_device")).toEqual([{ chatId: "c1", path: "/p/a.jpg" }]);
  });

  const me = { device_id: "mac", current: true, name: "Mac" };
  it.each([
    ["only this device", { velk_chat_kept: () => [me] }, "No other device yet.", []],
    ["no lists at all", {}, "No other device yet.", []],
    ["one other kept device", { velk_chat_kept: () => [me, { device_id: "p", name: "Phone" }], velk_device_send_known: () => null },
      "Sent to Phone", [{ deviceId: "p", path: "/home/me/a.pdf" }]],
    ["one other listed device holding a secret", {
      velk_chat_devices: () => [{ device_id: "p", name: "Phone" }], velk_device_send_known: () => Promise.reject(new Error("secret")),
    }, "This file holds a password or a key, so it stays on this computer.", [{ deviceId: "p", path: "/home/me/a.pdf" }]],
    ["a refusing device", { velk_chat_kept: () => [{ device_id: "p", name: "Phone" }], velk_device_send_known: () => Promise.reject(new Error("busy")) },
      "Not sent. Try again.", [{ deviceId: "p", path: "/home/me/a.pdf" }]],
  ])("send a file with %s", async (_, devices: Record<string, Answer>, note, deliveries) => {
    answers(devices);
    const session = await start({ question: "passport", answer: false });
    await session.sendToDevice("/home/me/a.pdf");
    expect(session.snapshot().sending).toEqual({ path: "/home/me/a.pdf", note });
    expect(sent("velk_device_send_known")).toEqual(deliveries);
  });

  it("offer a menu when there are several, and ignore clicks while a send runs", async () => {
    const delivery = held();
    answers({ velk_chat_kept: () => [{ device_id: "p", name: "Phone" }, { device_id: "t", name: "Tablet" }], velk_device_send_known: () => delivery.promise });
    const session = await start({ question: "passport", answer: false });
    await session.sendToDevice("/home/me/a.pdf");
    const menu = session.snapshot().sending?.menu ?? [];
    expect(menu.map((device) => device.name)).toEqual(["Phone", "Tablet"]);
    const delivered = session.deliver("/home/me/a.pdf", menu[1]);
    expect(session.snapshot().sending?.note).toBe("Sending…");
    await session.sendToDevice("/home/me/b.pdf");
    delivery.resolve(null);
    await delivered;
    expect(session.snapshot().sending).toEqual({ path: "/home/me/a.pdf", note: "Sent to Tablet" });
    expect(sent("velk_chat_kept")).toHaveLength(1);
  });
});

describe("around the answer", () => {
  it("finds stories and thoughts for the question and opens them on the board", async () => {
    answers({
      team_unread: () => 2,
      thoughts_found: () => [{ title: "renew it", open: "7", at_ms: 1 }, { title: "loose", open: "9", at_ms: 2 }],
      board_kept: () => ({ stories: [{ id: "st", title: "Passport renewal", status: "", actions: [], sources: [7] }, { id: "x", title: "Taxes", sources: [] }] }),
    });
    const session = await start({ question: "passport", answer: false });
    const state = session.snapshot();
    expect([state.teamUnread, state.stories.map((story) => story.id), state.thoughts.map((entry) => entry.story?.id)])
      .toEqual([2, ["st"], ["st", undefined]]);
    session.openStory(state.thoughts[0].story);
    session.openStory(state.thoughts[1].story);
    await settle();
    expect(sent("plugin:event|emit")).toEqual([{ event: "velk-layer", payload: { go: "home" } }, { event: "velk-layer", payload: { go: "thoughts" } }]);
    expect(pageEvents).toEqual([{ type: "velk-open-story", detail: { id: "st" } }]);
  });

  it("opens the question on the web as a search address", async () => {
    answers();
    const session = await start({ question: "passport office", answer: false });
    session.searchTheWeb();
    expect(pageEvents).toEqual([{ type: "velk-open-page", detail: { url: "https://www.google.com/search?q=passport%20office" } }]);
  });
});
