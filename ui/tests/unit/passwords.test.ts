import { describe, expect, it, vi } from "vitest";
import {
  AUTO_LOCK_CHOICES, EMPTY_LOGIN_FORM, acceptsBrowserStepUp, auditHeader, auditSections,
  browserStepUpNotice, canChangePassword, canSaveLogin, canSubmitGate, chosenPath, confirmationMatches,
  confirmationPositions, enrolledUntil, eventReaction, exportRecoveryKeyArgs, extensionPagesLine, fileName,
  filterLogins, formFromLogin, gateLayout, gateModeFor, gateStep, gateSwitch, generatorArgs, guardedCall,
  hostOfAddress, importArgs, importButton, importWording, isStepUpRequired, listEmptyKey, loginSubline, loginToSave,
  historyReasonKey, kitCard, readHistory, readVerifyReport, shownUsername, stepAfterConfirm, stepUpHintKey,
  normaliseRecoveryKey, numberedWords, passwordChangeStep, prove, readAuditReport, readAutoLockSecs,
  readBiometricStatus, readExtensionSetup, readImportReport, readVaultStatus, recoveryKeyRoute, rightPane,
  saveStep, secretHideAfterMs, shouldClearClipboard, shouldTouch, sortLogins, storeAutoLockSecs, storedAutoLockSecs,
  totpDisplay, totpFailure, totpTick, touchIdCard, vaultErrorText, viewState,
  type BiometricStatus, type GateMode, type LoginSummary, type ProofEffects, type VaultStatus,
} from "../../src/passwords/rules";
import { extensionClient, vaultClient } from "../../src/passwords/vaultClient";

const KEY = "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse "
  + "achieve acid acoustic acquire across act action actor actress actual";
const status = (initialized: boolean, unlocked: boolean, unavailable: string | null = null): VaultStatus =>
  ({ initialized, unlocked, unavailable });
const bio = (supported: boolean, enrolled: boolean, expires_at: number | null = null): BiometricStatus =>
  ({ supported, enrolled, expires_at });
const login = (id: string, name: string, username = "", urls: string[] = []): LoginSummary => ({ id, name, username, urls });

describe("vault answers and failures", () => {
  it.each([
    ["text", "wrong master password", "wrong master password"],
    ["an error object", new Error("step_up_required"), "step_up_required"],
    ["anything else", 42, "42"],
  ])("a failure given as %s reads %j", (_, failure, text) => {
    expect(vaultErrorText(failure)).toBe(text);
  });

  it.each([
    ["step_up_required", true],
    [new Error("step_up_required"), true],
    ["step_up_required ", false],
    ["vault: step_up_required", false],
  ])("%j asks for a fresh proof: %s", (failure, asks) => {
    expect(isStepUpRequired(failure)).toBe(asks);
  });

  it.each([
    [{ initialized: true, unlocked: false, unavailable: "bad header" }, status(true, false, "bad header")],
    [{ initialized: 1, unlocked: "yes" }, status(false, false)],
    [null, status(false, false)],
  ])("the status answer %j reads as %j", (answer, read) => {
    expect(readVaultStatus(answer)).toEqual(read);
  });

  it.each([
    [{ supported: true, enrolled: true, expires_at: 1_700_000_000 }, bio(true, true, 1_700_000_000)],
    [{ supported: true, enrolled: false }, bio(true, false)],
    [undefined, null],
  ])("the biometric answer %j reads as %j", (answer, read) => {
    expect(readBiometricStatus(answer)).toEqual(read);
  });
});

describe("the four top-level states", () => {
  it.each([
    ["no status yet", null, "loading"],
    ["a vault that exists but cannot be read", status(true, false, "unknown format"), "unavailable"],
    ["a locked vault", status(true, false), "locked"],
    ["no vault yet", status(false, false), "locked"],
    ["an open session", status(true, true), "unlocked"],
  ])("%s shows %s", (_, known, state) => {
    expect(viewState(known)).toBe(state);
  });
});

describe("the gate", () => {
  it.each([[true, "unlock"], [false, "create"]])("an initialized vault %s starts in %s", (initialized, mode) => {
    expect(gateModeFor(initialized)).toBe(mode);
  });

  it.each([
    ["unlock", false, false, "current-password"],
    ["create", false, true, "new-password"],
    ["enroll", true, true, "new-password"],
    ["reset", true, true, "new-password"],
  ] as const)("%s asks for the key: %s, a confirmation: %s, hints %s", (mode, recoveryKey, confirm, autoComplete) => {
    expect(gateLayout(mode)).toEqual({
      title: `passwords.unlock.title.${mode}`, lede: `passwords.unlock.lede.${mode}`, action: `passwords.unlock.action.${mode}`,
      recoveryKey, confirm, autoComplete,
    });
  });

  it.each([
    ["create", true, { to: "enroll", key: "passwords.unlock.switch.toEnroll", clearsError: false }],
    ["enroll", false, { to: "create", key: "passwords.unlock.switch.toCreate", clearsError: false }],
    ["unlock", true, { to: "reset", key: "passwords.unlock.switch.toReset", clearsError: true }],
    ["unlock", false, null],
    ["reset", true, { to: "unlock", key: "passwords.unlock.switch.toUnlock", clearsError: true }],
  ] as const)("from %s (initialized %s) the link is %j", (mode, initialized, link) => {
    expect(gateSwitch(mode, initialized)).toEqual(link);
  });

  it.each([["", false, false], ["pw", true, false], ["pw", false, true]])(
    "password %j while busy %s can be sent: %s", (password, busy, enabled) => {
      expect(canSubmitGate(password, busy)).toBe(enabled);
    });

  const typedKey = `  ${KEY.split(" ").slice(0, 3).join("\n\t")}   ${KEY.split(" ").slice(3).join("  ")} \n`;
  const fields = { password: "horse battery", confirm: "horse battery", recoveryKey: typedKey };

  it.each<[GateMode, unknown]>([
    ["unlock", { command: "vault_unlock", args: { masterPassword: "horse battery" } }],
    ["create", { command: "vault_init", args: { masterPassword: "horse battery" } }],
    ["reset", { command: "vault_reset_master_password", args: { recoveryKey: KEY, newPassword: "horse battery" } }],
    ["enroll", { command: "vault_enroll", args: { masterPassword: "horse battery", recoveryKey: KEY } }],
  ])("%s sends %j with the key normalised", (mode, step) => {
    expect(gateStep(mode, fields)).toEqual(step);
  });

  it.each<GateMode>(["create", "reset", "enroll"])("%s with a differing confirmation sends nothing", (mode) => {
    expect(gateStep(mode, { ...fields, confirm: "horse batterY" })).toEqual({ mismatch: true });
  });

  it("unlock ignores the confirmation field it does not show", () => {
    expect(gateStep("unlock", { ...fields, confirm: "left over" })).toHaveProperty("command", "vault_unlock");
  });
});

describe("the Recovery Key", () => {
  it.each([
    [" one  two\nthree\r\n\tfour ", "one two three four"],
    ["single", "single"],
    ["   ", ""],
  ])("%j normalises to %j", (typed, key) => {
    expect(normaliseRecoveryKey(typed)).toBe(key);
  });

  it("is numbered from 1 in order", () => {
    const words = numberedWords(KEY);
    expect(words).toHaveLength(24);
    expect([words[0], words[23]]).toEqual([{ number: 1, word: "abandon" }, { number: 24, word: "actual" }]);
  });
});

describe("the confirmation positions", () => {
  const fixed = (value: number) => () => value;

  it.each([
    ["the lowest draw", 0, [0, 6, 12, 18]],
    ["the highest draw", 0.9999, [5, 11, 17, 23]],
    ["a middle draw", 0.5, [3, 9, 15, 21]],
  ])("for 24 words with %s are %j", (_, draw, positions) => {
    expect(confirmationPositions(24, fixed(draw))).toEqual(positions);
  });

  it("always take one word from each quarter of a 24-word key", () => {
    for (let round = 0; round < 200; round++) {
      const positions = confirmationPositions(24, Math.random);
      expect(positions.map((position) => Math.floor(position / 6))).toEqual([0, 1, 2, 3]);
    }
  });

  it.each([
    [8, 0.9999, [5, 7]],
    [6, 0.9999, [5]],
    [13, 0.9999, [5, 11, 12]],
    [0, 0.5, []],
  ])("for a %i-word key stay inside it (draw %d): %j", (count, draw, positions) => {
    expect(confirmationPositions(count, fixed(draw))).toEqual(positions);
  });

  const positions = [2, 6, 13, 20];
  const right = ["able", "absorb", "accuse", "action"];
  it.each([
    ["the right words", right, true],
    ["a word in capitals with spaces around it", ["  ABLE ", "Absorb", "accuse", "action\n"], true],
    ["one wrong word", ["able", "absorb", "accuse", "actor"], false],
    ["a missing word", ["able", "absorb", "accuse"], false],
    ["words in another order", ["absorb", "able", "accuse", "action"], false],
  ])("%s match: %s", (_, typed, matches) => {
    expect(confirmationMatches(KEY, positions, typed)).toBe(matches);
  });
});

describe("the ceremony's cards", () => {
  it.each([
    ["show", "key"], ["confirm", "key"], ["touchId", "fingerprint"], ["browser", "key"],
  ] as const)("%s has its own title and lede and the %s icon", (step, icon) => {
    expect(kitCard(step)).toEqual({ title: `passwords.kit.title.${step}`, lede: `passwords.kit.lede.${step}`, icon });
  });

  it.each([[true, "touchId"], [false, "browser"]])("with Touch ID offered %s the words lead to %s", (offered, next) => {
    expect(stepAfterConfirm(offered)).toBe(next);
  });
});

describe("the idle time", () => {
  it.each([
    ["300", 300], ["1800", 1800], ["3600", 3600], ["900", 900],
    ["600", 900], ["", 900], [null, 900], ["abc", 900], ["1800abc", 900], ["-300", 900],
  ])("stored %j arms %i", (stored, secs) => {
    expect(readAutoLockSecs(stored)).toBe(secs);
  });

  it("reads the default from storage that is missing or refuses access", () => {
    expect(storedAutoLockSecs(undefined)).toBe(900);
    expect(storedAutoLockSecs({ getItem: () => { throw new Error("denied"); } })).toBe(900);
  });

  it("reads back every choice it stores, and swallows a refused write", () => {
    const held = new Map<string, string>();
    const storage = { getItem: (key: string) => held.get(key) ?? null, setItem: (key: string, value: string) => void held.set(key, value) };
    for (const secs of AUTO_LOCK_CHOICES) {
      storeAutoLockSecs(storage, secs);
      expect(held.get("vault.autoLockSecs")).toBe(String(secs));
      expect(storedAutoLockSecs(storage)).toBe(secs);
    }
    expect(() => storeAutoLockSecs({ setItem: () => { throw new Error("quota"); } }, 300)).not.toThrow();
  });
});

describe("session upkeep", () => {
  it("ten key presses within 10 s send one touch, and one more after the gap", () => {
    let last = 0;
    let sent = 0;
    const presses = [...Array.from({ length: 10 }, (_, index) => 1_000_000 + index * 999), 1_010_000];
    for (const at of presses) {
      if (shouldTouch(true, at, last)) {
        sent++;
        last = at;
      }
    }
    expect(sent).toBe(2);
  });

  it("sends no touch while locked", () => {
    expect(shouldTouch(false, 1_000_000, 0)).toBe(false);
  });
});

describe("vault events", () => {
  it.each([
    ["vault_synced", 3, { notice: { key: "passwords.notice.synced", values: { count: 3 } }, reloadList: true }],
    ["vault_sync_deferred", 1, { notice: { key: "passwords.notice.deferred", values: { count: 1 } } }],
    ["vault_locked", "screen-lock", { notice: { key: "passwords.notice.locked.screen-lock" }, markLocked: true, rereadStatus: true }],
    ["vault_locked", "lid-closed", { notice: { key: "passwords.notice.locked.lid-closed" }, markLocked: true, rereadStatus: true }],
    ["vault_entries_changed", null, { notice: { key: "passwords.notice.savedFromBrowser" }, reloadList: true }],
    ["vault_unlock_requested", null, { notice: { key: "passwords.notice.unlockRequested" } }],
    ["vault_step_up_requested", null, { browserStepUp: true }],
    ["vault_something_else", null, null],
  ])("%s with %j leads to %j", (event, payload, reaction) => {
    expect(eventReaction(event, payload)).toEqual(reaction);
  });
});

describe("the step-up proof", () => {
  function effects(statuses: (BiometricStatus | null)[], fingerprint: "ok" | "declined", password: "password" | "refused") {
    const reads = [...statuses];
    const done: ProofEffects & { notices: string[]; asked: string[] } = {
      notices: [],
      asked: [],
      biometricStatus: async () => reads.shift() ?? null,
      reproveBiometric: async () => {
        if (fingerprint === "declined") throw new Error("cancelled");
      },
      askPassword: async (kind) => {
        done.asked.push(kind);
        return password;
      },
      notice: (key) => void done.notices.push(key),
    };
    return done;
  }

  it.each([
    ["Touch ID confirms", [bio(true, true)], "ok", "browser", "biometric", [], []],
    ["Touch ID is declined", [bio(true, true), bio(true, true)], "declined", "app", "refused", [], []],
    ["the enrolment vanished meanwhile", [bio(true, true), bio(true, false)], "declined", "app", "password", ["app"], []],
    ["no Touch ID, in the browser", [bio(false, false)], "ok", "browser", "password", ["browser"], ["passwords.notice.stepUp.password"]],
    ["no biometric status at all", [null], "ok", "app", "password", ["app"], []],
  ] as const)("when %s the outcome is %s", async (_, statuses, fingerprint, kind, outcome, asked, notices) => {
    const scripted = effects([...statuses], fingerprint, "password");
    expect(await prove(kind, scripted)).toBe(outcome);
    expect(scripted.asked).toEqual(asked);
    expect(scripted.notices).toEqual(notices);
  });

  it("a guarded action reruns once after a proof and gives its result", async () => {
    const action = vi.fn().mockRejectedValueOnce(new Error("step_up_required")).mockResolvedValueOnce("s3cret");
    expect(await guardedCall(action, async () => "password")).toBe("s3cret");
    expect(action).toHaveBeenCalledTimes(2);
  });

  it("a declined Touch ID gives nothing without opening the password prompt", async () => {
    const scripted = effects([bio(true, true), bio(true, true)], "declined", "password");
    const action = vi.fn().mockRejectedValue("step_up_required");
    expect(await guardedCall(action, () => prove("app", scripted))).toBeNull();
    expect(scripted.asked).toEqual([]);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it("passes other failures on unchanged, without a proof", async () => {
    const proof = vi.fn();
    const failure = new Error("no such entry");
    await expect(guardedCall(() => Promise.reject(failure), proof)).rejects.toBe(failure);
    expect(proof).not.toHaveBeenCalled();
  });

  it.each([[false, false, true], [true, false, false], [false, true, false]])(
    "a browser request while one runs %s and the prompt is open %s is taken: %s", (running, open, taken) => {
      expect(acceptsBrowserStepUp(running, open)).toBe(taken);
    });

  it.each([
    ["biometric", "passwords.notice.stepUp.confirmed"],
    ["password", "passwords.notice.stepUp.confirmedPassword"],
    ["refused", "passwords.notice.stepUp.refused"],
  ] as const)("a browser proof %s is told as %s", (outcome, key) => {
    expect(browserStepUpNotice(outcome)).toBe(key);
  });

  it.each([[42, 42_000], [0, 0], [-3, 0], [undefined, 0], ["12", 0]])(
    "a step-up window answer of %j hides the secret after %i ms", (answer, ms) => {
      expect(secretHideAfterMs(answer)).toBe(ms);
    });
});

describe("clearing the clipboard", () => {
  it.each([
    ["still our copy, nothing copied since", 3, 3, "pw", "pw", true],
    ["a later copy through the rule", 3, 4, "pw", "pw", false],
    ["something else copied by the person", 3, 3, "pw", "hello", false],
    ["already emptied", 3, 3, "pw", "", false],
  ])("%s: clears %s", (_, mine, latest, copied, now, clears) => {
    expect(shouldClearClipboard(mine, latest, copied, now)).toBe(clears);
  });
});

describe("the login list", () => {
  const logins = [
    login("3", "zeta", "z@example.com", ["https://zeta.example"]),
    login("1", "Alpha", "alice", ["example.org", "https://accounts.MAIL.example.com/login"]),
    login("2", "beta", "Bob", []),
  ];

  it.each([
    ["example.com:8443/login?x=1", "example.com:8443"],
    ["https://accounts.example.com/path", "accounts.example.com"],
    ["http://127.0.0.1:3000", "127.0.0.1:3000"],
    ["not a url", "not a url"],
    ["", ""],
  ])("the host of %j is %j", (address, host) => {
    expect(hostOfAddress(address)).toBe(host);
  });

  it("orders by name with the locale's comparison, whatever the case", () => {
    expect(sortLogins(logins, "en").map((entry) => entry.id)).toEqual(["1", "2", "3"]);
  });

  it.each([
    ["", ["3", "1", "2"]],
    ["   ", ["3", "1", "2"]],
    ["MAIL", ["1"]],
    [" bob ", ["2"]],
    ["example", ["3", "1"]],
    ["nothing", []],
  ])("the query %j shows %j", (query, ids) => {
    expect(filterLogins(logins, query).map((entry) => entry.id)).toEqual(ids);
  });

  it.each([
    [login("1", "x", "alice", ["example.com:8443/a", "other.example"]), "alice · example.com:8443"],
    [login("2", "x", "bob"), "bob"],
  ])("%j has the second line %j", (entry, line) => {
    expect(loginSubline(entry)).toBe(line);
  });

  it.each([[0, "passwords.list.empty"], [5, "passwords.list.noMatch"]])("no result among %i logins says %s", (total, key) => {
    expect(listEmptyKey(total)).toBe(key);
  });

  it.each([
    [true, true, "7", "import"],
    [false, true, "7", "form"],
    [false, false, "7", "detail"],
    [false, false, null, "pickOne"],
  ] as const)("import %s, form %s, selection %s shows %s", (importOpen, formOpen, selected, pane) => {
    expect(rightPane(importOpen, formOpen, selected)).toBe(pane);
  });
});

describe("the detail", () => {
  it.each([
    [historyReasonKey("sync_conflict"), "passwords.detail.reasonConflict"],
    [historyReasonKey("edit"), "passwords.detail.reasonEdit"],
    [historyReasonKey("merge"), "passwords.detail.reasonEdit"],
    [shownUsername(""), "—"],
    [shownUsername("alice"), "alice"],
    [stepUpHintKey("browser"), "passwords.stepUp.hint"],
    [stepUpHintKey("app"), "passwords.stepUp.hintApp"],
  ])("%j reads %j", (shown, expected) => {
    expect(shown).toBe(expected);
  });

  it("keeps a prior version's id as given, since it goes back as historyId", () => {
    expect(readHistory([{ id: 9, replaced_at: 1_700_000_000, reason: "sync_conflict" }, { id: "h2", reason: 3 }, { reason: "x" }]))
      .toEqual([{ id: 9, replaced_at: 1_700_000_000, reason: "sync_conflict" }, { id: "h2", replaced_at: 0, reason: "" }]);
  });
});

describe("the 2FA code", () => {
  it.each([["123456", "123 456"], ["12345678", "123 45678"]])("%s shows as %j", (code, shown) => {
    expect(totpDisplay(code)).toBe(shown);
  });

  it.each([
    [30, { refresh: false, seconds: 29 }],
    [2, { refresh: false, seconds: 1 }],
    [1, { refresh: true, seconds: 1 }],
    [0, { refresh: true, seconds: 0 }],
  ])("a tick at %i s left gives %j", (left, tick) => {
    expect(totpTick(left)).toEqual(tick);
  });

  it.each([
    ["step_up_required", { hidden: true }],
    [new Error("no 2FA secret"), { error: "no 2FA secret" }],
  ])("a failed fetch %j gives %j", (failure, shown) => {
    expect(totpFailure(failure)).toEqual(shown);
  });
});

describe("the login form", () => {
  const typed = {
    name: "  Mail ", username: " me@example.com ", password: "  pass word ",
    urls: " https://mail.example.com \r\n\r\nexample.org\n   \n", totp: "  JBSWY3DPEHPK3PXP ", note: "  \n ",
  };

  it("trims what it should and keeps the password as typed", () => {
    expect(loginToSave(typed)).toEqual({
      name: "Mail", username: "me@example.com", password: "  pass word ",
      urls: ["https://mail.example.com", "example.org"], totp: "JBSWY3DPEHPK3PXP", note: null,
    });
  });

  it.each([
    [{ totp: "   ", note: " first line\nsecond " }, { totp: null, note: " first line\nsecond " }],
    [{ totp: "", note: "" }, { totp: null, note: null }],
  ])("with %j saves %j", (change, saved) => {
    expect(loginToSave({ ...typed, ...change })).toMatchObject(saved);
  });

  it("opens an edited login with one address per line and saves it back unchanged", () => {
    const opened = { name: "Mail", username: "me", password: "pw", urls: ["a.example", "b.example"], totp: null, note: "n" };
    const form = formFromLogin(opened);
    expect(form.urls).toBe("a.example\nb.example");
    expect(loginToSave(form)).toEqual(opened);
  });

  it.each([
    [null, { command: "vault_add" }],
    ["42", { command: "vault_update", args: { id: "42" } }],
  ])("saving with the id %j sends %j", (id, step) => {
    expect(saveStep({ ...EMPTY_LOGIN_FORM, name: "x", password: "y" }, id)).toMatchObject(step);
  });

  it.each([
    [{ name: "x", password: "y" }, false, true],
    [{ name: "   ", password: "y" }, false, false],
    [{ name: "x", password: "" }, false, false],
    [{ name: "x", password: "y" }, true, false],
  ])("%j while saving %s can be saved: %s", (change, saving, enabled) => {
    expect(canSaveLogin({ ...EMPTY_LOGIN_FORM, ...change }, saving)).toBe(enabled);
  });

  it.each([
    ["memorable", "33", { words: null, length: null }],
    ["passphrase", "33", { words: 5, length: null }],
    ["random", "33", { words: null, length: 33 }],
    ["random", "100", { words: null, length: 100 }],
    ["random", "0", { words: null, length: 20 }],
    ["random", "", { words: null, length: 20 }],
    ["random", "twelve", { words: null, length: 20 }],
    ["random", 8, { words: null, length: 8 }],
  ] as const)("%s with the length %j sends %j", (kind, length, args) => {
    expect(generatorArgs(kind, length)).toEqual(args);
  });
});

describe("import", () => {
  const report = (failed: [number, string][] = [], extra = {}) =>
    readImportReport({ imported: 12, source: "Chrome", resembles_existing: 0, failed, ...extra });

  it("reads failed rows from their pairs and tolerates a malformed report", () => {
    expect(report([[4, "no password"]]).failed).toEqual([{ line: 4, reason: "no password" }]);
    expect(readImportReport("oops")).toEqual({ imported: 0, source: "", resembles_existing: 0, failed: [] });
  });

  it("words a clean report with look-alikes and offers to delete the file", () => {
    expect(importWording(report([], { resembles_existing: 2 }))).toEqual({
      preview: { key: "passwords.import.preview", values: { count: 12, source: "Chrome" } },
      lookalikes: { key: "passwords.import.lookalikes", values: { count: 2 } },
      failed: null, failedRows: [], kept: null, offerDelete: true,
    });
  });

  it("words failed rows and keeps the file", () => {
    const words = importWording(report([[4, "no password"], [9, "no site"]]));
    expect(words.lookalikes).toBeNull();
    expect(words.failed).toEqual({ key: "passwords.import.failed", values: { count: 2 } });
    expect(words.failedRows[1]).toEqual({ line: { key: "passwords.import.line", values: { line: 9 } }, reason: "no site" });
    expect(words.kept).toEqual({ key: "passwords.import.keptBecauseFailed", values: { count: 2 } });
    expect(words.offerDelete).toBe(false);
  });

  it.each([
    ["no report", null, false, { count: 0, disabled: true }],
    ["nothing usable", report([], { imported: 0 }), false, { count: 0, disabled: true }],
    ["a usable report", report(), false, { count: 12, disabled: false }],
    ["a usable report while busy", report(), true, { count: 12, disabled: true }],
  ])("with %s the import button is %j", (_, known, busy, button) => {
    expect(importButton(known, busy)).toEqual(button);
  });

  it.each<[[number, string][], boolean, boolean]>([
    [[], true, true],
    [[], false, false],
    [[[3, "bad"]], true, false],
  ])(
    "failed rows %j with the box ticked %s delete the file: %s", (failed, ticked, deleted) => {
      expect(importArgs("/tmp/p.csv", report(failed), ticked)).toEqual({ path: "/tmp/p.csv", deleteAfter: deleted });
    });

  it.each([
    ["/home/me/Downloads/Chrome Passwords.csv", "Chrome Passwords.csv"],
    ["C:\\Users\\me\\pw.csv", "pw.csv"],
  ])("the path %s is shown as %s", (path, name) => {
    expect(fileName(path)).toBe(name);
  });

  it.each([["/a.csv", "/a.csv"], [["/b.csv"], "/b.csv"], [null, null], ["", null]])(
    "the dialog answer %j chooses %j", (answer, path) => {
      expect(chosenPath(answer)).toBe(path);
    });
});

describe("health", () => {
  const logins = [login("a", "Mail"), login("b", "Bank")];
  const report = readAuditReport({
    is_clean: false, examined: 5, unreadable: 1,
    reused: [["a", "gone"], []], weak: [["b", 1]], stale: [["a", 400]],
  });

  it("names logins from the list, and by id when the list lacks them", () => {
    expect(auditSections(report, logins)).toEqual({
      reused: [[{ id: "a", name: "Mail" }, { id: "gone", name: "gone" }]],
      weak: [{ id: "b", name: "Bank", score: { key: "passwords.audit.score", values: { score: 1 } } }],
      stale: [{ id: "a", name: "Mail", age: { key: "passwords.audit.days", values: { count: 400 } } }],
    });
  });

  it.each([
    [report, { clean: false, line: { key: "passwords.audit.examined", values: { count: 5 } }, unreadable: { key: "passwords.audit.unreadable", values: { count: 1 } } }],
    [readAuditReport({ is_clean: true, examined: 3, unreadable: 0 }), { clean: true, line: { key: "passwords.audit.clean", values: { count: 3 } }, unreadable: null }],
  ])("the header of %j is %j", (known, header) => {
    expect(auditHeader(known)).toEqual(header);
  });
});

describe("vault settings", () => {
  it.each([
    [bio(true, true), "enrolled", "biometric"],
    [bio(true, false), "enrollable", "password"],
    [bio(false, false), "unsupported", "password"],
    [null, "unsupported", "password"],
  ] as const)("with %j the Touch ID card is %s and the key is shown by %s", (known, card, route) => {
    expect(touchIdCard(known)).toBe(card);
    expect(recoveryKeyRoute(known)).toBe(route);
  });

  it.each([
    [bio(true, true, 1_700_000_000), "ms:1700000000000"],
    [bio(true, true), ""],
  ])("enrolled %j is renewed by %j", (known, until) => {
    expect(enrolledUntil(known, (ms) => `ms:${ms}`)).toBe(until);
  });

  it.each([[undefined, {}], ["pw", { masterPassword: "pw" }]])("exporting with %j sends %j", (password, args) => {
    expect(exportRecoveryKeyArgs(password)).toEqual(args);
  });

  it.each([
    [{ current: "old", next: "new", confirm: "new" }, { oldPassword: "old", newPassword: "new" }],
    [{ current: "old", next: "new", confirm: "New" }, { mismatch: true }],
  ])("changing with %j sends %j", (fields, step) => {
    expect(passwordChangeStep(fields)).toEqual(step);
  });

  it.each([
    [{ current: "a", next: "b", confirm: "" }, null, true],
    [{ current: "", next: "b", confirm: "b" }, null, false],
    [{ current: "a", next: "", confirm: "" }, null, false],
    [{ current: "a", next: "b", confirm: "b" }, "passwd", false],
    [{ current: "a", next: "b", confirm: "b" }, "lock", true],
  ] as const)("%j while %s runs can be changed: %s", (fields, running, enabled) => {
    expect(canChangePassword(fields, running)).toBe(enabled);
  });

  it("reads the self-check, a missing verdict as failed", () => {
    expect(readVerifyReport({ checks: [{ name: "header", ok: true, detail: "v3" }, { name: "seal", detail: "bad tag" }] }))
      .toEqual([{ name: "header", ok: true, detail: "v3" }, { name: "seal", ok: false, detail: "bad tag" }]);
    expect(readVerifyReport(null)).toEqual([]);
  });

  it.each([
    [{ browsers: [{ name: "Chrome" }] }, "passwords.browser.orType"],
    [{ browsers: [] }, "passwords.browser.typeIt"],
  ])("with %j step 1 reads %s before the pages", (browsers, key) => {
    const setup = readExtensionSetup({
      ready: true, folder: "/x", extension_id: "abc", ...browsers,
      pages: [{ name: "Chrome", extensions_page: "chrome://extensions" }, { name: "Edge", extensions_page: "edge://extensions" }],
    });
    expect(extensionPagesLine(setup)).toEqual({ key, pages: ["chrome://extensions", "edge://extensions"] });
  });
});

describe("the vault client", () => {
  function scripted(answers: Record<string, unknown>) {
    const calls: [string, unknown][] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args ?? {}]);
      if (!(cmd in answers)) throw new Error(`command ${cmd} is not available in this build yet`);
      const answer = answers[cmd];
      if (answer instanceof Error || typeof answer === "object" && answer !== null && "reject" in answer) {
        throw answer instanceof Error ? answer : (answer as { reject: unknown }).reject;
      }
      return answer;
    };
    return { calls, invoke };
  }

  it("sends each operation under its command with camel-case arguments", async () => {
    const { calls, invoke } = scripted({
      vault_history_version: { name: "n", username: "u", password: "p", urls: [], totp: null, note: null },
      vault_import: { imported: 1, source: "Bitwarden", resembles_existing: 0, failed: [] },
      vault_export_recovery_key: KEY,
      vault_change_master_password: null,
      vault_arm_auto_lock: null,
      vault_generate: "correct-horse",
    });
    const vault = vaultClient(invoke);
    await vault.historyVersion("7", 3);
    await vault.import("/tmp/a.csv", true);
    await vault.exportRecoveryKey();
    await vault.exportRecoveryKey("pw");
    await vault.changeMasterPassword("old", "new");
    await vault.armAutoLock(1800);
    expect(await vault.generate(5, null)).toBe("correct-horse");
    expect(calls).toEqual([
      ["vault_history_version", { id: "7", historyId: 3 }],
      ["vault_import", { path: "/tmp/a.csv", deleteAfter: true }],
      ["vault_export_recovery_key", {}],
      ["vault_export_recovery_key", { masterPassword: "pw" }],
      ["vault_change_master_password", { oldPassword: "old", newPassword: "new" }],
      ["vault_arm_auto_lock", { timeoutSecs: 1800 }],
      ["vault_generate", { words: 5, length: null }],
    ]);
  });

  it("reads the answers it is given", async () => {
    const vault = vaultClient(scripted({
      vault_status: { initialized: true, unlocked: true, unavailable: null },
      vault_list: [{ id: "1", name: "Mail", username: "me", urls: ["a.example"] }, { name: "no id" }],
      vault_enforce_auto_lock: true,
      vault_step_up_expires_in: 45,
    }).invoke);
    expect(await vault.status()).toEqual(status(true, true));
    expect(await vault.list()).toEqual([login("1", "Mail", "me", ["a.example"])]);
    expect(await vault.enforceAutoLock()).toBe(true);
    expect(await vault.stepUpExpiresIn()).toBe(45);
  });

  it.each([
    ["text", { reject: "step_up_required" }, "step_up_required"],
    ["an error", new Error("wrong master password"), "wrong master password"],
  ])("rejects a failure given as %s with the vault's words", async (_, failure, text) => {
    const vault = vaultClient(scripted({ vault_reveal: failure }).invoke);
    const caught = await vault.reveal("1").catch((error: unknown) => error);
    expect(caught).toBeInstanceOf(Error);
    expect(isStepUpRequired(caught)).toBe(text === "step_up_required");
    expect(vaultErrorText(caught)).toBe(text);
  });

  it("opens a bare site address in the companion browser with https, in a shown window", async () => {
    const { calls, invoke } = scripted({ open_browser: null, extension_open_browser: null });
    const bridge = extensionClient(invoke);
    await bridge.openSite("example.com/login");
    await bridge.openSite("http://intranet.local");
    await bridge.openBrowser("Edge");
    expect(calls).toEqual([
      ["open_browser", { url: "https://example.com/login", headless: false }],
      ["open_browser", { url: "http://intranet.local", headless: false }],
      ["extension_open_browser", { browser: "Edge" }],
    ]);
  });
});
