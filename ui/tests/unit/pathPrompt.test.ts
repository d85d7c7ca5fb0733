import { afterEach, describe, expect, it, vi } from "vitest";
import {
  askForPath, currentAsk, filtersHint, initialText, promptMode, readAnswer, type PathRequest, type PromptMode,
} from "../../src/pathPrompt";
import { initTexts, textIn } from "../../src/i18n";

describe("prompt mode", () => {
  it.each<[PathRequest, PromptMode]>([
    [{ kind: "open" }, "file"],
    [{ kind: "open", multiple: false }, "file"],
    [{ kind: "open", multiple: true }, "files"],
    [{ kind: "open", directory: true }, "folder"],
    // The shell picks one folder even when several were asked for.
    [{ kind: "open", directory: true, multiple: true }, "folder"],
    [{ kind: "save" }, "saveAs"],
    [{ kind: "save", multiple: true, directory: true }, "saveAs"],
  ])("%j asks for %s", (request, mode) => {
    expect(promptMode(request)).toBe(mode);
  });
});

describe("typed answer", () => {
  it.each<[string, PromptMode, ReturnType<typeof readAnswer>]>([
    ["/home/ann/a.csv", "file", { ok: true, value: "/home/ann/a.csv" }],
    ["  /home/ann/a.csv \n", "file", { ok: true, value: "/home/ann/a.csv" }],
    ["/home/ann/My Files/x y.txt", "saveAs", { ok: true, value: "/home/ann/My Files/x y.txt" }],
    ["/home/ann/Pictures/", "folder", { ok: true, value: "/home/ann/Pictures/" }],
    ["/a", "files", { ok: true, value: ["/a"] }],
    ["/a\n\n /b \n/a", "files", { ok: true, value: ["/a", "/b"] }],
    ["/a\r\n/b\r\n", "files", { ok: true, value: ["/a", "/b"] }],
    ["", "file", { ok: false, problem: "empty" }],
    [" \n \n", "files", { ok: false, problem: "empty" }],
    ["a.csv", "file", { ok: false, problem: "notWhole" }],
    ["~/a.csv", "saveAs", { ok: false, problem: "notWhole" }],
    ["./Pictures", "folder", { ok: false, problem: "notWhole" }],
    ["$HOME/a", "file", { ok: false, problem: "notWhole" }],
    ["C:\\Users\\a.csv", "file", { ok: false, problem: "notWhole" }],
    ["/a\nb", "files", { ok: false, problem: "notWhole" }],
    // One path only: a second line is refused, not silently dropped.
    ["/a\n/b", "file", { ok: false, problem: "notWhole" }],
    ["/a\n/b", "folder", { ok: false, problem: "notWhole" }],
  ])("%j for %s", (typed, mode, answer) => {
    expect(readAnswer(typed, mode)).toEqual(answer);
  });
});

describe("filters hint", () => {
  it.each<[unknown, string]>([
    [undefined, ""],
    [[], ""],
    ["csv", ""],
    [[{ name: "CSV files", extensions: ["csv"] }], "CSV files (.csv)"],
    [[{ name: "Images", extensions: ["png", ".jpg", "*.jpeg", "png"] }], "Images (.png, .jpg, .jpeg)"],
    [[{ name: "CSV", extensions: ["csv"] }, { name: "All files", extensions: ["*"] }], "CSV (.csv); All files"],
    [[{ extensions: ["json"] }], ".json"],
    [[{ name: " Text ", extensions: [] }], "Text"],
    [[null, 3, { name: "", extensions: [" ", 7] }, { name: "Key", extensions: ["kdbx"] }], "Key (.kdbx)"],
  ])("%j reads %j", (filters, hint) => {
    expect(filtersHint(filters)).toBe(hint);
  });
});

describe("initial text", () => {
  it.each<[PathRequest, ReturnType<typeof initialText>]>([
    [{ kind: "save" }, { text: "", caretAtStart: false }],
    [{ kind: "save", defaultPath: "export.csv" }, { text: "export.csv", caretAtStart: true }],
    [{ kind: "save", defaultPath: "/home/ann/export.csv" }, { text: "/home/ann/export.csv", caretAtStart: false }],
    [{ kind: "open", defaultPath: "  " }, { text: "", caretAtStart: false }],
  ])("%j starts as %j", (request, start) => {
    expect(initialText(request)).toEqual(start);
  });
});

describe("field label", () => {
  it.each([
    ["en", "linux", "file", "Path on this computer"],
    ["en", "macos", "folder", "Folder path on this Mac"],
    ["zh", "linux", "file", "这台电脑上的路径"],
    ["zh", "macos", "files", "这台 Mac 上的路径，每行一个"],
  ] as const)("%s on %s for %s", async (language, on, mode, label) => {
    await initTexts("en", on);
    expect(textIn(language, `pathPrompt.label.${mode}`)).toBe(label);
  });
});

describe("asking", () => {
  afterEach(() => {
    while (currentAsk()) currentAsk()!.settle(null);
  });

  it("answers one request at a time, in order, each once", async () => {
    const first = askForPath({ kind: "open" });
    const second = askForPath({ kind: "save", defaultPath: "b.csv" });
    const asked = currentAsk()!;
    expect(asked.request).toEqual({ kind: "open" });
    asked.settle("/a");
    asked.settle("/too-late");
    expect(currentAsk()?.request).toEqual({ kind: "save", defaultPath: "b.csv" });
    currentAsk()!.settle(null);
    expect(currentAsk()).toBeUndefined();
    await expect(first).resolves.toBe("/a");
    await expect(second).resolves.toBeNull();
  });
});

// Each case loads the bridge afresh, as a page does, in the environment given.
describe("dialog helpers", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  async function loadIn(window: object) {
    vi.stubGlobal("window", window);
    const bridge = await import("../../src/bridge");
    const prompt = await import("../../src/pathPrompt");
    return { ...bridge, ...prompt };
  }

  it("ask the page in served mode and give back its answer", async () => {
    const calls: string[] = [];
    const served = await loadIn({ __velkMock: { served: true, invoke: (cmd: string) => (calls.push(cmd), Promise.resolve("/native")) } });
    expect(served.isServed()).toBe(true);

    const opened = served.shell.open({ multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] });
    expect(served.currentAsk()?.request).toEqual({ kind: "open", multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] });
    served.currentAsk()!.settle(["/a.csv", "/b.csv"]);
    await expect(opened).resolves.toEqual(["/a.csv", "/b.csv"]);

    const saved = served.shell.save({ defaultPath: "export.csv" });
    expect(served.currentAsk()?.request).toEqual({ kind: "save", defaultPath: "export.csv" });
    served.currentAsk()!.settle(null);
    await expect(saved).resolves.toBeNull();
    expect(calls).toEqual([]);
  });

  it.each([
    ["the desktop window", (record: (message: unknown) => void) => ({
      webkit: { messageHandlers: { ipc: { postMessage: (message: unknown) => (record(message), Promise.resolve("/native")) } } },
    })],
    ["a scripted core that is not served", (record: (message: unknown) => void) => ({
      __velkMock: { invoke: (cmd: string, args: unknown) => (record({ cmd, args }), Promise.resolve("/native")) },
    })],
  ])("call the plug-in in %s", async (_, make) => {
    const sent: unknown[] = [];
    const desktop = await loadIn(make((message) => sent.push(message)));
    expect(desktop.isServed()).toBe(false);
    await expect(desktop.shell.open({ directory: true, title: "Pick" })).resolves.toBe("/native");
    await expect(desktop.shell.save({ defaultPath: "a.csv" })).resolves.toBe("/native");
    expect(desktop.currentAsk()).toBeUndefined();
    expect(sent).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { directory: true, title: "Pick" } } },
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "a.csv" } } },
    ]);
  });
});
