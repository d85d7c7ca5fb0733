// The Vault tab's data: the idle time, the Touch ID card, the Recovery Key
// shown by password, the master-password change and the self-check. Each
// action runs one way (running mark, one success or error box), and the key is
// forgotten when the step-up window closes or the tab goes.
import {
  MISMATCH_KEY, RECOVERY_KEY_CLEAR_MS, canChangePassword, canRevealRecoveryKey, passwordChangeStep, recoveryKeyRoute,
  storeAutoLockSecs, storedAutoLockSecs, vaultErrorText,
  type BiometricStatus, type Check, type PasswordChange, type SettingsAction,
} from "../rules";
import type { Message, PasswordsSession } from "../session";

export interface SettingsState {
  autoLockSecs: number;
  biometric: BiometricStatus | null;
  running: SettingsAction | null;
  // At most one of the two boxes shows: both clear as an action starts.
  success: Message | null;
  error: Message | null;
  confirmingReveal: boolean;
  passwordFormOpen: boolean;
  keyPassword: string;
  recoveryKey: string | null;
  change: PasswordChange;
  checks: Check[] | null;
}

const EMPTY_CHANGE: PasswordChange = { current: "", next: "", confirm: "" };

export interface SettingsDeps {
  session: PasswordsSession;
  storage?: Pick<Storage, "getItem" | "setItem">;
  // Re-reads the vault status after a lock from this tab.
  lockedNow: () => void;
}

export class SettingsStore {
  private state: SettingsState;
  private readonly watchers = new Set<() => void>();
  private closed = false;

  constructor(private readonly deps: SettingsDeps) {
    this.state = {
      autoLockSecs: storedAutoLockSecs(deps.storage), biometric: null, running: null, success: null, error: null,
      confirmingReveal: false, passwordFormOpen: false, keyPassword: "", recoveryKey: null, change: EMPTY_CHANGE, checks: null,
    };
  }

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    this.update({ recoveryKey: null, keyPassword: "", change: EMPTY_CHANGE });
    this.closed = true;
    this.watchers.clear();
  }

  private get client() {
    return this.deps.session.client;
  }

  // A failed read counts as no Touch ID.
  async readBiometric(): Promise<void> {
    const biometric = await this.client.biometricStatus().catch(() => null);
    this.update({ biometric });
  }

  lock(): Promise<boolean> {
    return this.run("lock", async () => {
      await this.client.lock();
      this.deps.lockedNow();
    });
  }

  chooseAutoLock(secs: number): Promise<boolean> {
    this.update({ autoLockSecs: secs });
    storeAutoLockSecs(this.deps.storage, secs);
    return this.run("autolock", () => this.client.armAutoLock(secs));
  }

  enrollTouchId(): Promise<boolean> {
    return this.run("bio", async () => {
      await this.client.biometricEnroll();
      await this.readBiometric();
    });
  }

  disenrollTouchId(): Promise<boolean> {
    return this.run("bio", async () => {
      await this.client.biometricDisenroll();
      await this.readBiometric();
    });
  }

  // ---- the Recovery Key

  askReveal(): void {
    this.update({ confirmingReveal: true });
  }

  cancelReveal(): void {
    this.update({ confirmingReveal: false });
  }

  // With Touch ID the vault asks for the fingerprint; any failure falls back to the password form, silently.
  async confirmReveal(): Promise<void> {
    this.update({ confirmingReveal: false });
    if (recoveryKeyRoute(this.state.biometric) === "biometric") {
      try {
        this.showKey(await this.client.exportRecoveryKey());
        return;
      } catch {
        // The password form opens instead.
      }
    }
    this.update({ passwordFormOpen: true, keyPassword: "" });
  }

  typeKeyPassword(keyPassword: string): void {
    this.update({ keyPassword });
  }

  closeKeyForm(): void {
    this.update({ passwordFormOpen: false, keyPassword: "" });
  }

  async revealWithPassword(): Promise<void> {
    const password = this.state.keyPassword;
    if (!canRevealRecoveryKey(password, this.state.running)) return;
    await this.run("kit", async () => {
      this.showKey(await this.client.exportRecoveryKey(password));
      this.update({ passwordFormOpen: false, keyPassword: "" });
    });
  }

  copyKey(): Promise<void> {
    const key = this.state.recoveryKey;
    return key === null ? Promise.resolve() : this.deps.session.copySecret(key, RECOVERY_KEY_CLEAR_MS);
  }

  hideKey(): void {
    this.update({ recoveryKey: null });
  }

  // ---- the master password

  typeChange(change: Partial<PasswordChange>): void {
    this.update({ change: { ...this.state.change, ...change } });
  }

  async changePassword(): Promise<void> {
    if (!canChangePassword(this.state.change, this.state.running)) return;
    const step = passwordChangeStep(this.state.change);
    // A confirmation that differs never reaches the vault.
    if ("mismatch" in step) {
      this.update({ success: null, error: { key: MISMATCH_KEY } });
      return;
    }
    await this.run("passwd", async () => {
      await this.client.changeMasterPassword(step.oldPassword, step.newPassword);
      this.update({ change: EMPTY_CHANGE });
      // The vault drops the Touch ID enrolment on a change.
      await this.readBiometric();
    }, { key: "passwords.settings.passwordChanged" });
  }

  // ---- the self-check

  verify(): Promise<boolean> {
    return this.run("verify", async () => {
      this.update({ checks: await this.client.verify() });
    });
  }

  // ---- inner workings

  private showKey(key: string): void {
    this.update({ recoveryKey: key });
  }

  // A failure shows the vault's words unchanged.
  private async run(name: SettingsAction, action: () => Promise<void>, success?: Message): Promise<boolean> {
    this.update({ running: name, success: null, error: null });
    try {
      await action();
      this.update({ running: null, success: success ?? null });
      return true;
    } catch (failure) {
      this.update({ running: null, error: { text: vaultErrorText(failure) } });
      return false;
    }
  }

  private update(change: Partial<SettingsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
