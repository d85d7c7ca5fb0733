import { describe, expect, it } from "vitest";
import { mergeArrived, readChange, readLine, type Line, type Pending } from "../../src/chats/paneRules";
import { PaneStore, type Outlives } from "../../src/chats/paneStore";
import { provisional, type ChatRow } from "../../src/chats/rules";
import { ChatsStore } from "../../src/chats/store";
import { core } from "./scriptedCore";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const raw = (seq: number, extra: Record<string, unknown> = {}) => ({ seq, mine: false, from: "Bea", text: `m${seq}`, at_ms: seq, ...extra });
const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => raw(from + i));
const seqs = (shown: Line[] | undefined) => shown?.map((line) => line.seq);
const row = (chat_id: string, kind: string, extra: Partial<ChatRow> = {}): ChatRow => ({ ...provisional(chat_id, kind, chat_id), ...extra });
// What the live loop tells of a new line; `list_line` is the list's one line for it.
const arrived = (chat_id: string, line: Record<string, unknown>) => ({ chat_id, line, list_line: `said ${String(line.text)}` });

describe("reading a change", () => {
  it.each([
    ["a chat only", { chat_id: "c1" }, { chatId: "c1" }],
    ["the lists as a whole", { chat_id: "" }, { chatId: "" }],
    ["no chat named", { chat_id: null }, {}],
    ["not an object", "c1", {}],
    ["a read mark", { chat_id: "c1", read: { seq: 4, mine: true } }, { chatId: "c1", read: { seq: 4, mine: true } }],
    ["a line without its list line", { chat_id: "c1", line: raw(3) }, { chatId: "c1" }],
  ])("%s", (_, payload, expected) => expect(readChange(payload)).toEqual(expected));

  it("reads an arrived line as the history reads it", () => {
    expect(readChange(arrived("c1", raw(3, { text: "<b>hi</b>" })))).toEqual({ chatId: "c1", line: readLine(raw(3, { text: "<b>hi</b>" })), listLine: "said <b>hi</b>" });
  });
});

describe("merging arrived lines", () => {
  const shown = lines(10, 12).map(readLine);
  it.each([
    ["a new line goes after", [raw(13)], [10, 11, 12, 13]],
    ["a fresh copy replaces its seq", [raw(11, { text: "again" })], [10, 11, 12]],
    ["an older page does not widen the window", lines(5, 13), [10, 11, 12, 13]],
    ["out of order, in seq order", [raw(15), raw(13)], [10, 11, 12, 13, 15]],
  ])("%s", (_, fresh, expected) => expect(seqs(mergeArrived(shown, fresh.map(readLine)))).toEqual(expected));

  it("takes every line into an empty window, and the fresh text wins", () => {
    expect(seqs(mergeArrived([], [raw(2), raw(1)].map(readLine)))).toEqual([1, 2]);
    expect(mergeArrived(shown, [readLine(raw(11, { text: "again" }))])[1].text).toBe("again");
  });
});

// The pane over a scripted core, with its own pending sends.
function pane(answers: Record<string, unknown[]>) {
  const scripted = core({ velk_chat_kept: [{ ok: null }], velk_chat_history: [{ ok: lines(1, 3) }], ...answers });
  const pending = new Map<string, Pending>();
  const typingSent = new Map<string, number>();
  const outlives: Outlives = {
    putPending: (message) => void pending.set(message.id, message),
    dropPending: (id) => void pending.delete(id),
    lastTyping: (chatId) => typingSent.get(chatId),
    markTyping: (chatId, at) => void typingSent.set(chatId, at),
  };
  const reads: string[] = [];
  const listChanges: string[] = [];
  let ids = 0;
  let clock = 10_000;
  const store = new PaneStore({
    invoke: scripted.invoke, subscribe: scripted.subscribe, outlives, newId: () => `id${++ids}`, now: () => clock,
    wording: (failure) => `worded ${String(failure)}`,
  });
  store.setOwner({ onRead: (id) => reads.push(id), onClose: () => listChanges.push("closed"), onChatChange: () => {}, onListChanged: () => listChanges.push("list") });
  return { store, pending, reads, listChanges, tick: (ms: number) => void (clock += ms), state: () => store.snapshot(), ...scripted };
}

describe("the pane", () => {
  it("opens a chat from its kept copy, then the core's history, and marks it read when looked at", async () => {
    const run = pane({ velk_chat_kept: [{ ok: [raw(1)] }], velk_chat_history: [{ hold: true }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    expect(seqs(run.state().lines)).toEqual([1]);
    run.release("velk_chat_history", { ok: lines(1, 3) });
    await settle();
    expect(seqs(run.state().lines)).toEqual([1, 2, 3]);
    expect(run.named("velk_chat_history")).toEqual([{ chatId: "c1", botChat: false }]);
    expect(run.reads).toEqual(["c1"]);
  });

  it("drops the answer of a chat no longer open", async () => {
    const run = pane({ velk_chat_history: [{ hold: true }, { ok: [raw(7)] }] });
    run.store.show(row("c1", "direct"), true);
    run.store.show(row("c2", "bot"), false);
    await settle();
    run.release("velk_chat_history", { ok: lines(1, 3) });
    await settle();
    expect(seqs(run.state().lines)).toEqual([7]);
    expect(run.named("velk_chat_history")[1]).toEqual({ chatId: "c2", botChat: true, looking: false });
    expect(run.reads).toEqual([]);
  });

  it("pages back from a full page, and stops once an earlier page comes back short", async () => {
    const run = pane({ velk_chat_history: [{ ok: lines(51, 100) }, { ok: lines(20, 100) }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    expect(run.state().more).toBe(true);
    run.store.earlier();
    expect(run.state().loadingEarlier).toBe(true);
    await settle();
    expect(run.named("velk_chat_history")[1]).toEqual({ chatId: "c1", botChat: false, since: 1 });
    expect(run.state()).toMatchObject({ more: false, loadingEarlier: false });
    expect(run.state().lines).toHaveLength(81);
  });

  it("sends a draft as a pending message that the answered line replaces", async () => {
    const run = pane({ velk_chat_send: [{ hold: true }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.type("hello");
    expect(run.store.send()).toBe(true);
    expect([...run.pending.values()]).toEqual([{ id: "id1", chatId: "c1", text: "hello", mentions: [], failed: false }]);
    expect(run.state().draft).toBe("");
    run.release("velk_chat_send", { ok: raw(4, { mine: true, text: "hello" }) });
    await settle();
    expect(run.pending.size).toBe(0);
    expect(seqs(run.state().lines)).toEqual([1, 2, 3, 4]);
    expect(run.named("velk_chat_send")).toEqual([{ chatId: "c1", text: "hello", clientMsgId: "id1" }]);
    expect(run.named("velk_chat_history")).toHaveLength(1);
  });

  it("holds its own line that arrives before the send answers, so it never stands beside its pending bubble", async () => {
    const run = pane({ velk_chat_send: [{ hold: true }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.type("hello");
    run.store.send();
    run.emit("velk-chat-changed", arrived("c1", raw(4, { mine: true, text: "hello" })));
    run.emit("velk-chat-changed", arrived("c1", raw(5, { mine: true, text: "from the phone" })));
    expect([seqs(run.state().lines), run.pending.size]).toEqual([[1, 2, 3], 1]);
    run.release("velk_chat_send", { ok: raw(4, { mine: true, text: "hello" }) });
    await settle();
    expect([seqs(run.state().lines), run.pending.size]).toEqual([[1, 2, 3, 4, 5], 0]);
    expect(run.named("velk_chat_history")).toHaveLength(1);
  });

  it("keeps a failed send to resend under the same id", async () => {
    const run = pane({ velk_chat_send: [{ err: "offline" }, { ok: raw(4, { mine: true }) }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.type("hello");
    run.store.send();
    await settle();
    const failed = run.pending.get("id1");
    expect(failed?.failed).toBe(true);
    run.store.resend(failed!);
    await settle();
    expect(run.named("velk_chat_send").map((args) => args?.clientMsgId)).toEqual(["id1", "id1"]);
    expect(run.pending.size).toBe(0);
  });

  it("sends nothing while empty or busy, and saves an edit instead of sending", async () => {
    const run = pane({ velk_chat_edit: [{ ok: "fixed" }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.type("   ");
    expect(run.store.send()).toBe(false);
    run.store.startEdit(readLine(raw(2, { mine: true, text: "typo" })));
    expect(run.state().draft).toBe("typo");
    run.store.type("fixed");
    run.store.send();
    await settle();
    expect(run.named("velk_chat_edit")).toEqual([{ chatId: "c1", seq: 2, text: "fixed" }]);
    expect(run.named("velk_chat_send")).toEqual([]);
    expect(run.state()).toMatchObject({ editing: undefined, draft: "" });
    expect(run.named("velk_chat_history")).toHaveLength(2);
  });

  it("tells of typing at most every few seconds", async () => {
    const run = pane({ velk_chat_typing: [{ ok: null }] });
    run.store.show(row("c1", "direct"), true);
    run.store.type("h");
    run.store.type("he");
    run.tick(4000);
    run.store.type("hel");
    expect(run.named("velk_chat_typing")).toHaveLength(2);
  });

  it("words a refused action and frees the pane again", async () => {
    const run = pane({ velk_chat_delete: [{ err: "gone" }] });
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.remove(2);
    expect(run.state().busy).toBe(true);
    await settle();
    expect(run.state()).toMatchObject({ busy: false, actionError: "worded gone" });
  });

  // The calls each change costs the open pane, beside what it then shows.
  describe("what arrives", () => {
    it.each([
      ["its own line, in the open chat", "direct", true, arrived("c1", raw(4, { mine: true })), [], [1, 2, 3, 4]],
      ["someone's line while not looked at", "direct", false, arrived("c1", raw(4)), [], [1, 2, 3, 4]],
      ["a line already shown", "direct", true, arrived("c1", raw(3, { mine: true })), [], [1, 2, 3]],
      ["a line of another chat", "direct", true, arrived("c2", raw(9)), [], [1, 2, 3]],
      ["a read mark", "direct", true, { chat_id: "c1", read: { seq: 3, mine: false } }, [], [1, 2, 3]],
      ["the lists as a whole", "direct", true, { chat_id: "" }, [], [1, 2, 3]],
      ["someone's line while looked at: the lines from it, which marks it read", "direct", true, arrived("c1", raw(4)),
        [{ chatId: "c1", botChat: false, since: 4 }], [1, 2, 3, 4]],
      ["someone's line in a group: the lines from it, for the speaker's name", "group", false, arrived("c1", raw(4)),
        [{ chatId: "c1", botChat: false, since: 4, looking: false }], [1, 2, 3, 4]],
      ["a change with nothing to merge: the whole window again", "direct", true, { chat_id: "c1" },
        [{ chatId: "c1", botChat: false }], [1, 2, 3, 4]],
      ["a change naming no chat: the whole window again", "direct", true, { chat_id: null },
        [{ chatId: "c1", botChat: false }], [1, 2, 3, 4]],
    ])("%s", async (_, kind, looking, payload, asked, shown) => {
      const run = pane({ velk_chat_history: [{ ok: lines(1, 3) }, { ok: lines(1, 4) }] });
      run.store.show(row("c1", kind), looking);
      await settle();
      const before = run.calls.length;
      run.emit("velk-chat-changed", payload);
      await settle();
      expect(run.calls.slice(before).map(([, args]) => args)).toEqual(asked);
      expect(seqs(run.state().lines)).toEqual(shown);
    });

    it("merges the fetched lines over the window and marks the look", async () => {
      const run = pane({ velk_chat_history: [{ ok: lines(1, 3) }, { ok: [raw(3, { text: "edited" }), raw(4, { from: "Cy" })] }] });
      run.store.show(row("c1", "group"), true);
      await settle();
      run.emit("velk-chat-changed", arrived("c1", raw(4, { from: "" })));
      await settle();
      expect(run.state().lines?.slice(2).map((line) => [line.seq, line.text, line.from])).toEqual([[3, "edited", "Bea"], [4, "m4", "Cy"]]);
      expect(run.reads).toEqual(["c1", "c1"]);
    });

    it("asks again for a line that arrives before the history did", async () => {
      const run = pane({ velk_chat_history: [{ hold: true }, { ok: lines(1, 4) }] });
      run.store.show(row("c1", "direct"), false);
      run.emit("velk-chat-changed", arrived("c1", raw(4, { mine: true })));
      await settle();
      run.release("velk_chat_history", { ok: lines(1, 3) });
      await settle();
      expect(seqs(run.state().lines)).toEqual([1, 2, 3, 4]);
    });
  });

  it("hears nothing once closed", async () => {
    const run = pane({});
    run.store.show(row("c1", "direct"), true);
    await settle();
    run.store.close();
    const before = run.calls.length;
    run.emit("velk-chat-changed", { chat_id: "c1" });
    expect(run.calls.length).toBe(before);
  });
});

// The chats view over a scripted core, signed in and listed.
async function chats(answers: Record<string, unknown[]>) {
  const scripted = core({
    velk_chat_account: [{ ok: { account_id: "u1", display_name: "Ann" } }], velk_chat_kept: [{ ok: null }],
    velk_chat_list: [{ ok: [] }], ...answers,
  });
  const timers: (() => void)[] = [];
  let clock = 1000;
  const store = new ChatsStore({
    invoke: scripted.invoke, subscribe: scripted.subscribe, now: () => clock, wording: (failure) => `worded ${String(failure)}`,
    startTimer: (run) => timers.push(run), stopTimer: () => {},
  });
  store.setActive(true);
  await settle();
  await settle();
  return { store, timers, tick: (ms: number) => void (clock += ms), state: () => store.snapshot(), ...scripted };
}
const listed = (rows: ChatRow[] | undefined) => rows?.map((each) => [each.chat_id, each.line, each.unread]);

describe("the chats list", () => {
  it("asks for the account once, shows the kept list, and drops a slower older load", async () => {
    const run = await chats({ velk_chat_kept: [{ ok: [row("k1", "direct")] }], velk_chat_list: [{ hold: true }, { hold: true }] });
    expect(run.state().account).toEqual({ state: "signedIn", name: "Ann" });
    expect(run.state().rows?.map((each) => each.chat_id)).toEqual(["k1"]);
    run.emit("velk-chat-changed", { chat_id: null });
    run.release("velk_chat_list", { ok: [row("old", "direct")] });
    run.release("velk_chat_list", { ok: [row("new", "direct")] });
    await settle();
    expect(run.state().rows?.map((each) => each.chat_id)).toEqual(["new"]);
    run.store.setActive(false);
    run.store.setActive(true);
    expect(run.named("velk_chat_account")).toHaveLength(1);
  });

  it("asks again for a failed list when shown again", async () => {
    const run = await chats({ velk_chat_list: [{ err: "offline" }, { ok: [row("c1", "direct")] }] });
    expect(run.state().listError).toBe("worded offline");
    run.store.setActive(true);
    await settle();
    expect(run.state()).toMatchObject({ listError: "" });
    expect(run.state().rows).toHaveLength(1);
  });

  // Rows as the core sorts them: pinned first, then the newest.
  const ROWS = [
    row("pin", "direct", { pinned: true, pinned_at_ms: 5, at_ms: 10, line: "old pin" }),
    row("d1", "direct", { at_ms: 30, line: "hi" }),
    row("d2", "direct", { at_ms: 20, line: "yo", unread: 3 }),
    row("g1", "group", { at_ms: 15 }),
    row("one", "direct", { at_ms: 14, unread: 1 }),
    row("arch", "direct", { at_ms: 12, archived: true }),
    row("hush", "direct", { at_ms: 11, archived: true, muted: true }),
    row("said", "direct", { at_ms: 9, mentioned: true }),
  ];

  // The calls each change costs the list, beside the row it then shows.
  it.each([
    ["someone's line in a direct chat", arrived("d2", raw(4, { at_ms: 40, text: "new" })), 0, ["d2", "said new", 4]],
    ["its own line", arrived("d2", raw(4, { mine: true, at_ms: 40, text: "mine" })), 0, ["d2", "said mine", 0]],
    ["a muted archived chat stays archived", arrived("hush", raw(4, { at_ms: 40 })), 0, ["hush", "said m4", 1]],
    ["another member's read mark", { chat_id: "d2", read: { seq: 3, mine: false } }, 0, ["d1", "hi", 0]],
    ["its own read mark with nothing unread", { chat_id: "d1", read: { seq: 3, mine: true } }, 0, ["d1", "hi", 0]],
    ["a chat the list does not hold", arrived("new", raw(1)), 2, undefined],
    ["someone's line in a group, to be named", arrived("g1", raw(4)), 2, undefined],
    ["an archived chat the line may bring back", arrived("arch", raw(4)), 2, undefined],
    ["a lone unread that may be the person's own mark", arrived("one", raw(4)), 2, undefined],
    ["its own line where it was mentioned", arrived("said", raw(4, { mine: true })), 2, undefined],
    ["its own read mark over unread lines", { chat_id: "d2", read: { seq: 3, mine: true } }, 2, undefined],
    ["a change with nothing to merge", { chat_id: "d1" }, 2, undefined],
    ["the lists as a whole", { chat_id: "" }, 2, undefined],
  ])("%s", async (_, payload, calls, top) => {
    const run = await chats({ velk_chat_list: [{ ok: ROWS }, { hold: true }] });
    const before = run.calls.length;
    run.emit("velk-chat-changed", payload);
    await settle();
    // A reload asks for the kept copy beside the list.
    expect(run.calls.slice(before).map(([cmd]) => cmd)).toEqual(calls ? ["velk_chat_kept", "velk_chat_list"] : []);
    if (top) expect(listed(run.state().rows)?.slice(0, 2).flat()).toEqual(["pin", "old pin", 0, ...top]);
  });

  it("asks again instead of merging while a list load is running", async () => {
    const run = await chats({ velk_chat_list: [{ ok: ROWS }, { hold: true }] });
    run.emit("velk-chat-changed", { chat_id: "d1" });
    const before = run.calls.length;
    run.emit("velk-chat-changed", arrived("d1", raw(5)));
    expect(run.calls.slice(before).map(([cmd]) => cmd)).toEqual(["velk_chat_kept", "velk_chat_list"]);
  });

  it("counts unread lines from the person's last look, not from the load before it", async () => {
    const run = await chats({ velk_chat_list: [{ ok: ROWS }] });
    run.tick(10);
    run.store.markRead("d2");
    expect(run.state().rows?.find((each) => each.chat_id === "d2")?.unread).toBe(3);
    run.emit("velk-chat-changed", arrived("d2", raw(4, { at_ms: 40 })));
    const d2 = run.state().rows?.find((each) => each.chat_id === "d2");
    expect([d2?.unread, run.state().readMarks.has("d2")]).toEqual([1, false]);
  });

  it("marks a mention that arrives", async () => {
    const run = await chats({ velk_chat_list: [{ ok: ROWS }] });
    run.emit("velk-chat-changed", arrived("d1", raw(4, { names_me: true })));
    expect(run.state().rows?.find((each) => each.chat_id === "d1")?.mentioned).toBe(true);
  });

  it("shows typing until its mark runs out, and drops it when the chat changes", async () => {
    const run = await chats({ velk_chat_list: [{ ok: ROWS }] });
    run.emit("velk-chat-typing", { chat_id: "d1", member_id: "x" });
    run.emit("velk-chat-typing", { chat_id: "d2", member_id: "x" });
    expect([...run.state().typing.keys()]).toEqual(["d1", "d2"]);
    run.emit("velk-chat-changed", arrived("d2", raw(4, { at_ms: 40 })));
    expect([...run.state().typing.keys()]).toEqual(["d1"]);
    run.tick(6000);
    run.timers[0]();
    expect(run.state().typing.size).toBe(0);
  });

  it("searches every message, pages on from the cursor and words a refusal", async () => {
    const hit = (seq: number, chat_kind = "direct") => ({ chat_id: "d1", chat_name: "Bea", chat_kind, seq, who: "Bea", line: "boat", at_ms: 0 });
    const run = await chats({
      velk_chat_search: [{ ok: { hits: [hit(1), hit(2, "self")], cursor: "next" } }, { ok: { hits: [hit(3)], cursor: "" } }, { err: "no words" }],
    });
    run.store.search(false);
    expect(run.named("velk_chat_search")).toEqual([]);
    run.store.setQuery("boat");
    run.store.search(false);
    await settle();
    run.store.search(true);
    await settle();
    expect(run.state().hits?.map((each) => each.seq)).toEqual([1, 3]);
    expect(run.named("velk_chat_search")).toEqual([{ query: "boat" }, { query: "boat", cursor: "next" }]);
    run.store.search(false);
    await settle();
    expect(run.state().searchError).toBe("worded no words");
    run.store.openHit(run.state().hits![1]);
    expect([run.state().open?.chat_id, run.state().foundSeq]).toEqual(["d1", 3]);
  });

  it("opens a fixed chat once the list holds it", async () => {
    const run = await chats({ velk_chat_list: [{ ok: [row("me", "self"), ...ROWS] }] });
    run.store.setFixed("self");
    expect(run.state().open?.chat_id).toBe("me");
  });

  it("shows the kept contacts in the picker until the core's arrive, never over them", async () => {
    const person = (account_id: string) => ({ account_id, name: account_id, handle: "", starred: false });
    const run = await chats({ velk_chat_kept: [{ ok: null }, { ok: [person("kept")] }], velk_chat_contacts: [{ hold: true }] });
    run.store.newChat();
    await settle();
    expect(run.state().contacts?.map((each) => each.account_id)).toEqual(["kept"]);
    run.release("velk_chat_contacts", { ok: [] });
    await settle();
    expect(run.state().contacts).toEqual([]);
  });

  it.each([
    ["the service heard it", { told_server: true }, false],
    ["the service did not hear it", { told_server: false }, true],
  ])("signs out: %s", async (_, outcome, notTold) => {
    const run = await chats({ velk_chat_sign_out: [{ ok: outcome }], velk_chat_account: [{ ok: { account_id: "u1" } }, { hold: true }] });
    run.store.openChat(ROWS[1]);
    run.store.signOut();
    await settle();
    expect(run.state()).toMatchObject({ notTold, open: undefined, account: { state: "loading" }, rows: undefined });
    const before = run.calls.length;
    run.emit("velk-chat-changed", { chat_id: null });
    expect(run.calls.length).toBe(before);
  });
});

// The list and the open chat hear the same change: what each arriving line costs them together.
describe("one change, both views", () => {
  it.each([
    ["a bare change: the list and the whole window again", { chat_id: "d1" }, true,
      ["velk_chat_history", "velk_chat_kept", "velk_chat_list"]],
    ["someone's line, not looked at", arrived("d1", raw(4, { at_ms: 40 })), false, []],
    ["someone's line, looked at: only the lines from it, which marks the look", arrived("d1", raw(4, { at_ms: 40 })), true,
      ["velk_chat_history"]],
    ["its own line", arrived("d1", raw(4, { mine: true, at_ms: 40 })), true, []],
  ])("%s", async (_, payload, looking, asked) => {
    const run = await chats({ velk_chat_list: [{ ok: [row("d1", "direct", { at_ms: 30 })] }], velk_chat_history: [{ ok: lines(1, 3) }] });
    const open = new PaneStore({ invoke: run.invoke, subscribe: run.subscribe });
    open.show(row("d1", "direct"), looking);
    await settle();
    const before = run.calls.length;
    run.emit("velk-chat-changed", payload);
    await settle();
    expect(run.calls.slice(before).map(([cmd]) => cmd).sort()).toEqual(asked);
  });
});
