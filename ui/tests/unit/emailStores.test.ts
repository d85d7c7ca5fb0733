import { afterEach, describe, expect, it, vi } from "vitest";
import { PAGE } from "../../src/email/rules";
import { MailboxStore, PresetLookup, type Invoke } from "../../src/email/stores";

// Answers each call when the test says, so answers can come back out of order.
function scripted() {
  const calls: { command: string; args: Record<string, unknown>; answer: (v: unknown) => void; refuse: (e: unknown) => void }[] = [];
  const invoke: Invoke = (command, args = {}) =>
    new Promise((resolve, reject) => calls.push({ command, args, answer: resolve, refuse: reject }));
  return { invoke, calls };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const rows = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) => ({ path: `/m/${from + i}.eml`, from: "a", subject: `s${from + i}`, folder: "INBOX", sent_s: 1, preview: "", attachments: 0 }));

afterEach(() => vi.useRealTimers());

describe("the preset", () => {
  it("drops an answer for an address typed before", async () => {
    const { invoke, calls } = scripted();
    const lookup = new PresetLookup(invoke);
    void lookup.typed("a@q");
    void lookup.typed("a@qq.com");
    calls[1].answer({ imap_host: "imap.qq.com", code_hint: "qq" });
    await settle();
    calls[0].answer(null);
    await settle();
    expect(lookup.snapshot()).toEqual({ address: "a@qq.com", preset: { codeHint: "qq" } });
  });
  it("asks nothing without an at sign and clears what was known", async () => {
    const { invoke, calls } = scripted();
    const lookup = new PresetLookup(invoke);
    void lookup.typed("a@gmail.com");
    calls[0].answer({ code_hint: "gmail" });
    await settle();
    await lookup.typed("agmail.com");
    expect(calls).toHaveLength(1);
    expect(lookup.snapshot().preset).toBeNull();
  });
});

describe("the mailbox", () => {
  it("keeps older pages through the minute refresh", async () => {
    vi.useFakeTimers();
    const { invoke, calls } = scripted();
    const store = new MailboxStore("a@x", invoke);
    const stop = store.start();
    calls[0].answer(rows(100, PAGE));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.snapshot().more).toBe(true);
    void store.older();
    expect(calls[1].args).toEqual({ address: "a@x", offset: PAGE, limit: PAGE });
    calls[1].answer(rows(200, 3));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.snapshot()).toMatchObject({ more: false });
    expect(store.snapshot().lines).toHaveLength(PAGE + 3);

    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls[2].args).toEqual({ address: "a@x", offset: 0, limit: PAGE });
    calls[2].answer([...rows(99, 1), ...rows(100, PAGE - 1)]);
    await vi.advanceTimersByTimeAsync(0);
    const paths = store.snapshot().lines!.map((line) => line.path);
    expect(paths).toHaveLength(PAGE + 4);
    expect(paths[0]).toBe("/m/99.eml");
    expect(paths.at(-1)).toBe("/m/202.eml");
    expect(new Set(paths).size).toBe(paths.length);
    stop();
  });
  it("keeps what it shows when a page is refused, and an empty list before any", async () => {
    const { invoke, calls } = scripted();
    const store = new MailboxStore("a@x", invoke);
    void store.load();
    calls[0].refuse(new Error("database is locked"));
    await settle();
    expect(store.snapshot().lines).toEqual([]);
    void store.older();
    calls[1].refuse(new Error("no"));
    await settle();
    expect(store.snapshot()).toMatchObject({ lines: [], more: false });
  });
  it("shows the message last opened and closes one whose read is refused", async () => {
    const { invoke, calls } = scripted();
    const store = new MailboxStore("a@x", invoke);
    void store.open("/m/1.eml");
    void store.open("/m/2.eml");
    calls[1].answer({ subject: "second" });
    await settle();
    calls[0].answer({ subject: "first" });
    await settle();
    expect(store.snapshot()).toMatchObject({ openPath: "/m/2.eml", message: { subject: "second" } });
    void store.open("/m/3.eml");
    calls[2].refuse(new Error("That message is not here."));
    await settle();
    expect(store.snapshot()).toMatchObject({ openPath: "/m/3.eml", message: null });
  });
});
