// Drives the passwords session with a scripted vault: unscripted commands fail
// as unbuilt ones do, and every call is recorded with its arguments.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initTexts, textIn } from "../../src/i18n";
import { PasswordsSession, copySecret, type Clipboard } from "../../src/passwords/session";

const KEY = "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse "
  + "achieve acid acoustic acquire across act action actor actress actual";
const WORDS = KEY.split(" ");

type Answer = (args: Record<string, unknown>) => unknown;
let script: Record<string, Answer>;
let calls: { cmd: string; args: Record<string, unknown> }[];
let listeners: Map<string, (payload: unknown) => void>;
let stored: string | null;
let session: PasswordsSession;

const sent = (cmd: string) => calls.filter((call) => call.cmd === cmd);
const emit = (event: string, payload?: unknown) => listeners.get(event)?.(payload);
const settle = () => vi.advanceTimersByTimeAsync(0);
const state = () => session.snapshot();
const vault = { initialized: true, unlocked: false, unavailable: null as string | null };

function start(now: () => number = Date.now) {
  session = new PasswordsSession({
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const answer = script[cmd];
      if (!answer) throw new Error(`command ${cmd} is not available in this build yet`);
      return answer(args);
    },
    subscribe: (event, listener) => {
      listeners.set(event, listener);
      return () => listeners.delete(event);
    },
    storage: { getItem: () => stored },
    clipboard: undefined,
    now,
    // The first word of each quarter.
    random: () => 0,
  });
}

beforeAll(() => initTexts("en", "macos"));

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  listeners = new Map();
  stored = null;
  Object.assign(vault, { initialized: true, unlocked: false, unavailable: null });
  script = {
    vault_status: () => ({ ...vault }),
    vault_biometric_status: () => ({ supported: false, enrolled: false, expires_at: null }),
    vault_arm_auto_lock: () => null,
    vault_touch: () => null,
  };
});

afterEach(() => {
  session.close();
  vi.useRealTimers();
});

async function unlocked() {
  vault.unlocked = true;
  start();
  session.shown();
  await settle();
  expect(state().status?.unlocked).toBe(true);
}

describe("creating a vault", () => {
  it.each([
    ["1800", 1800],
    ["600", 900],
    [null, 900],
  ])("opens only after the ceremony and arms with the stored idle time %j", async (idle, secs) => {
    stored = idle;
    vault.initialized = false;
    script.vault_init = () => {
      Object.assign(vault, { initialized: true, unlocked: true });
      return KEY;
    };
    start();
    session.shown();
    await settle();
    expect(state().gate.mode).toBe("create");

    session.typeGate({ password: "correct horse", confirm: "correct horse" });
    await session.submitGate();
    expect(sent("vault_init")).toEqual([{ cmd: "vault_init", args: { masterPassword: "correct horse" } }]);
    expect(state().ceremony?.step).toBe("show");
    expect(state().gate.fields).toEqual({ password: "", confirm: "", recoveryKey: "" });
    // The core is unlocked already, but the view is not until the key is confirmed.
    expect(state().status?.unlocked).toBe(false);
    expect(sent("vault_arm_auto_lock")).toEqual([]);

    session.writtenDown();
    const positions = state().ceremony!.positions;
    expect(positions).toEqual([0, 6, 12, 18]);
    positions.forEach((position, index) => session.typeWord(index, `  ${WORDS[position].toUpperCase()} `));
    session.confirmWords();
    // Biometrics report unsupported here, so the Touch ID card is skipped.
    expect(state().ceremony?.step).toBe("browser");
    expect(sent("vault_arm_auto_lock")).toEqual([]);

    await session.finishGate();
    expect(state().ceremony).toBeNull();
    expect(state().status?.unlocked).toBe(true);
    expect(sent("vault_arm_auto_lock")).toEqual([{ cmd: "vault_arm_auto_lock", args: { timeoutSecs: secs } }]);
  });

  it("keeps the confirm step while a typed word differs", async () => {
    vault.initialized = false;
    script.vault_init = () => KEY;
    start();
    session.shown();
    await settle();
    session.typeGate({ password: "pw", confirm: "pw" });
    await session.submitGate();
    session.writtenDown();
    state().ceremony!.positions.forEach((position, index) => session.typeWord(index, WORDS[position]));
    session.typeWord(3, "wrong");
    session.confirmWords();
    expect(state().ceremony).toMatchObject({ step: "confirm", error: { key: "passwords.kit.wrong" } });
    session.showAgain();
    expect(state().ceremony).toMatchObject({ step: "show", error: null });
  });
});

describe("the gate", () => {
  it("shows the vault's words for a wrong password and keeps the field", async () => {
    script.vault_unlock = () => {
      throw "wrong master password";
    };
    start();
    session.shown();
    await settle();
    expect(state().gate.mode).toBe("unlock");
    session.typeGate({ password: "guess" });
    await session.submitGate();
    expect(sent("vault_unlock")).toEqual([{ cmd: "vault_unlock", args: { masterPassword: "guess" } }]);
    expect(state().gate).toMatchObject({ busy: false, error: { text: "wrong master password" }, fields: { password: "guess" } });
    expect(state().status?.unlocked).toBe(false);
    expect(sent("vault_arm_auto_lock")).toEqual([]);
  });

  it.each(["create", "reset", "enroll"] as const)("sends nothing in %s when the confirmation differs", async (mode) => {
    vault.initialized = mode !== "create";
    start();
    session.shown();
    await settle();
    session.setMode(mode, true);
    session.typeGate({ password: "one", confirm: "two", recoveryKey: KEY });
    const before = calls.length;
    await session.submitGate();
    expect(calls.slice(before)).toEqual([]);
    expect(state().gate.error).toEqual({ key: "passwords.unlock.mismatch" });
  });

  it("sends the normalised Recovery Key on reset and then arms", async () => {
    script.vault_reset_master_password = () => {
      vault.unlocked = true;
      return null;
    };
    start();
    session.shown();
    await settle();
    session.setMode("reset", true);
    session.typeGate({ password: "new", confirm: "new", recoveryKey: `\n  ${WORDS.slice(0, 12).join("   ")}\n${WORDS.slice(12).join(" ")} ` });
    await session.submitGate();
    expect(sent("vault_reset_master_password")[0].args).toEqual({ recoveryKey: KEY, newPassword: "new" });
    expect(state().status?.unlocked).toBe(true);
    expect(sent("vault_arm_auto_lock")).toHaveLength(1);
  });
});

describe("session upkeep", () => {
  it("locks when the enforcement poll says so, then stops polling", async () => {
    let lockNow = false;
    script.vault_enforce_auto_lock = () => {
      if (lockNow) vault.unlocked = false;
      return lockNow;
    };
    await unlocked();
    await vi.advanceTimersByTimeAsync(29_999);
    expect(sent("vault_enforce_auto_lock")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent("vault_enforce_auto_lock")).toHaveLength(1);
    expect(state()).toMatchObject({ status: { unlocked: true }, notice: null });

    lockNow = true;
    const reads = sent("vault_status").length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(state()).toMatchObject({ status: { unlocked: false }, notice: { key: "passwords.notice.autoLocked" } });
    expect(sent("vault_status").length).toBe(reads + 1);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(sent("vault_enforce_auto_lock")).toHaveLength(2);
  });

  it("ignores a failing poll and tries again", async () => {
    script.vault_enforce_auto_lock = () => {
      throw "busy";
    };
    await unlocked();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent("vault_enforce_auto_lock")).toHaveLength(2);
    expect(state()).toMatchObject({ status: { unlocked: true }, error: null, notice: null });
  });

  it("sends one touch for a burst of presses, and another after the gap", async () => {
    let now = 50_000;
    vault.unlocked = true;
    start(() => now);
    session.shown();
    await settle();
    for (let press = 0; press < 10; press++) {
      session.activity();
      now += 900;
    }
    expect(sent("vault_touch")).toHaveLength(1);
    now = 50_000 + 10_000;
    session.activity();
    expect(sent("vault_touch")).toHaveLength(2);
  });

  it("sends no touch while locked", async () => {
    start(() => 99_000);
    session.shown();
    await settle();
    session.activity();
    expect(sent("vault_touch")).toEqual([]);
  });
});

describe("vault events", () => {
  it.each([
    ["sleep", "Locked because this Mac went to sleep."],
    ["idle", "Locked after a while without use."],
  ])("a lock for %s closes the view and says why", async (reason, words) => {
    await unlocked();
    vault.unlocked = false;
    const reads = sent("vault_status").length;
    emit("vault_locked", reason);
    expect(state().status?.unlocked).toBe(false);
    expect(state().notice).toEqual({ key: `passwords.notice.locked.${reason}` });
    expect(textIn("en", state().notice!.key)).toBe(words);
    expect(textIn("zh", state().notice!.key)).not.toBe(words);
    await settle();
    expect(sent("vault_status").length).toBe(reads + 1);
    // The poll stops with the lock.
    script.vault_enforce_auto_lock = () => false;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent("vault_enforce_auto_lock")).toEqual([]);
  });

  it("two browser requests in quick succession open one prompt and leave one notice", async () => {
    script.vault_reprove = () => null;
    await unlocked();
    const reads = sent("vault_biometric_status").length;
    emit("vault_step_up_requested");
    await settle();
    emit("vault_step_up_requested");
    await settle();
    // Each proof starts by asking about Touch ID; the second request never got that far.
    expect(sent("vault_biometric_status").length).toBe(reads + 1);
    expect(state().stepUp).toMatchObject({ open: true, kind: "browser" });
    expect(state().notice).toEqual({ key: "passwords.notice.stepUp.password" });
    session.stepUp.typeStepUp("master");
    await session.stepUp.confirmStepUp();
    await settle();
    expect(sent("vault_reprove")).toEqual([{ cmd: "vault_reprove", args: { masterPassword: "master" } }]);
    expect(state().notice).toEqual({ key: "passwords.notice.stepUp.confirmedPassword" });
    expect(state().stepUp.open).toBe(false);
  });
});

describe("guarded calls", () => {
  function stepUpOnce() {
    let runs = 0;
    const action = async () => {
      runs++;
      if (runs === 1) throw new Error("step_up_required");
      return "secret";
    };
    return { action, runs: () => runs };
  }

  it("asks once and runs the action once more after the password", async () => {
    script.vault_reprove = ({ masterPassword }) => {
      if (masterPassword !== "master") throw "bad password (attempt 1)";
      return null;
    };
    await unlocked();
    const { action, runs } = stepUpOnce();
    const result = session.guarded(action);
    await settle();
    expect(state().stepUp).toMatchObject({ open: true, kind: "app" });

    session.stepUp.typeStepUp("typo");
    await session.stepUp.confirmStepUp();
    // Whatever the vault said, the prompt says the same and stays.
    expect(state().stepUp).toMatchObject({ open: true, password: "typo", error: { key: "passwords.stepUp.wrong" } });

    session.stepUp.typeStepUp("master");
    await session.stepUp.confirmStepUp();
    await expect(result).resolves.toBe("secret");
    expect(runs()).toBe(2);
    expect(sent("vault_reprove")).toHaveLength(2);
    expect(state().stepUp).toMatchObject({ open: false, password: "", error: null });
  });

  it("gives null and shows nothing when the proof is refused", async () => {
    await unlocked();
    const { action, runs } = stepUpOnce();
    const result = session.guarded(action);
    await settle();
    session.stepUp.typeStepUp("half typed");
    session.stepUp.cancelStepUp();
    await expect(result).resolves.toBeNull();
    expect(runs()).toBe(1);
    expect(sent("vault_reprove")).toEqual([]);
    expect(state()).toMatchObject({ notice: null, error: null, stepUp: { open: false, password: "" } });
  });

  it("passes other failures on without asking", async () => {
    await unlocked();
    await expect(session.guarded(async () => {
      throw new Error("no such login");
    })).rejects.toThrow("no such login");
    expect(state().stepUp.open).toBe(false);
  });

  it("hides a shown secret when the step-up window ends, or at once when unknown", async () => {
    await unlocked();
    script.vault_step_up_expires_in = () => 5;
    const hide = vi.fn();
    session.hideWhenProofExpires(hide);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(hide).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(hide).toHaveBeenCalledTimes(1);

    delete script.vault_step_up_expires_in;
    const hideNow = vi.fn();
    session.hideWhenProofExpires(hideNow);
    await settle();
    expect(hideNow).toHaveBeenCalledTimes(1);
  });
});

describe("copying a secret", () => {
  function board(): Clipboard & { text: string } {
    return {
      text: "",
      async writeText(text) {
        this.text = text;
      },
      async readText() {
        return this.text;
      },
    };
  }

  it("clears its own copy after the delay", async () => {
    start();
    const clipboard = board();
    await copySecret(clipboard, "hunter2");
    await vi.advanceTimersByTimeAsync(29_999);
    expect(clipboard.text).toBe("hunter2");
    await vi.advanceTimersByTimeAsync(1);
    expect(clipboard.text).toBe("");
  });

  it.each([
    ["a later copy through the rule", async (clipboard: Clipboard) => copySecret(clipboard, "newer", 60_000), "newer"],
    ["something the person copied", async (clipboard: Clipboard) => clipboard.writeText("their own"), "their own"],
  ])("leaves %s alone", async (_, later, left) => {
    start();
    const clipboard = board();
    await copySecret(clipboard, "hunter2");
    await vi.advanceTimersByTimeAsync(10_000);
    await later(clipboard);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(clipboard.text).toBe(left);
  });
});
