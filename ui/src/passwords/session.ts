// The passwords view's data and its talk with the vault, apart from drawing:
// the status, the gate and the Recovery Key ceremony, the session upkeep while
// unlocked, the notice fed by vault events and the shared step-up prompt. The
// view is always mounted, so one session lives as long as the page.
import { quietly, shell, subscribe, type Release } from "../bridge";
import { pageStorage } from "../pageStorage";
import {
  AUTO_LOCKED_NOTICE, CLIPBOARD_CLEAR_MS, ENFORCE_EVERY_MS, KIT_COPIED_MS, MISMATCH_KEY,
  VAULT_EVENTS, acceptsBrowserStepUp, biometricEnrollable, browserStepUpNotice, canSubmitGate,
  confirmationMatches, confirmationPositions, eventReaction, gateModeFor, gateStep, guardedCall, lockedByEnforcement,
  prove, recoveryWords, secretHideAfterMs, shouldClearClipboard, shouldTouch, stepAfterConfirm, storedAutoLockSecs,
  vaultErrorText,
  type BiometricStatus, type GateFields, type GateMode, type KitStep, type PasswordsTab, type ProofKind,
  type ProofOutcome, type VaultStatus, type Wording,
} from "./rules";
import { CLOSED_PROMPT, StepUpAsk, type StepUpState } from "./stepUp";
import { vaultClient, type Invoke, type VaultClient } from "./vaultClient";

export type { StepUpState } from "./stepUp";

// A line shown to the person: a text key, or the vault's own words.
export type Message = { key: string; values?: Record<string, unknown> } | { text: string };

export interface GateState {
  mode: GateMode;
  fields: GateFields;
  busy: boolean;
  error: Message | null;
  biometric: BiometricStatus | null;
}

export interface CeremonyState {
  key: string;
  step: KitStep;
  positions: number[];
  // Follows `positions`.
  typed: string[];
  touchIdOffered: boolean;
  copied: boolean;
  busy: boolean;
  error: Message | null;
}

export interface PasswordsState {
  // Null until the first read.
  status: VaultStatus | null;
  error: string | null;
  notice: Wording | null;
  tab: PasswordsTab;
  // Raised whenever the login list should be read again.
  listStamp: number;
  gate: GateState;
  // Set while a Recovery Key from creation is pending.
  ceremony: CeremonyState | null;
  stepUp: StepUpState;
}

export interface Clipboard {
  writeText(text: string): Promise<void>;
  readText(): Promise<string>;
}

export interface SessionDeps {
  invoke: Invoke;
  subscribe?: (event: string, listener: (payload: unknown) => void) => Release;
  storage?: Pick<Storage, "getItem">;
  clipboard?: Clipboard;
  now?: () => number;
  random?: () => number;
}

const EMPTY_FIELDS: GateFields = { password: "", confirm: "", recoveryKey: "" };

// Shared by every copy on the page, so an older copy's timer never clears a newer one.
let latestCopy = 0;

// Writes a secret and takes it out again after the delay, unless something else was copied since.
export function copySecret(clipboard: Clipboard | undefined, text: string, delayMs = CLIPBOARD_CLEAR_MS): Promise<void> {
  if (!clipboard) return Promise.resolve();
  const copy = ++latestCopy;
  setTimeout(() => {
    clipboard.readText().then((now) => {
      if (shouldClearClipboard(copy, latestCopy, text, now)) return clipboard.writeText("");
    }).catch(() => undefined);
  }, delayMs);
  return clipboard.writeText(text).catch(() => undefined);
}

export class PasswordsSession {
  readonly client: VaultClient;
  private state: PasswordsState = {
    status: null, error: null, notice: null, tab: "entries", listStamp: 0,
    gate: { mode: "create", fields: EMPTY_FIELDS, busy: false, error: null, biometric: null },
    ceremony: null, stepUp: CLOSED_PROMPT,
  };
  private readonly watchers = new Set<() => void>();
  private readonly releases: Release[] = [];
  private readonly storage?: Pick<Storage, "getItem">;
  private readonly clipboard?: Clipboard;
  private readonly now: () => number;
  private readonly random: () => number;
  private enforcer: ReturnType<typeof setInterval> | undefined;
  private copiedTimer: ReturnType<typeof setTimeout> | undefined;
  private lastTouch = 0;
  private browserStepUpRunning = false;
  // The master-password card the view shows.
  readonly stepUp: StepUpAsk;
  private closed = false;

  constructor(deps: SessionDeps) {
    this.client = vaultClient(deps.invoke);
    this.stepUp = new StepUpAsk((password) => this.client.reprove(password), (stepUp) => this.update({ stepUp }));
    this.storage = "storage" in deps ? deps.storage : pageStorage();
    this.clipboard = "clipboard" in deps ? deps.clipboard : shell.clipboard();
    this.now = deps.now ?? Date.now;
    this.random = deps.random ?? Math.random;
    const listen = deps.subscribe ?? subscribe;
    for (const event of VAULT_EVENTS) this.releases.push(listen(event, (payload) => this.onEvent(event, payload)));
  }

  // For useSyncExternalStore.
  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    this.closed = true;
    for (const release of this.releases.splice(0)) release();
    this.stopEnforcing();
    clearTimeout(this.copiedTimer);
    this.stepUp.cancelStepUp();
    this.watchers.clear();
  }

  // Each showing reads the status again: the vault may have locked meanwhile.
  shown(): void {
    void this.readStatus();
  }

  async readStatus(): Promise<VaultStatus | null> {
    try {
      const status = await this.client.status();
      this.setStatus(status);
      this.update({ error: null });
      return status;
    } catch (failure) {
      this.update({ error: vaultErrorText(failure) });
      return this.state.status;
    }
  }

  chooseTab(tab: PasswordsTab): void {
    this.update({ tab });
  }

  clearNotice(): void {
    this.update({ notice: null });
  }

  async lockNow(): Promise<void> {
    try {
      await this.client.lock();
    } catch (failure) {
      this.update({ error: vaultErrorText(failure) });
    }
    await this.readStatus();
  }

  // A pointer or key press inside the unlocked view.
  activity(): void {
    const now = this.now();
    if (!shouldTouch(this.state.status?.unlocked === true, now, this.lastTouch)) return;
    this.lastTouch = now;
    quietly(this.client.touch());
  }

  // ---- the gate

  setMode(mode: GateMode, clearError: boolean): void {
    this.updateGate({ mode, ...(clearError ? { error: null } : {}) });
  }

  typeGate(change: Partial<GateFields>): void {
    this.updateGate({ fields: { ...this.state.gate.fields, ...change } });
  }

  async submitGate(): Promise<void> {
    const { mode, fields, busy } = this.state.gate;
    if (!canSubmitGate(fields.password, busy)) return;
    const step = gateStep(mode, fields);
    if ("mismatch" in step) {
      this.updateGate({ error: { key: MISMATCH_KEY } });
      return;
    }
    let recoveryKey: string | null = null;
    const ok = await this.runGate(async () => {
      switch (step.command) {
        case "vault_unlock":
          return this.client.unlock(step.args.masterPassword);
        case "vault_init":
          recoveryKey = await this.client.init(step.args.masterPassword);
          return;
        case "vault_reset_master_password":
          return this.client.resetMasterPassword(step.args.recoveryKey, step.args.newPassword);
        case "vault_enroll":
          return this.client.enroll(step.args.masterPassword, step.args.recoveryKey);
      }
    });
    if (!ok) return;
    this.updateGate({ fields: EMPTY_FIELDS });
    if (recoveryKey !== null) await this.startCeremony(recoveryKey);
    else await this.finishGate();
  }

  async unlockWithTouchId(): Promise<void> {
    if (this.state.gate.busy) return;
    if (await this.runGate(() => this.client.biometricUnlock())) {
      this.updateGate({ fields: EMPTY_FIELDS });
      await this.finishGate();
    }
  }

  // A failure keeps the typed values for a retry.
  private async runGate(action: () => Promise<void>): Promise<boolean> {
    this.updateGate({ busy: true, error: null });
    try {
      await action();
      this.updateGate({ busy: false });
      return true;
    } catch (failure) {
      this.updateGate({ busy: false, error: { text: vaultErrorText(failure) } });
      return false;
    }
  }

  // The view opens only after the ceremony, so arming waits for it too.
  async finishGate(): Promise<void> {
    this.update({ notice: null, ceremony: null });
    const status = await this.readStatus();
    if (status?.unlocked) quietly(this.client.armAutoLock(storedAutoLockSecs(this.storage)));
  }

  // ---- the Recovery Key ceremony

  private async startCeremony(key: string): Promise<void> {
    const biometric = await this.client.biometricStatus().catch(() => null);
    const positions = confirmationPositions(recoveryWords(key).length, this.random);
    this.update({
      ceremony: {
        key, step: "show", positions, typed: positions.map(() => ""),
        touchIdOffered: biometricEnrollable(biometric), copied: false, busy: false, error: null,
      },
    });
  }

  copyRecoveryKey(): void {
    const ceremony = this.state.ceremony;
    if (!ceremony) return;
    void copySecret(this.clipboard, recoveryWords(ceremony.key).join(" "));
    this.updateCeremony({ copied: true });
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.updateCeremony({ copied: false }), KIT_COPIED_MS);
  }

  writtenDown(): void {
    this.updateCeremony({ step: "confirm", error: null });
  }

  showAgain(): void {
    this.updateCeremony({ step: "show", error: null });
  }

  typeWord(index: number, word: string): void {
    const ceremony = this.state.ceremony;
    if (!ceremony) return;
    this.updateCeremony({ typed: ceremony.typed.map((typed, at) => (at === index ? word : typed)) });
  }

  confirmWords(): void {
    const ceremony = this.state.ceremony;
    if (!ceremony) return;
    if (!confirmationMatches(ceremony.key, ceremony.positions, ceremony.typed)) {
      this.updateCeremony({ error: { key: "passwords.kit.wrong" } });
      return;
    }
    this.updateCeremony({ step: stepAfterConfirm(ceremony.touchIdOffered), error: null });
  }

  async enableTouchId(): Promise<void> {
    if (!this.state.ceremony || this.state.ceremony.busy) return;
    this.updateCeremony({ busy: true, error: null });
    try {
      await this.client.biometricEnroll();
      this.updateCeremony({ busy: false, step: "browser" });
    } catch (failure) {
      this.updateCeremony({ busy: false, error: { text: vaultErrorText(failure) } });
    }
  }

  skipTouchId(): void {
    this.updateCeremony({ step: "browser", error: null });
  }

  // ---- step-up

  // Runs an action that may need a fresh proof; null when the person refused.
  guarded<T>(action: () => Promise<T>): Promise<T | null> {
    return guardedCall(action, () => this.proof("app"));
  }

  proof(kind: ProofKind): Promise<ProofOutcome> {
    return prove(kind, {
      biometricStatus: () => this.client.biometricStatus().catch(() => null),
      reproveBiometric: () => this.client.reproveBiometric(),
      askPassword: (asking) => this.askPassword(asking),
      notice: (key) => this.update({ notice: { key } }),
    });
  }

  // Hides a shown secret when the step-up window closes; the answer cancels the timer.
  hideWhenProofExpires(hide: () => void): () => void {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let cancelled = false;
    this.client.stepUpExpiresIn().then(
      (seconds) => {
        if (!cancelled) timer = setTimeout(hide, secretHideAfterMs(seconds));
      },
      () => {
        if (!cancelled) hide();
      },
    );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }

  copySecret(text: string, delayMs?: number): Promise<void> {
    return copySecret(this.clipboard, text, delayMs);
  }

  // For what is no secret, such as a folder's path: nothing clears it.
  copyText(text: string): Promise<void> {
    return this.clipboard ? this.clipboard.writeText(text) : Promise.resolve();
  }

  // A line in the view's notice, from a tab.
  announce(notice: Wording): void {
    this.update({ notice });
  }

  private askPassword(kind: ProofKind): Promise<"password" | "refused"> {
    return this.stepUp.ask(kind);
  }

  private async browserStepUp(): Promise<void> {
    if (!acceptsBrowserStepUp(this.browserStepUpRunning, this.state.stepUp.open)) return;
    this.browserStepUpRunning = true;
    try {
      const outcome = await this.proof("browser");
      this.update({ notice: { key: browserStepUpNotice(outcome) } });
    } finally {
      this.browserStepUpRunning = false;
    }
  }

  // ---- events and upkeep

  private onEvent(event: string, payload: unknown): void {
    const reaction = eventReaction(event, payload);
    if (!reaction || this.closed) return;
    if (reaction.markLocked) this.markLocked();
    if (reaction.notice) this.update({ notice: reaction.notice });
    if (reaction.reloadList) this.update({ listStamp: this.state.listStamp + 1 });
    if (reaction.rereadStatus) void this.readStatus();
    if (reaction.browserStepUp) void this.browserStepUp();
  }

  private markLocked(): void {
    if (this.state.status) this.setStatus({ ...this.state.status, unlocked: false });
  }

  private setStatus(status: VaultStatus): void {
    const before = this.state.status;
    if (before?.initialized !== status.initialized) {
      this.updateGate({ mode: gateModeFor(status.initialized), biometric: null });
      if (status.initialized) {
        void this.client.biometricStatus().catch(() => null).then((biometric) => this.updateGate({ biometric }));
      }
    }
    if (before?.unlocked !== status.unlocked) {
      if (status.unlocked) this.startEnforcing();
      else this.stopEnforcing();
    }
    this.update({ status });
  }

  private startEnforcing(): void {
    this.stopEnforcing();
    this.enforcer = setInterval(() => {
      this.client.enforceAutoLock().then((answer) => {
        if (!lockedByEnforcement(answer) || this.closed) return;
        this.markLocked();
        this.update({ notice: { key: AUTO_LOCKED_NOTICE } });
        void this.readStatus();
      }, () => undefined);
    }, ENFORCE_EVERY_MS);
  }

  private stopEnforcing(): void {
    clearInterval(this.enforcer);
    this.enforcer = undefined;
  }

  private updateGate(change: Partial<GateState>): void {
    this.update({ gate: { ...this.state.gate, ...change } });
  }

  private updateCeremony(change: Partial<CeremonyState>): void {
    if (this.state.ceremony) this.update({ ceremony: { ...this.state.ceremony, ...change } });
  }

  private update(change: Partial<PasswordsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
