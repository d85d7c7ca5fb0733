// The settings view's data and its talk with the core: this device's identity
// and name, the update check (only while the view is shown), the account copy,
// the account deletion and the waiting crash reports.
import type { shell } from "../bridge";
import type { Message } from "../passwords/session";
import type { Invoke } from "../passwords/vaultClient";
import { pickFolder, savedSomewhere, type PickFolder } from "../saveFolder";
import { failureText } from "../wording";
import {
  ALIAS_SAVED, UPDATE_CHECK_MS, afterCheck, aliasSaveFailure, canSaveName, checkFailed, deletionButton, fileNameOf, isSignedIn,
  readCrashReports, readIdentity, readOffer,
  type CrashReport, type LocalIdentity, type UpdateState,
} from "./rules";

export interface CopyState {
  running: boolean;
  // The copy's absolute path once made.
  path: string | null;
  // The folder the person picked where the core knew no Downloads folder.
  folder: string | null;
  error: string | null;
}

export interface DeletionState {
  number: string;
  password: string;
  armed: boolean;
  busy: boolean;
  status: Message | null;
  // Sent with every attempt, so a retry after a lost answer is not a second request.
  key: string;
}

export interface CrashState {
  reports: CrashReport[];
  // The file whose action runs; every report's buttons wait for it.
  running: string | null;
  status: Message | null;
}

export interface SettingsState {
  identity: LocalIdentity | null;
  loadingIdentity: boolean;
  identityFailed: boolean;
  name: string;
  saving: boolean;
  nameStatus: { tone: "saved" | "error"; text: string } | null;
  // Empty when the shell did not say.
  version: string;
  update: UpdateState;
  copy: CopyState;
  // Null while no account is signed in here: the section is not shown.
  deletion: DeletionState | null;
  crash: CrashState;
}

export interface SettingsDeps {
  invoke: Invoke;
  updater: Pick<typeof shell, "appVersion" | "checkUpdate" | "installUpdate">;
  newKey?: () => string;
  // Where to put the copy when the core knows no Downloads folder.
  pickFolder?: PickFolder;
}

export class SettingsStore {
  private state: SettingsState = {
    identity: null, loadingIdentity: true, identityFailed: false, name: "", saving: false, nameStatus: null,
    version: "", update: { kind: "checking" }, copy: { running: false, path: null, folder: null, error: null }, deletion: null,
    crash: { reports: [], running: null, status: null },
  };
  private readonly watchers = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private closed = false;

  constructor(private readonly deps: SettingsDeps) {}

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  // What the view reads once, when it is made.
  open(): Promise<unknown> {
    return Promise.all([this.loadIdentity(), this.loadVersion(), this.readAccount(), this.readReports()]);
  }

  // Checks run only while the view is shown: at once, then on the timer.
  setActive(active: boolean): void {
    clearInterval(this.timer);
    this.timer = undefined;
    if (!active || this.closed) return;
    void this.check();
    this.timer = setInterval(() => void this.check(), UPDATE_CHECK_MS);
  }

  close(): void {
    this.setActive(false);
    this.closed = true;
    this.watchers.clear();
  }

  private get invoke() {
    return this.deps.invoke;
  }

  // ---- identity and name

  private async loadIdentity(): Promise<void> {
    try {
      this.takeIdentity(await this.invoke("get_local_identity"));
      this.update({ loadingIdentity: false });
    } catch (failure) {
      console.error("Failed to load device identity:", failure);
      this.update({ loadingIdentity: false, identityFailed: true });
    }
  }

  typeName(name: string): void {
    this.update({ name });
  }

  // The name goes as typed; the core's answer is what stays.
  async saveName(): Promise<void> {
    if (!canSaveName(this.state.name, this.state.identity, this.state.saving)) return;
    this.update({ saving: true, identityFailed: false, nameStatus: null });
    try {
      this.takeIdentity(await this.invoke("set_local_identity_alias", { alias: this.state.name }));
      this.update({ saving: false, nameStatus: { tone: "saved", text: ALIAS_SAVED } });
    } catch (failure) {
      console.error("Failed to save device alias:", failure);
      this.update({ saving: false, nameStatus: { tone: "error", text: aliasSaveFailure(failure) } });
    }
  }

  private takeIdentity(answer: unknown): void {
    const identity = readIdentity(answer);
    this.update({ identity, name: identity.alias });
  }

  // ---- updates

  private async loadVersion(): Promise<void> {
    const version = await this.deps.updater.appVersion().catch(() => "");
    this.update({ version });
  }

  private async check(): Promise<void> {
    this.moveUpdate({ kind: "checking" });
    let told: UpdateState;
    try {
      told = readOffer(await this.deps.updater.checkUpdate());
    } catch (failure) {
      told = checkFailed(failure);
    }
    this.moveUpdate(told);
  }

  private moveUpdate(told: UpdateState): void {
    this.update({ update: afterCheck(this.state.update, told) });
  }

  // Installing lasts until the application restarts.
  async install(): Promise<void> {
    if (this.state.update.kind !== "ready") return;
    this.update({ update: { kind: "installing" } });
    try {
      await this.deps.updater.installUpdate();
      await this.invoke("velk_relaunch");
    } catch (failure) {
      this.update({ update: checkFailed(failure) });
    }
  }

  // ---- the account copy

  async makeCopy(): Promise<void> {
    if (this.state.copy.running) return;
    this.update({ copy: { running: true, path: null, folder: null, error: null } });
    try {
      const { made, folder } = await this.accountCopy();
      this.update({ copy: { running: false, path: made === null ? null : String(made), folder, error: null } });
    } catch (failure) {
      this.update({ copy: { running: false, path: null, folder: null, error: failureText(failure) } });
    }
  }

  // `made` is null when no folder was known and the person picked none;
  // `folder` is the one they picked, null for Downloads.
  private async accountCopy(): Promise<{ made: unknown; folder: string | null }> {
    let picked: string | null = null;
    const made = await savedSomewhere((folder) => {
      picked = folder ?? null;
      return this.invoke("velk_account_copy", folder ? { folder } : undefined);
    }, this.deps.pickFolder ?? pickFolder);
    return { made, folder: picked };
  }

  showInFileManager(path: string): void {
    this.invoke("show_in_finder", { path }).catch(() => undefined);
  }

  // ---- the account deletion

  private async readAccount(): Promise<void> {
    const answer = await this.invoke("velk_chat_account").catch(() => null);
    if (!isSignedIn(answer) || this.state.deletion) return;
    const key = (this.deps.newKey ?? (() => crypto.randomUUID()))();
    this.update({ deletion: { number: "", password: "", armed: false, busy: false, status: null, key } });
  }

  // The copy before a deletion reports in the deletion's own status line.
  async copyBeforeDeletion(): Promise<void> {
    const deletion = this.state.deletion;
    if (!deletion || deletion.busy) return;
    this.updateDeletion({ busy: true, status: null });
    try {
      const { made, folder } = await this.accountCopy();
      if (made === null) {
        this.updateDeletion({ busy: false });
        return;
      }
      const file = fileNameOf(String(made));
      const status = folder === null ? { key: "settings.delete.copied", values: { file } } : { key: "settings.delete.copiedInto", values: { file, folder } };
      this.updateDeletion({ busy: false, status });
    } catch (failure) {
      this.updateDeletion({ busy: false, status: { key: "settings.accountCopy.failed", values: { why: failureText(failure) } } });
    }
  }

  // A changed number asks for both presses again.
  typeNumber(number: string): void {
    this.updateDeletion({ number, armed: false });
  }

  typePassword(password: string): void {
    this.updateDeletion({ password });
  }

  // The first press only arms; the second sends. After a success the button
  // stays busy, so disabled: the sign-out that follows comes from the chat side.
  async pressDelete(): Promise<void> {
    const deletion = this.state.deletion;
    if (!deletion || deletionButton(deletion.number, deletion.armed, deletion.busy).disabled) return;
    if (!deletion.armed) {
      this.updateDeletion({ armed: true });
      return;
    }
    this.updateDeletion({ busy: true, status: null });
    try {
      await this.invoke("velk_account_delete", { number: deletion.number, password: deletion.password, key: deletion.key });
    } catch (failure) {
      this.updateDeletion({ busy: false, armed: false, status: { text: failureText(failure) } });
    }
  }

  private updateDeletion(change: Partial<DeletionState>): void {
    if (this.state.deletion) this.update({ deletion: { ...this.state.deletion, ...change } });
  }

  // ---- crash reports

  private async readReports(): Promise<void> {
    const reports = await this.invoke("crash_reports").then(readCrashReports, () => []);
    this.update({ crash: { ...this.state.crash, reports } });
  }

  sendReport(file: string): Promise<void> {
    return this.runReport(file, "crash_report_send", { key: "settings.crash.sent" });
  }

  setAside(file: string): Promise<void> {
    return this.runReport(file, "crash_report_aside", null);
  }

  // One report's action at a time; the list is read again after each, so a
  // report that failed to go stays listed.
  private async runReport(file: string, cmd: string, success: Message | null): Promise<void> {
    if (this.state.crash.running !== null) return;
    this.update({ crash: { ...this.state.crash, running: file } });
    let status: Message | null;
    try {
      await this.invoke(cmd, { file });
      status = success;
    } catch (failure) {
      status = { key: "settings.crash.failed", values: { why: failureText(failure) } };
    }
    this.update({ crash: { ...this.state.crash, running: null, status } });
    await this.readReports();
  }

  private update(change: Partial<SettingsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
