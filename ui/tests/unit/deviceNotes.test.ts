import { describe, expect, it } from "vitest";
import { readDevices, readMessages } from "../../src/devices/rules";
import { DeviceNotes, notesOf, readSeen } from "../../src/home/deviceNotes";

const DEVICES = readDevices([
  { device_id: "here", name: "Desk", kind: "computer", current: true },
  { device_id: "phone", name: "Ann's phone", kind: "phone" },
  { device_id: "laptop", name: "Travel", kind: "computer" },
])!;
const line = (seq: number, by: string, to: unknown, extra: Record<string, unknown> = {}) =>
  ({ seq, mine: by === "here", notice: false, text: `said ${seq}`, by, to, from: "", at_ms: seq, attachment: null, ...extra });
const notes = (lines: unknown[], seen = 0, devices = DEVICES) =>
  notesOf(readMessages(lines)!, devices, seen).map((note) => [note.by, note.seq, note.text]);

describe("notes selection", () => {
  it.each([
    ["the newest of each sender, newest first", [line(1, "phone", ""), line(2, "laptop", "here"), line(3, "phone", "here")],
      0, [["phone", 3, "said 3"], ["laptop", 2, "said 2"]]],
    ["nothing at or before the seen mark", [line(2, "phone", ""), line(5, "laptop", "")], 2, [["laptop", 5, "said 5"]]],
    ["nothing to another device", [line(1, "phone", "laptop")], 0, []],
    ["nothing of this device's own", [line(1, "here", "")], 0, []],
    ["no notices", [line(1, "phone", "", { notice: true })], 0, []],
    ["nothing without an addressee", [line(1, "phone", undefined)], 0, []],
    ["a blank text gives way to the file's name", [line(1, "phone", "", { text: " ", attachment: { name: "a.pdf" } })], 0,
      [["phone", 1, "a.pdf"]]],
    ["markup stays text", [line(1, "phone", "", { text: "<img src=x onerror=alert(1)>" })], 0,
      [["phone", 1, "<img src=x onerror=alert(1)>"]]],
  ])("%s", (_, lines, seen, expected) => {
    expect(notes(lines, seen)).toEqual(expected);
  });

  it.each([
    ["no kept devices", null],
    ["devices without this one", DEVICES.filter((device) => !device.current)],
  ])("none with %s", (_, devices) => {
    expect(notesOf(readMessages([line(1, "phone", "")])!, devices, 0)).toEqual([]);
  });

  it("names senders from the list, and leaves an unknown one unnamed", () => {
    const found = notesOf(readMessages([line(1, "laptop", ""), line(2, "gone", "")])!, DEVICES, 0);
    expect(found.map(({ name, kind }) => [name, kind])).toEqual([["", ""], ["Travel", "computer"]]);
  });

  it.each([[12, 12], [0, 0], [-3, 0], [2.5, 0], ["x", 0], [null, 0]])("a kept seen mark of %j counts %i", (kept, seen) => {
    expect(readSeen(kept)).toBe(seen);
  });
});

describe("loading", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  function scripted(answers: Record<string, unknown[]>) {
    const calls: string[] = [];
    let listener: (payload: unknown) => void = () => undefined;
    const invoke = (cmd: string, args?: Record<string, unknown>) => {
      const name = args?.key ? `${cmd} ${String(args.key)}` : cmd;
      calls.push(name);
      const queue = answers[name] ?? [];
      const next = queue.length > 1 ? queue.shift() : queue[0];
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(structuredClone(next ?? null));
    };
    const subscribe = (_: string, heard: (payload: unknown) => void) => {
      listener = heard;
      return () => undefined;
    };
    return { invoke, subscribe, calls, changed: (payload: unknown) => listener(payload) };
  }

  it("shows the kept chat, then the history, and reloads it on a change of the devices chat only", async () => {
    const core = scripted({
      "velk_chat_kept devices": [[...DEVICES]], "velk_chat_kept devices:chat": [[line(1, "phone", "")]],
      "velk_chat_kept devices:seen": [0], velk_devices_chat: ["dc"],
      velk_devices_history: [{ not: "a list" }, [line(4, "laptop", "")]],
    });
    const store = new DeviceNotes(core);
    store.activate();
    await settle();
    expect(store.snapshot().map((note) => note.seq)).toEqual([1]);
    core.changed({ chat_id: "other" });
    core.changed({ chat_id: "dc" });
    await settle();
    expect(store.snapshot().map((note) => note.seq)).toEqual([4]);
    expect(core.calls.filter((call) => call === "velk_devices_history")).toHaveLength(2);
  });

  it("keeps a loaded history over the kept chat on the next showing, and takes a newer seen mark", async () => {
    const core = scripted({
      "velk_chat_kept devices": [[...DEVICES]], "velk_chat_kept devices:chat": [[line(1, "phone", "")]],
      "velk_chat_kept devices:seen": [0, 3], velk_devices_chat: ["dc"],
      velk_devices_history: [[line(3, "phone", ""), line(5, "laptop", "")], new Error("the connection closed")],
    });
    const store = new DeviceNotes(core);
    store.activate();
    await settle();
    expect(store.snapshot().map((note) => note.seq)).toEqual([5, 3]);
    store.activate();
    await settle();
    expect(store.snapshot().map((note) => note.seq)).toEqual([5]);
  });
});
