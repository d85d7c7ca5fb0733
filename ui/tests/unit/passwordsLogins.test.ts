// Drives the unlocked view's stores (logins, import, health, vault settings)
// with a scripted vault behind a real passwords session: secrets need a fresh
// proof until the master password is confirmed, and every call is recorded
// with its arguments.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initTexts } from "../../src/i18n";
import { HealthAudit } from "../../src/passwords/health";
import { HealthPane } from "../../src/passwords/HealthTab";
import { Importer } from "../../src/passwords/logins/importer";
import { LoginsPane } from "../../src/passwords/logins/LoginsTab";
import { LoginsStore } from "../../src/passwords/logins/store";
import { SettingsPane } from "../../src/passwords/settings/SettingsTab";
import { SettingsStore } from "../../src/passwords/settings/store";
import { PasswordsSession } from "../../src/passwords/session";
import { extensionClient, type Invoke } from "../../src/passwords/vaultClient";

type Answer = (args: Record<string, unknown>) => unknown;
let script: Record<string, Answer>;
let calls: { cmd: string; args: Record<string, unknown> }[];
let proven: boolean;
let clipboardNow: string;
let written: string[];
let session: PasswordsSession;
let store: LoginsStore;
let importer: Importer;
let picked: unknown;
let stored: Map<string, string>;

const LOGINS = [
  { id: "m", name: "Mail", username: "ann@example.org", urls: ["mail.example.org"] },
  { id: "b", name: "Bank", username: "ann", urls: ["https://bank.test/login", "pay.example.net:8443/x"] },
  { id: "f", name: "Forum", username: "", urls: [] },
];
const OPENED = { name: "Bank", username: "ann", password: "hunter2", urls: ["https://bank.test/login"], totp: null, note: null };

const sent = (cmd: string) => calls.filter((call) => call.cmd === cmd);
const settle = () => vi.advanceTimersByTimeAsync(0);
const state = () => store.snapshot();
const markup = () => renderToStaticMarkup(createElement(LoginsPane, { store, importer }));
const secret = (answer: unknown): Answer => () => {
  if (!proven) throw "step_up_required";
  return answer;
};

beforeAll(() => initTexts("en", "macos"));

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  proven = false;
  clipboardNow = "";
  written = [];
  script = {
    vault_list: () => LOGINS,
    vault_get: ({ id }) => ({ username: LOGINS.find((login) => login.id === id)?.username, urls: [], has_totp: false, note: null }),
    vault_reveal: secret(OPENED),
    vault_biometric_status: () => ({ supported: false, enrolled: false, expires_at: null }),
    vault_reprove: ({ masterPassword }) => {
      if (masterPassword !== "master") throw "wrong password";
      proven = true;
    },
    vault_step_up_expires_in: () => 300,
  };
  const invoke: Invoke = async (cmd, args = {}) => {
    calls.push({ cmd, args });
    const answer = script[cmd];
    if (!answer) throw new Error(`command ${cmd} is not available in this build yet`);
    return answer(args);
  };
  session = new PasswordsSession({
    invoke,
    subscribe: () => () => undefined,
    storage: undefined,
    clipboard: {
      writeText: async (text) => {
        written.push(text);
        clipboardNow = text;
      },
      readText: async () => clipboardNow,
    },
  });
  store = new LoginsStore(session, extensionClient(invoke));
  picked = "/home/ann/Downloads/chrome.csv";
  importer = new Importer({
    client: session.client,
    pickFile: async () => picked,
    imported: (count) => {
      session.announce({ key: "passwords.import.done", values: { count } });
      void store.loadList();
    },
  });
  stored = new Map();
});

afterEach(() => {
  store.close();
  session.close();
  vi.useRealTimers();
});

async function selected(id = "b") {
  await store.loadList();
  await store.select(id);
  await settle();
}

async function confirmProof() {
  await settle();
  expect(session.snapshot().stepUp.open).toBe(true);
  session.stepUp.typeStepUp("master");
  await session.stepUp.confirmStepUp();
  await settle();
}

describe("the list", () => {
  it.each([
    ["", ["Bank", "Forum", "Mail"]],
    ["  MAIL ", ["Mail"]],
    // Found by its second address only.
    ["PAY.EXAMPLE", ["Bank"]],
    ["ann", ["Bank", "Mail"]],
  ])("shows by name the logins matching %j", async (query, names) => {
    await store.loadList();
    store.search(query);
    const shown = [...markup().matchAll(/<button aria-label="([^"]*)"/g)].map((match) => match[1]);
    expect(shown).toEqual(names);
    expect(markup()).toContain("3 logins");
  });

  it.each([
    [[], "No logins yet."],
    [LOGINS, "Nothing matches."],
  ])("tells an empty vault from an empty search", async (logins, text) => {
    script.vault_list = () => logins;
    await store.loadList();
    store.search("zzz");
    expect(markup()).toContain(text);
  });

  it("gives the username and the first site's host with its port", async () => {
    script.vault_list = () => [{ id: "x", name: "Shop", username: "bo", urls: ["shop.test:8443/cart", "other.test"] }];
    await store.loadList();
    expect(markup()).toContain("bo · shop.test:8443<");
  });

  it("reads the status again when the list fails", async () => {
    script.vault_list = () => {
      throw "vault is locked";
    };
    await store.loadList();
    expect(sent("vault_status")).toHaveLength(1);
  });

  it("keeps the rows it had when reading the same login again fails", async () => {
    await selected();
    script.vault_get = () => {
      throw "vault file unreadable";
    };
    await store.select("b");
    expect(state()).toMatchObject({ detail: { username: "ann" }, detailError: "vault file unreadable" });
    await store.select("m");
    expect(state()).toMatchObject({ detail: null, detailError: "vault file unreadable" });
  });

  it("drops a detail that arrives after another login was picked", async () => {
    let answerMail: (value: unknown) => void = () => undefined;
    script.vault_get = ({ id }) => (id === "m" ? new Promise((resolve) => (answerMail = resolve)) : { username: "ann", urls: [], has_totp: false, note: null });
    await store.loadList();
    const late = store.select("m");
    await store.select("b");
    answerMail({ username: "ann@example.org", urls: [], has_totp: false, note: null });
    await late;
    expect(state().selectedId).toBe("b");
    expect(state().detail?.username).toBe("ann");
  });
});

describe("the password", () => {
  it("asks for a fresh proof once, then shows, and hides when the proof expires", async () => {
    script.vault_step_up_expires_in = () => 45;
    await selected();
    expect(markup()).toContain("••••••••••••");
    const reveal = store.togglePassword();
    await confirmProof();
    await reveal;
    expect(state().password).toBe("hunter2");
    expect(markup()).toContain("hunter2");

    await store.copyPassword();
    expect(sent("vault_reprove")).toHaveLength(1);
    expect(written).toEqual(["hunter2"]);

    await vi.advanceTimersByTimeAsync(44_000);
    expect(state().password).toBe("hunter2");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state().password).toBeNull();
    expect(markup()).not.toContain("hunter2");
  });

  it.each([
    ["reveal", () => store.togglePassword()],
    ["copy", () => store.copyPassword()],
    ["edit", () => store.openEdit()],
  ])("stays hidden and copies nothing when the proof is refused (%s)", async (_, action) => {
    await selected();
    const running = action();
    await settle();
    session.stepUp.cancelStepUp();
    await running;
    await settle();
    expect(state().password).toBeNull();
    expect(state().form).toBeNull();
    expect(state().detailError).toBeNull();
    expect(written).toEqual([]);
    expect(markup()).not.toContain("hunter2");
  });

  it("clears the copied password after 30 s", async () => {
    proven = true;
    await selected();
    await store.copyPassword();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(written).toEqual(["hunter2", ""]);
  });
});

describe("the 2FA code", () => {
  beforeEach(() => {
    script.vault_get = () => ({ username: "ann", urls: [], has_totp: true, note: null });
  });

  it("refreshes at 1 s left and keeps the old code until the new one comes", async () => {
    let answerRefresh: (value: unknown) => void = () => undefined;
    script.vault_totp = () => {
      script.vault_totp = () => new Promise((resolve) => (answerRefresh = resolve));
      return { code: "123456", seconds_remaining: 2 };
    };
    await selected();
    expect(markup()).toContain("123 456");
    expect(markup()).toContain("2s");

    await vi.advanceTimersByTimeAsync(1_000);
    expect(state().totp.code).toEqual({ code: "123456", seconds_remaining: 1 });
    expect(sent("vault_totp")).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(2_000);
    expect(sent("vault_totp")).toHaveLength(2);
    expect(state().totp.code?.code).toBe("123456");

    answerRefresh({ code: "654321", seconds_remaining: 30 });
    await settle();
    expect(markup()).toContain("654 321");
    expect(markup()).toContain("30s");
    // One countdown, not one more per refresh.
    await vi.advanceTimersByTimeAsync(1_000);
    expect(state().totp.code?.seconds_remaining).toBe(29);
  });

  it("hides the code without an error when the first fetch needs a proof, and shows it after one", async () => {
    script.vault_totp = secret({ code: "000111", seconds_remaining: 20 });
    await selected();
    expect(sent("vault_totp")).toHaveLength(1);
    expect(state().totp).toEqual({ code: null, error: null });
    expect(session.snapshot().stepUp.open).toBe(false);
    expect(markup()).toContain("••• •••");

    const showing = store.showCode();
    await confirmProof();
    await showing;
    expect(markup()).toContain("000 111");
  });

  it("shows another failure in place of the code", async () => {
    script.vault_totp = () => {
      throw "bad 2FA secret";
    };
    await selected();
    expect(state().totp).toEqual({ code: null, error: "bad 2FA secret" });
  });

  it("is hidden when the proof expires and copies with clearing", async () => {
    script.vault_totp = () => ({ code: "123456", seconds_remaining: 30 });
    script.vault_step_up_expires_in = () => 10;
    await selected();
    await store.copyCode();
    expect(written).toEqual(["123456"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state().totp.code).toBeNull();
    const fetched = sent("vault_totp").length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sent("vault_totp")).toHaveLength(fetched);
    expect(written).toEqual(["123456", ""]);
  });
});

describe("websites", () => {
  it.each([
    ["bank.test:8443/login", "https://bank.test:8443/login"],
    ["http://old.test", "http://old.test"],
  ])("opens %s in a window the person sees", async (address, url) => {
    script.open_browser = () => null;
    store.openSite(address);
    await settle();
    expect(sent("open_browser")[0].args).toEqual({ url, headless: false });
  });

  it("lists each address as its host and stays quiet when the browser cannot open", async () => {
    script.vault_get = () => ({ username: "ann", urls: ["bank.test:8443/login", "not a url"], has_totp: false, note: null });
    await selected();
    expect(markup()).toMatch(/<span>bank\.test:8443<\/span>/);
    expect(markup()).toMatch(/<span>not a url<\/span>/);
    store.openSite("bank.test");
    await settle();
    expect(state().detailError).toBeNull();
  });
});

describe("history", () => {
  beforeEach(() => {
    proven = true;
    script.vault_history = () => [
      { id: 7, replaced_at: 1_700_000_000, reason: "sync_conflict" },
      { id: 6, replaced_at: 1_690_000_000, reason: "manual" },
    ];
    script.vault_history_version = ({ historyId }) => ({ ...OPENED, username: "old", password: `pw${String(historyId)}` });
    script.vault_history_restore = () => null;
  });

  it("lists the versions with their reasons and shows one version's secrets at a time", async () => {
    await selected();
    await store.toggleHistory();
    expect(markup()).toContain("kept from a sync conflict");
    expect(markup()).toContain("edited");
    await store.toggleVersion(7);
    await store.toggleVersion(6);
    expect(markup()).toContain("old · pw6");
    expect(markup()).not.toContain("pw7");
    expect(sent("vault_history_version").at(-1)?.args).toEqual({ id: "b", historyId: 6 });
  });

  it("restores a version and reloads the detail, the list and the history", async () => {
    await selected();
    await store.toggleHistory();
    const before = { get: sent("vault_get").length, list: sent("vault_list").length, history: sent("vault_history").length };
    await store.restore(6);
    expect(sent("vault_history_restore")[0].args).toEqual({ id: "b", historyId: 6 });
    expect(sent("vault_get")).toHaveLength(before.get + 1);
    expect(sent("vault_list")).toHaveLength(before.list + 1);
    expect(sent("vault_history")).toHaveLength(before.history + 1);
    expect(state().history?.versions).toHaveLength(2);
  });
});

describe("the form", () => {
  it("sends a new login normalised and selects it", async () => {
    script.vault_add = () => "new-id";
    await store.loadList();
    store.openNew();
    store.type({
      name: "  Work  ", username: " me ", password: " spaced pw ", urls: " a.test \r\n\r\nhttps://b.test/\n  ", totp: "   ",
      note: " \n ",
    });
    await store.save();
    expect(sent("vault_add")[0].args).toEqual({
      login: { name: "Work", username: "me", password: " spaced pw ", urls: ["a.test", "https://b.test/"], totp: null, note: null },
    });
    expect(state().form).toBeNull();
    expect(state().selectedId).toBe("new-id");
    expect(sent("vault_list")).toHaveLength(2);
  });

  it("updates an edited login under its id", async () => {
    proven = true;
    script.vault_update = () => null;
    await selected();
    await store.openEdit();
    expect(state().form?.fields).toMatchObject({ name: "Bank", password: "hunter2", urls: "https://bank.test/login" });
    store.type({ note: "kept\nas typed " });
    await store.save();
    expect(sent("vault_update")[0].args).toEqual({ id: "b", login: { ...OPENED, note: "kept\nas typed " } });
    expect(state().selectedId).toBe("b");
  });

  it.each([
    [{ name: "  ", password: "pw" }],
    [{ name: "Work", password: "" }],
  ])("sends nothing without a name and a password: %j", async (fields) => {
    script.vault_add = () => "new-id";
    store.openNew();
    store.type(fields);
    await store.save();
    expect(sent("vault_add")).toEqual([]);
  });

  it("keeps the form and shows the vault's words when saving fails", async () => {
    script.vault_add = () => {
      throw "password too weak";
    };
    store.openNew();
    store.type({ name: "Work", password: "x" });
    await store.save();
    expect(state().form).toMatchObject({ saving: false, error: "password too weak", fields: { name: "Work" } });
    expect(markup()).toContain("password too weak");
  });

  it.each([
    ["memorable", "20", { words: null, length: null }],
    ["passphrase", "20", { words: 5, length: null }],
    ["random", "32", { words: null, length: 32 }],
    ["random", "0", { words: null, length: 20 }],
    ["random", "", { words: null, length: 20 }],
  ] as const)("generates a %s password with length %j and shows it", async (kind, length, args) => {
    script.vault_generate = () => "Generated-1";
    store.openNew();
    store.typeLength(length);
    await store.generate(kind);
    expect(sent("vault_generate")[0].args).toEqual(args);
    expect(state().form).toMatchObject({ showPassword: true, fields: { password: "Generated-1" } });
  });
});

describe("markup in a login", () => {
  it("shows as text in the list, the detail and the note", async () => {
    const name = '<img src=x onerror="alert(1)">';
    script.vault_list = () => [{ id: "x", name, username: "<b>me</b>", urls: [] }];
    script.vault_get = () => ({ username: "<b>me</b>", urls: [], has_totp: false, note: "<script>bad()</script>" });
    await selected("x");
    const html = markup();
    expect(html).not.toMatch(/<img|<b>|<script/);
    expect(html).toContain("&lt;img src=x");
    expect(html).toContain("&lt;script&gt;bad()&lt;/script&gt;");
  });
});

describe("deleting a login", () => {
  beforeEach(() => {
    script.vault_delete = () => null;
  });

  it("asks by name in a dialog, then deletes, clears the selection and reloads the list", async () => {
    await selected();
    expect(markup()).not.toContain('role="dialog"');
    expect(markup()).toMatch(/>Edit<\/button><button[^>]*>Delete<\/button><\/header>/);
    store.askDelete();
    const html = markup();
    const named = html.match(/role="dialog" aria-modal="true" aria-labelledby="([^"]+)" aria-describedby="([^"]+)"/);
    expect(named).not.toBeNull();
    expect(html).toContain(`id="${named?.[1]}" class="text-lg font-semibold">Delete this login?<`);
    expect(html).toContain(`id="${named?.[2]}" class="text-sm text-[var(--fg-secondary)]">&quot;Bank&quot; will be removed from every linked device.`);
    // Cancel takes the focus, so Enter alone never deletes.
    expect(html).toMatch(/<button type="button" autofocus=""[^>]*>Cancel<\/button><button[^>]*>Delete<\/button>/);

    const lists = sent("vault_list").length;
    await store.confirmDelete();
    expect(sent("vault_delete").map((call) => call.args)).toEqual([{ id: "b" }]);
    // Deleted first, then the list is read again.
    expect(calls.slice(-2).map((call) => call.cmd)).toEqual(["vault_delete", "vault_list"]);
    expect(sent("vault_list")).toHaveLength(lists + 1);
    expect(state()).toMatchObject({ selectedId: null, detail: null, confirmingDelete: false });
    expect(markup()).toContain("Pick a login, or add one.");
    expect(sent("vault_reprove")).toEqual([]);
  });

  it("sends nothing when cancelled", async () => {
    await selected();
    const before = calls.length;
    store.askDelete();
    store.cancelDelete();
    await settle();
    expect(calls).toHaveLength(before);
    expect(state()).toMatchObject({ selectedId: "b", confirmingDelete: false });
    expect(markup()).not.toContain('role="dialog"');
  });

  it("keeps the login and shows the vault's words when deleting fails", async () => {
    script.vault_delete = () => {
      throw "entry is being synced";
    };
    await selected();
    const lists = sent("vault_list").length;
    store.askDelete();
    await store.confirmDelete();
    expect(sent("vault_delete")).toHaveLength(1);
    expect(sent("vault_list")).toHaveLength(lists);
    expect(state()).toMatchObject({ selectedId: "b", confirmingDelete: false, detailError: "entry is being synced" });
    expect(markup()).toContain('role="alert"');
    expect(markup()).toContain("entry is being synced");
  });
});

describe("importing a CSV", () => {
  const REPORT = { imported: 2, source: "Chrome", resembles_existing: 1, failed: [] as unknown[] };

  beforeEach(() => {
    script.vault_import_preview = () => REPORT;
    script.vault_import = () => REPORT;
  });

  it("takes the right pane from the form and the detail, and sends nothing when the dialog is cancelled", async () => {
    await selected();
    importer.open();
    expect(markup()).toContain("Import logins");
    expect(markup()).toContain("plain text");
    picked = null;
    await importer.choose("Choose a CSV file…");
    expect(sent("vault_import_preview")).toHaveLength(0);
    expect(importer.snapshot()).toMatchObject({ open: true, path: null, report: null });
  });

  it.each([
    // failed rows, box ticked, deleteAfter sent, texts shown, texts not shown
    [[], true, true, ["2 logins would be imported (looks like Chrome).", "1 of them looks like", "Overwrite and delete"], ["cannot be used"]],
    [[], false, false, ["Overwrite and delete"], ["overwritten before it is removed"]],
    [[[4, "no password"], [9, "no site"]], true, false,
      ["2 rows cannot be used:", "Line 4: no password", "Line 9: no site", "The file is kept: 2 rows were not imported"], ["Overwrite and delete"]],
  ])("with failed rows %j and the box ticked %s sends deleteAfter %s", async (failed, ticked, deleteAfter, shown, hidden) => {
    script.vault_import_preview = () => ({ ...REPORT, failed });
    importer.open();
    await importer.choose("Choose a CSV file…");
    expect(sent("vault_import_preview")[0].args).toEqual({ path: "/home/ann/Downloads/chrome.csv" });
    importer.tickDelete(ticked);
    const page = markup();
    for (const text of shown) expect(page).toContain(text);
    for (const text of hidden) expect(page).not.toContain(text);
    expect(page).toContain('title="/home/ann/Downloads/chrome.csv">chrome.csv<');
    await importer.run();
    expect(sent("vault_import")[0].args).toEqual({ path: "/home/ann/Downloads/chrome.csv", deleteAfter });
  });

  it("closes, tells how many came in and reloads the list after an import", async () => {
    await store.loadList();
    const lists = sent("vault_list").length;
    importer.open();
    await importer.choose("Choose a CSV file…");
    await importer.run();
    await settle();
    expect(importer.snapshot().open).toBe(false);
    expect(session.snapshot().notice).toEqual({ key: "passwords.import.done", values: { count: 2 } });
    expect(sent("vault_list")).toHaveLength(lists + 1);
  });

  it("offers no import of nothing", async () => {
    script.vault_import_preview = () => ({ ...REPORT, imported: 0, resembles_existing: 0 });
    importer.open();
    await importer.choose("Choose a CSV file…");
    expect(markup()).toMatch(/<button class="[^"]*" disabled="">Import 0 logins<\/button>/);
    await importer.run();
    expect(sent("vault_import")).toHaveLength(0);
  });

  it.each([
    ["vault_import_preview", null],
    ["vault_import", REPORT],
  ])("shows the vault's words when %s fails, and stays open", async (failing, report) => {
    script[failing] = () => {
      throw "not a CSV export this build knows";
    };
    importer.open();
    await importer.choose("Choose a CSV file…");
    await importer.run();
    expect(importer.snapshot()).toMatchObject({ open: true, busy: false, report, error: "not a CSV export this build knows" });
    expect(markup()).toContain('role="alert"');
  });
});

describe("the Health tab", () => {
  const healthMarkup = (audit: HealthAudit) => renderToStaticMarkup(createElement(HealthPane, { audit, logins: store, open: () => undefined }));

  it("names each login from the list, or by its id when the list lacks it", async () => {
    script.vault_audit = () => ({
      is_clean: false, examined: 3, unreadable: 1, reused: [["b", "m"]], weak: [["f", 1]], stale: [["gone", 400]],
    });
    await store.loadList();
    const audit = new HealthAudit(session.client);
    await audit.run();
    const page = healthMarkup(audit);
    for (const text of ["3 logins checked. · 1 could not be read", "Reused passwords", ">Bank<", ">Mail<", ">Forum<", "strength 1/4", ">gone<", "400 days"]) {
      expect(page).toContain(text);
    }
  });

  it("keeps a failure until the tab is opened again, and drops a late earlier answer", async () => {
    let answerFirst: (value: unknown) => void = () => undefined;
    script.vault_audit = () => new Promise((resolve) => (answerFirst = resolve));
    const audit = new HealthAudit(session.client);
    const first = audit.run();
    script.vault_audit = () => ({ is_clean: true, examined: 3, unreadable: 0, reused: [], weak: [], stale: [] });
    await audit.run();
    answerFirst({ is_clean: false, examined: 9, unreadable: 0, reused: [], weak: [], stale: [] });
    await first;
    expect(healthMarkup(audit)).toContain("3 logins checked. Nothing to fix.");
    script.vault_audit = () => {
      throw "vault is locked";
    };
    await audit.run();
    script.vault_audit = () => ({ is_clean: true, examined: 3, unreadable: 0, reused: [], weak: [], stale: [] });
    await audit.run();
    expect(healthMarkup(audit)).toContain("vault is locked");
  });
});

describe("the Vault tab", () => {
  let settings: SettingsStore;
  let locked: number;
  const settingsMarkup = () => renderToStaticMarkup(createElement(SettingsPane, { store: settings, session }));

  beforeEach(() => {
    locked = 0;
    script.vault_lock = () => null;
    script.vault_arm_auto_lock = () => null;
    script.vault_change_master_password = ({ oldPassword }) => {
      if (oldPassword !== "master") throw "wrong master password";
    };
    script.vault_export_recovery_key = ({ masterPassword }) => {
      if (masterPassword !== "master") throw "wrong master password";
      return "alpha bravo charlie";
    };
    script.vault_verify = () => ({ checks: [{ name: "file header", ok: true, detail: "v1" }, { name: "keychain", ok: false, detail: "no item" }] });
    settings = new SettingsStore({
      session,
      storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => void stored.set(key, value) },
      lockedNow: () => (locked += 1),
    });
  });

  afterEach(() => settings.close());

  it("stores 30 minutes as 1800, arms the vault with it and highlights it when opened again", async () => {
    await settings.chooseAutoLock(1800);
    expect(stored.get("vault.autoLockSecs")).toBe("1800");
    expect(sent("vault_arm_auto_lock")[0].args).toEqual({ timeoutSecs: 1800 });
    const reopened = new SettingsStore({ session, storage: { getItem: (key) => stored.get(key) ?? null, setItem: () => undefined }, lockedNow: () => undefined });
    expect(reopened.snapshot().autoLockSecs).toBe(1800);
  });

  it("locks now and tells the view", async () => {
    expect(await settings.lock()).toBe(true);
    expect(locked).toBe(1);
  });

  it("sends nothing for a confirmation that differs, and shows one box at a time", async () => {
    settings.typeChange({ current: "master", next: "new one", confirm: "other" });
    await settings.changePassword();
    expect(sent("vault_change_master_password")).toHaveLength(0);
    expect(settingsMarkup()).toContain("The two passwords do not match.");
    settings.typeChange({ confirm: "new one" });
    await settings.changePassword();
    expect(sent("vault_change_master_password")[0].args).toEqual({ oldPassword: "master", newPassword: "new one" });
    const page = settingsMarkup();
    expect(page).toContain("Master password changed.");
    expect(page).not.toContain("do not match");
    expect(settings.snapshot().change).toEqual({ current: "", next: "", confirm: "" });
    // The enrolment is read again after a change.
    expect(sent("vault_biometric_status").length).toBeGreaterThan(0);
  });

  it("shows the vault's words when the current password is wrong", async () => {
    settings.typeChange({ current: "guess", next: "n", confirm: "n" });
    await settings.changePassword();
    expect(settings.snapshot()).toMatchObject({ running: null, success: null, error: { text: "wrong master password" } });
  });

  it("shows the Recovery Key only after the warning and the master password, numbered, copied with a 60 s clearing", async () => {
    await settings.readBiometric();
    settings.askReveal();
    expect(settingsMarkup()).toContain("Make sure nobody is looking.");
    await settings.confirmReveal();
    // No Touch ID here, so the password form opens with nothing sent.
    expect(sent("vault_export_recovery_key")).toHaveLength(0);
    settings.typeKeyPassword("guess");
    await settings.revealWithPassword();
    expect(settings.snapshot()).toMatchObject({ recoveryKey: null, passwordFormOpen: true, error: { text: "wrong master password" } });
    settings.typeKeyPassword("master");
    await settings.revealWithPassword();
    expect(settings.snapshot()).toMatchObject({ recoveryKey: "alpha bravo charlie", passwordFormOpen: false, keyPassword: "" });
    expect(settingsMarkup()).toContain("<li>3. charlie</li>");
    await settings.copyKey();
    expect(written).toEqual(["alpha bravo charlie"]);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(clipboardNow).toBe("alpha bravo charlie");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(clipboardNow).toBe("");
    settings.hideKey();
    expect(settingsMarkup()).not.toContain("charlie");
  });

  it("tries Touch ID first when enrolled, and falls back to the password form silently", async () => {
    script.vault_biometric_status = () => ({ supported: true, enrolled: true, expires_at: null });
    await settings.readBiometric();
    expect(settingsMarkup()).toContain("Enrolled. Re-enrol by , or after");
    await settings.confirmReveal();
    expect(sent("vault_export_recovery_key")[0].args).toEqual({});
    expect(settings.snapshot()).toMatchObject({ passwordFormOpen: true, error: null });
  });

  it("says Touch ID is not available here, and lists each self-check", async () => {
    await settings.readBiometric();
    await settings.verify();
    const page = settingsMarkup();
    expect(page).toContain("Touch ID is not available in this build.");
    expect(page).toMatch(/✓<\/span><span>file header<\/span>/);
    expect(page).toMatch(/✗<\/span><span>keychain<\/span>/);
  });
});
