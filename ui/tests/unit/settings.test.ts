// The settings view's rules, its store driven by a scripted core (every call
// recorded with its arguments, timers faked), its markup, and the About dialog.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18next, initTexts } from "../../src/i18n";
import { closeOnLayer } from "../../src/modal";
import { AboutDialog } from "../../src/settings/AboutDialog";
import {
  UPDATE_CHECK_MS, afterCheck, canSaveName, deletionButton, fileNameOf, isSignedIn, localWhen,
  checkFailed, readCrashReports, readOffer, type UpdateState,
} from "../../src/settings/rules";
import { SettingsPane } from "../../src/settings/SettingsView";
import { SettingsStore } from "../../src/settings/store";

type Answer = (args: Record<string, unknown>) => unknown;
let script: Record<string, Answer>;
let calls: { cmd: string; args: Record<string, unknown> }[];
let store: SettingsStore;
let keysMade: number;

const IDENTITY = { alias: "Studio", fingerprint: "9f86d081884c7d659a2feaa0c55ad015" };
const REPORTS = [
  { file: "crash-1.txt", at_ms: 1_767_000_000_000, text: "first stop" },
  { file: "crash-2.txt", at_ms: 1_767_100_000_000, text: "second stop" },
];
const NO_SERVER = "no update server is configured in this build";

const sent = (cmd: string) => calls.filter((call) => call.cmd === cmd);
const settle = () => vi.advanceTimersByTimeAsync(0);
const state = () => store.snapshot();
const markup = () => renderToStaticMarkup(createElement(SettingsPane, { store }));

// An answer the test gives later: the call waits until then.
function held() {
  let answer: (value: unknown) => void = () => undefined;
  let refuse: (reason: unknown) => void = () => undefined;
  const waiting = new Promise((resolve, reject) => {
    answer = resolve;
    refuse = reject;
  });
  return { call: () => waiting, answer, refuse };
}

async function call(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  calls.push({ cmd, args });
  const answer = script[cmd];
  if (!answer) throw new Error(`command ${cmd} is not available in this build yet`);
  return answer(args);
}

beforeAll(() => initTexts("en", "linux"));

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  keysMade = 0;
  script = {
    get_local_identity: () => IDENTITY,
    set_local_identity_alias: ({ alias }) => ({ ...IDENTITY, alias: String(alias).trim() }),
    "plugin:app|version": () => "1.0.8",
    "plugin:updater|check": () => null,
    "plugin:updater|download_and_install": () => null,
    velk_relaunch: () => null,
    velk_chat_account: () => ({ id: "u1", signed_in: true }),
    crash_reports: () => [],
  };
  store = new SettingsStore({
    invoke: call,
    updater: {
      appVersion: () => call("plugin:app|version").then(String),
      checkUpdate: () => call("plugin:updater|check"),
      installUpdate: () => call("plugin:updater|download_and_install").then(() => undefined),
    },
    newKey: () => `key-${++keysMade}`,
  });
});

afterEach(() => {
  store.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function opened() {
  await store.open();
  await settle();
}

describe("saving the name", () => {
  const stored = { alias: " Studio ", fingerprint: "" };
  it.each([
    ["the stored name", "Studio", stored, false, false],
    ["the stored name with other spaces", "  Studio", stored, false, false],
    ["only spaces", "   ", null, false, false],
    ["a new name", "Studio 2", stored, false, true],
    ["a new name while saving", "Studio 2", stored, true, false],
    ["any name after a failed load", "Studio", null, false, true],
  ])("%s: %j can be saved: %s", (_, field, identity, saving, allowed) => {
    expect(canSaveName(field, identity, saving)).toBe(allowed);
  });

  it("sends the name as typed and takes the core's answer for the field", async () => {
    await opened();
    store.typeName("  Attic ");
    const saving = store.saveName();
    expect(markup()).toMatch(/<button type="submit"[^>]*disabled/);
    await saving;
    expect(sent("set_local_identity_alias").map((entry) => entry.args)).toEqual([{ alias: "  Attic " }]);
    expect(state()).toMatchObject({ name: "Attic", identity: { alias: "Attic" }, nameStatus: { tone: "saved", text: "Device alias saved." } });
  });

  it.each([
    ["a text", "alias too long", "Could not save device alias."],
    ["an error object", new Error("the identity file is read-only"), "the identity file is read-only"],
  ])("shows %s failure as the fixed line or the error's own words", async (_, failure, line) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    script.set_local_identity_alias = () => {
      throw failure;
    };
    await opened();
    store.typeName("Attic");
    await store.saveName();
    expect(state().nameStatus).toEqual({ tone: "error", text: line });
    expect(state().name).toBe("Attic");
    expect(logged).toHaveBeenCalledWith("Failed to save device alias:", failure);
  });

  it("after a failed load shows the line and an unknown ID, and a save fills both", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    script.get_local_identity = () => {
      throw "identity key unreadable";
    };
    await opened();
    expect(logged).toHaveBeenCalledWith("Failed to load device identity:", "identity key unreadable");
    expect(markup()).toContain("Could not load device identity.");
    expect(markup()).toMatch(/data-fingerprint[^>]*>…</);
    store.typeName("Attic");
    await store.saveName();
    expect(markup()).not.toContain("Could not load device identity.");
    expect(markup()).toContain(`>${IDENTITY.fingerprint}<`);
  });

  it("fills the section with a spinner while the identity loads", async () => {
    const identity = held();
    script.get_local_identity = identity.call;
    void store.open();
    expect(markup()).not.toContain("<input");
    identity.answer(IDENTITY);
    await settle();
    expect(markup()).toContain('value="Studio"');
  });
});

describe("the update state", () => {
  const ready: UpdateState = { kind: "ready", version: "1.0.9", notes: "" };
  const failed: UpdateState = { kind: "failed", why: NO_SERVER };
  it.each([
    [{ kind: "checking" }, ready, ready],
    [ready, { kind: "checking" }, { kind: "checking" }],
    [failed, { kind: "none" }, { kind: "none" }],
    [{ kind: "none" }, failed, failed],
    [{ kind: "installing" }, ready, { kind: "installing" }],
    [{ kind: "installing" }, { kind: "checking" }, { kind: "installing" }],
    [{ kind: "installing" }, failed, { kind: "installing" }],
  ] as [UpdateState, UpdateState, UpdateState][])("%j told %j by a check becomes %j", (current, told, next) => {
    expect(afterCheck(current, told)).toEqual(next);
  });

  it.each([
    [null, { kind: "none" }],
    [{ version: "1.0.9", body: "Faster search.\nFewer stops." }, { kind: "ready", version: "1.0.9", notes: "Faster search.\nFewer stops." }],
    [{ version: "1.0.9" }, { kind: "ready", version: "1.0.9", notes: "" }],
  ])("the check answer %j reads as %j", (answer, offer) => {
    expect(readOffer(answer)).toEqual(offer);
  });

  it.each([[{}], [{ version: "" }], ["1.0.9"]])("an answer without a version, %j, is a failure and not none", (answer) => {
    expect(readOffer(answer).kind).toBe("failed");
  });
});

describe("update checks", () => {
  it("check at once and every 6 hours while shown, stop when hidden, and check at once when shown again", async () => {
    await opened();
    expect(sent("plugin:updater|check")).toHaveLength(0);
    store.setActive(true);
    await settle();
    expect(sent("plugin:updater|check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS - 1);
    expect(sent("plugin:updater|check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent("plugin:updater|check")).toHaveLength(2);

    store.setActive(false);
    await vi.advanceTimersByTimeAsync(3 * UPDATE_CHECK_MS);
    expect(sent("plugin:updater|check")).toHaveLength(2);
    store.setActive(true);
    await settle();
    expect(sent("plugin:updater|check")).toHaveLength(3);
    // Shown again, the timer starts over: one check per 6 hours, not two.
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS);
    expect(sent("plugin:updater|check")).toHaveLength(4);
  });

  it("shows the running version, the offered version with its notes as text, and none", async () => {
    script["plugin:updater|check"] = () => ({ version: "1.0.9", body: "Fixes <b>bold</b>\nand more" });
    await opened();
    store.setActive(true);
    await settle();
    const shown = markup();
    expect(shown).toContain("This computer runs Velk Terminal 1.0.8.");
    expect(shown).toContain("Velk Terminal 1.0.9 is ready.");
    expect(shown).toContain("Fixes &lt;b&gt;bold&lt;/b&gt;\nand more");
    expect(shown).toContain(">Update and relaunch<");

    script["plugin:updater|check"] = () => null;
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS);
    expect(markup()).toContain("This is the newest Velk Terminal.");
    expect(markup()).not.toContain("Update and relaunch");
  });

  it("shows a failed check with its words and retries at the next check; no version, no version line", async () => {
    script["plugin:app|version"] = () => {
      throw "no app plug-in";
    };
    script["plugin:updater|check"] = () => {
      throw NO_SERVER;
    };
    await opened();
    store.setActive(true);
    await settle();
    expect(markup()).toContain(`Could not check for updates: ${NO_SERVER}`);
    expect(markup()).not.toContain("runs Velk Terminal");
    script["plugin:updater|check"] = () => ({ version: "1.0.9", body: "" });
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS);
    expect(state().update).toEqual({ kind: "ready", version: "1.0.9", notes: "" });
    expect(markup()).not.toContain("data-notes");
  });

  it("installs, then relaunches, and a check answer meanwhile does not bring the button back", async () => {
    const install = held();
    script["plugin:updater|check"] = () => ({ version: "1.0.9", body: "" });
    script["plugin:updater|download_and_install"] = install.call;
    await opened();
    store.setActive(true);
    await settle();
    const installing = store.install();
    expect(markup()).toContain("Installing…");
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS);
    expect(sent("plugin:updater|check")).toHaveLength(2);
    expect(state().update.kind).toBe("installing");
    expect(markup()).not.toContain("Update and relaunch");
    expect(sent("velk_relaunch")).toHaveLength(0);

    install.answer(null);
    await installing;
    const order = calls.map((entry) => entry.cmd).filter((cmd) => cmd === "velk_relaunch" || cmd.includes("install"));
    expect(order).toEqual(["plugin:updater|download_and_install", "velk_relaunch"]);
    expect(state().update.kind).toBe("installing");
  });

  it.each([
    ["the install", "plugin:updater|download_and_install", "signature does not match"],
    ["the relaunch", "velk_relaunch", "could not restart"],
  ])("a failure of %s shows its words and hides the button until a check offers it again", async (_, cmd, why) => {
    script["plugin:updater|check"] = () => ({ version: "1.0.9", body: "" });
    script[cmd] = () => {
      throw why;
    };
    await opened();
    store.setActive(true);
    await settle();
    await store.install();
    expect(state().update).toEqual({ kind: "failed", why });
    expect(markup()).not.toContain("Update and relaunch");
    await store.install();
    expect(sent("plugin:updater|download_and_install")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS);
    expect(markup()).toContain("Update and relaunch");
  });
});

describe("the account copy", () => {
  it("shows the file's name, which shows the copy in the file manager, and failures quietly", async () => {
    script.velk_account_copy = () => "/home/ann/Downloads/Velk account 2026-12-19.velkcopy";
    script.show_in_finder = () => {
      throw "no file manager";
    };
    await opened();
    const making = store.makeCopy();
    expect(markup()).toMatch(/disabled="">Making the copy…</);
    await making;
    expect(markup()).toContain("Saved in Downloads: <button");
    expect(markup()).toContain(">Velk account 2026-12-19.velkcopy</button>");
    store.showInFileManager(state().copy.path!);
    await settle();
    expect(sent("show_in_finder")[0].args).toEqual({ path: "/home/ann/Downloads/Velk account 2026-12-19.velkcopy" });
    expect(state().copy.error).toBeNull();
  });

  it("shows a refusal as the failure line and clears it on the next try", async () => {
    script.velk_account_copy = () => {
      throw "the account copy is not available in this build";
    };
    await opened();
    await store.makeCopy();
    expect(markup()).toContain("The copy could not be made (the account copy is not available in this build).");
    script.velk_account_copy = () => "/home/ann/Downloads/copy.velkcopy";
    await store.makeCopy();
    expect(state().copy).toEqual({ running: false, path: "/home/ann/Downloads/copy.velkcopy", folder: null, error: null });
  });

  it("asks for a folder when the core knows no Downloads folder; none picked leaves no line", async () => {
    const folders: unknown[] = [];
    script.velk_account_copy = (args) => {
      folders.push(args?.folder);
      if (!args?.folder) throw "This computer has no Downloads folder.";
      return `${String(args.folder)}/Velk account copy 2026-12-19.json`;
    };
    const picks: unknown[] = ["/srv/copies", null, "/srv/copies"];
    const own = new SettingsStore({
      invoke: call,
      updater: { appVersion: async () => "", checkUpdate: async () => null, installUpdate: async () => undefined },
      pickFolder: async () => picks.shift(),
    });
    await own.makeCopy();
    expect(own.snapshot().copy).toEqual({ running: false, path: "/srv/copies/Velk account copy 2026-12-19.json", folder: "/srv/copies", error: null });
    await own.makeCopy();
    expect(own.snapshot().copy).toEqual({ running: false, path: null, folder: null, error: null });
    expect(folders).toEqual([undefined, "/srv/copies", undefined]);
    await own.makeCopy();
    expect(renderToStaticMarkup(createElement(SettingsPane, { store: own }))).toContain("Saved in /srv/copies: <button");
    own.close();
  });

  it.each([
    ["/home/ann/Downloads/a.zip", "a.zip"],
    ["/home/ann/Downloads/dir/", "dir"],
    ["plain", "plain"],
  ])("names %s by %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe("deleting the account", () => {
  it.each([
    [null, false],
    ["", false],
    [{}, false],
    [{ id: "u1" }, true],
    ["u1", true],
  ])("velk_chat_account answering %j shows the section: %s", (answer, shown) => {
    expect(isSignedIn(answer)).toBe(shown);
  });

  it("is not shown when the account cannot be read", async () => {
    script.velk_chat_account = () => {
      throw "chat service not started";
    };
    await opened();
    expect(state().deletion).toBeNull();
    expect(markup()).not.toContain("Delete account");
  });

  it.each([
    ["", false, false, "settings.delete.title", true],
    ["  ", true, false, "settings.delete.sure", true],
    ["+86 138", false, false, "settings.delete.title", false],
    ["+86 138", true, false, "settings.delete.sure", false],
    ["+86 138", true, true, "settings.delete.sure", true],
  ])("number %j, armed %s, busy %s: %s, disabled %s", (number, armed, busy, label, disabled) => {
    expect(deletionButton(number, armed, busy)).toEqual({ label, disabled });
  });

  it("needs two presses, and editing the number between them needs two again", async () => {
    script.velk_account_delete = () => null;
    await opened();
    await store.pressDelete();
    expect(state().deletion?.armed).toBe(false);
    store.typeNumber("+86 138 0013 8000");
    await store.pressDelete();
    expect(markup()).toContain("Delete now — this can&#x27;t be undone");
    store.typeNumber("+86 138 0013 8001");
    expect(state().deletion?.armed).toBe(false);
    await store.pressDelete();
    expect(sent("velk_account_delete")).toHaveLength(0);
    store.typePassword(" two step ");
    await store.pressDelete();
    expect(sent("velk_account_delete").map((entry) => entry.args)).toEqual([
      { number: "+86 138 0013 8001", password: " two step ", key: "key-1" },
    ]);
    // Gone: the button stays disabled until the chat side signs this device out.
    expect(markup()).toMatch(/data-delete-account[^>]*disabled/);
    await store.pressDelete();
    expect(sent("velk_account_delete")).toHaveLength(1);
  });

  it("shows a refusal unchanged, disarms, and retries with the same key", async () => {
    const refusal = "the account service is not built yet";
    script.velk_account_delete = () => {
      throw refusal;
    };
    await opened();
    store.typeNumber("+86 138");
    for (let attempt = 0; attempt < 2; attempt++) {
      await store.pressDelete();
      await store.pressDelete();
      expect(state().deletion).toMatchObject({ armed: false, busy: false, status: { text: refusal } });
    }
    expect(markup()).toContain(`>${refusal}<`);
    expect(sent("velk_account_delete").map((entry) => entry.args.key)).toEqual(["key-1", "key-1"]);
    expect(keysMade).toBe(1);
  });

  it("makes its key as a random UUID by default", async () => {
    const own = new SettingsStore({ invoke: call, updater: { appVersion: async () => "", checkUpdate: async () => null, installUpdate: async () => undefined } });
    await own.open();
    expect(own.snapshot().deletion?.key).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    own.close();
  });

  it("exports a copy first into its own status line, waiting while it runs", async () => {
    const copy = held();
    script.velk_account_copy = copy.call;
    await opened();
    store.typeNumber("+86 138");
    const copying = store.copyBeforeDeletion();
    expect(deletionButton(state().deletion!.number, false, state().deletion!.busy).disabled).toBe(true);
    copy.answer("/home/ann/Downloads/account.velkcopy");
    await copying;
    expect(markup()).toContain("Saved in Downloads: account.velkcopy");
    expect(state().copy.path).toBeNull();

    script.velk_account_copy = () => {
      throw "disk full";
    };
    await store.copyBeforeDeletion();
    expect(markup()).toContain("The copy could not be made (disk full).");
  });
});

describe("crash reports", () => {
  it("reads only reports with a file name", () => {
    expect(readCrashReports([{ file: "a", at_ms: 5, text: "t" }, { at_ms: 1 }, null, { file: "b" }])).toEqual([
      { file: "a", at_ms: 5, text: "t" },
      { file: "b", at_ms: 0, text: "" },
    ]);
    expect(readCrashReports({ file: "a" })).toEqual([]);
  });

  it.each([
    ["en", "UTC", "Dec 29, 2025, 9:20 AM"],
    ["en", "Asia/Shanghai", "Dec 29, 2025, 5:20 PM"],
    ["zh", "Asia/Shanghai", "2025年12月29日 17:20"],
  ])("in %s at %s a stop reads %s", (language, zone, shown) => {
    expect(localWhen(1_767_000_000_000, language, zone).replace(/\u202f/g, " ")).toBe(shown);
  });

  it("with none waiting says so, and a failed read counts as none", async () => {
    script.crash_reports = () => {
      throw "crash folder unreadable";
    };
    await opened();
    expect(markup()).toContain("None waiting.");
  });

  it("sending one disables both reports' buttons until it finishes, then lists the rest", async () => {
    const sending = held();
    script.crash_reports = () => REPORTS;
    script.crash_report_send = sending.call;
    script.crash_report_aside = () => null;
    await opened();
    expect(markup()).toContain("first stop");
    const send = store.sendReport("crash-1.txt");
    await settle();
    expect([...markup().matchAll(/<button[^>]*disabled=""[^>]*>(Send to the Velk team|Don&#x27;t send)</g)]).toHaveLength(4);
    await store.setAside("crash-2.txt");
    expect(sent("crash_report_aside")).toHaveLength(0);

    script.crash_reports = () => REPORTS.slice(1);
    sending.answer(null);
    await send;
    expect(sent("crash_report_send").map((entry) => entry.args)).toEqual([{ file: "crash-1.txt" }]);
    expect(state().crash.reports.map((report) => report.file)).toEqual(["crash-2.txt"]);
    expect(markup()).toContain("Sent. Thank you.");
    expect(markup()).not.toMatch(/<button[^>]*disabled=""[^>]*>Send to the Velk team/);

    await store.setAside("crash-2.txt");
    expect(state().crash.status).toBeNull();
  });

  it("keeps a report that failed to go, with the failure's words", async () => {
    script.crash_reports = () => REPORTS;
    script.crash_report_send = () => {
      throw "network unreachable";
    };
    await opened();
    const reads = sent("crash_reports").length;
    await store.sendReport("crash-2.txt");
    expect(sent("crash_reports")).toHaveLength(reads + 1);
    expect(state().crash).toMatchObject({ running: null, reports: REPORTS });
    expect(markup()).toContain("Not sent: network unreachable");
  });
});

describe("the view", () => {
  it("lays out the sections in order, in the platform's words", async () => {
    await opened();
    const titles = [...markup().matchAll(/<section aria-label="([^"]*)"/g)].map((match) => match[1]);
    expect(titles).toEqual(["This computer&#x27;s name", "Updates", "A copy of your account", "Delete account", "Crash reports"]);
    expect(markup()).toContain("How this computer shows up to your other devices");
    expect(markup()).not.toMatch(/Mac/);
  });

  it("shows names and reports as text", async () => {
    script.get_local_identity = () => ({ alias: "<img src=x onerror=alert(1)>", fingerprint: "<b>" });
    script.crash_reports = () => [{ file: "<f>", at_ms: 0, text: "<script>alert(1)</script>" }];
    await opened();
    const shown = markup();
    expect(shown).not.toMatch(/<img|<b>|<script/);
    expect(shown).toContain("&lt;script&gt;alert(1)&lt;/script&gt;");
  });
});

describe("the About dialog", () => {
  it("names the application and its makers with their address", () => {
    const shown = renderToStaticMarkup(createElement(AboutDialog, { onClose: () => undefined }));
    expect(shown).toContain(">About Velk <");
    expect(shown).toContain("Your private local search app");
    expect(shown).toContain('href="mailto:hello@quillmarsh.example"');
  });

  it("closes on a click on the layer beside the card, not on one that bubbles up from inside", () => {
    const close = vi.fn();
    const onClick = closeOnLayer(close);
    const layer = {} as EventTarget;
    onClick({ target: {} as EventTarget, currentTarget: layer });
    expect(close).not.toHaveBeenCalled();
    onClick({ target: layer, currentTarget: layer });
    expect(close).toHaveBeenCalledOnce();
  });
});

// The updater's own sentence, as the Chinese page shows it.
describe("a failed check in the page's language", () => {
  afterEach(() => i18next.changeLanguage("en"));
  it.each([
    ["en", "No update server is set for this build."],
    ["zh", "此构建未设置更新服务器。"],
  ])("%s: %s", async (language, why) => {
    await i18next.changeLanguage(language);
    expect(checkFailed(new Error("No update server is set for this build."))).toEqual({ kind: "failed", why });
  });
});
