// The Logins tab's data: the list and its search, the selected login's detail
// with its revealed secrets, 2FA code and history, and the add/edit form. Every
// secret goes through the session's guarded call and is hidden again when the
// step-up window closes; answers for a login no longer selected are dropped.
import {
  COPIED_MARK_MS, EMPTY_LOGIN_FORM, GENERATOR_LENGTH_DEFAULT, canSaveLogin, formFromLogin, generatorArgs, saveStep,
  totpFailure, totpTick, vaultErrorText,
  type GeneratorKind, type LoginDetail, type LoginForm, type LoginSummary, type PriorVersion, type TotpCode,
} from "../rules";
import type { PasswordsSession } from "../session";
import type { ExtensionClient } from "../vaultClient";

export type CopyTarget = "username" | "password" | "code";

export interface TotpState {
  // Null while hidden.
  code: TotpCode | null;
  error: string | null;
}

export interface HistoryState {
  versions: PriorVersion[];
  // The one version whose secrets are shown.
  shown: { id: string | number; username: string; password: string } | null;
}

export interface FormState {
  // Null for a new login.
  editingId: string | null;
  fields: LoginForm;
  showPassword: boolean;
  length: string;
  saving: boolean;
  error: string | null;
}

export interface LoginsState {
  logins: LoginSummary[];
  // Raised by every list read that came back, so the Health tab audits again.
  listLoads: number;
  query: string;
  selectedId: string | null;
  detail: LoginDetail | null;
  detailError: string | null;
  password: string | null;
  copied: CopyTarget | null;
  totp: TotpState;
  // Null while closed.
  history: HistoryState | null;
  form: FormState | null;
  // The delete question is open for the selected login.
  confirmingDelete: boolean;
}

const HIDDEN_TOTP: TotpState = { code: null, error: null };

export class LoginsStore {
  private state: LoginsState = {
    logins: [], listLoads: 0, query: "", selectedId: null, detail: null, detailError: null, password: null, copied: null,
    totp: HIDDEN_TOTP, history: null, form: null, confirmingDelete: false,
  };
  private readonly watchers = new Set<() => void>();
  // Raised on each selection, so a late answer for an earlier login is dropped.
  private selection = 0;
  private cancelPasswordExpiry = () => {};
  private cancelCodeExpiry = () => {};
  private cancelVersionExpiry = () => {};
  private ticker: ReturnType<typeof setInterval> | undefined;
  private refreshing = false;
  private copiedTimer: ReturnType<typeof setTimeout> | undefined;
  private closed = false;

  constructor(private readonly session: PasswordsSession, private readonly browser: Pick<ExtensionClient, "openSite">) {}

  readonly watch = (onChange: () => void) => {
    this.watchers.add(onChange);
    return () => this.watchers.delete(onChange);
  };
  readonly snapshot = () => this.state;

  close(): void {
    this.forgetSecrets();
    clearTimeout(this.copiedTimer);
    this.closed = true;
    this.watchers.clear();
  }

  // ---- the list

  async loadList(): Promise<void> {
    try {
      const logins = await this.session.client.list();
      this.update({ logins, listLoads: this.state.listLoads + 1 });
    } catch {
      // The session shows why; a locked vault closes this tab.
      await this.session.readStatus();
    }
  }

  search(query: string): void {
    this.update({ query });
  }

  // Reading the same login again keeps its rows, so a failure shows beside them.
  async select(id: string | null): Promise<void> {
    this.forgetSecrets();
    const ticket = ++this.selection;
    const detail = id === this.state.selectedId ? this.state.detail : null;
    this.update({ selectedId: id, form: null, confirmingDelete: false, detail, detailError: null, password: null, totp: HIDDEN_TOTP, history: null });
    if (id === null) return;
    try {
      const loaded = await this.session.client.get(id);
      if (ticket !== this.selection) return;
      this.update({ detail: loaded, detailError: null });
      if (loaded.has_totp) void this.fetchCode(ticket, false);
    } catch (failure) {
      if (ticket === this.selection) this.update({ detailError: vaultErrorText(failure) });
    }
  }

  // The companion browser may be missing; the person simply sees nothing open.
  openSite(url: string): void {
    this.browser.openSite(url).catch(() => undefined);
  }

  // ---- the password

  async togglePassword(): Promise<void> {
    if (this.state.password !== null) {
      this.hidePassword();
      return;
    }
    const ticket = this.selection;
    const login = await this.revealSelected();
    if (!login || ticket !== this.selection) return;
    this.cancelPasswordExpiry();
    this.update({ password: login.password });
    this.cancelPasswordExpiry = this.session.hideWhenProofExpires(() => this.hidePassword());
  }

  async copyPassword(): Promise<void> {
    const login = await this.revealSelected();
    if (login) await this.copy("password", login.password);
  }

  async copyUsername(): Promise<void> {
    const username = this.state.detail?.username ?? "";
    if (username !== "") await this.copy("username", username);
  }

  // ---- the 2FA code

  showCode(): Promise<void> {
    return this.fetchCode(this.selection, true);
  }

  async copyCode(): Promise<void> {
    const code = this.state.totp.code?.code;
    if (code) await this.copy("code", code);
  }

  // ---- history

  async toggleHistory(): Promise<void> {
    if (this.state.history) {
      this.hideVersion();
      this.update({ history: null });
      return;
    }
    await this.loadHistory(this.selection);
  }

  async toggleVersion(historyId: string | number): Promise<void> {
    const shown = this.state.history?.shown;
    this.hideVersion();
    const id = this.state.selectedId;
    if (id === null || shown?.id === historyId) return;
    const ticket = this.selection;
    const version = await this.secretly(() => this.session.client.historyVersion(id, historyId));
    if (!version || ticket !== this.selection || !this.state.history) return;
    this.update({ history: { ...this.state.history, shown: { id: historyId, username: version.username, password: version.password } } });
    this.cancelVersionExpiry = this.session.hideWhenProofExpires(() => this.hideVersion());
  }

  async restore(historyId: string | number): Promise<void> {
    const id = this.state.selectedId;
    if (id === null) return;
    try {
      await this.session.client.historyRestore(id, historyId);
    } catch (failure) {
      this.update({ detailError: vaultErrorText(failure) });
      return;
    }
    await this.select(id);
    await Promise.all([this.loadList(), this.loadHistory(this.selection)]);
  }

  // ---- deleting

  askDelete(): void {
    if (this.state.selectedId !== null) this.update({ confirmingDelete: true });
  }

  cancelDelete(): void {
    this.update({ confirmingDelete: false });
  }

  async confirmDelete(): Promise<void> {
    const id = this.state.selectedId;
    this.update({ confirmingDelete: false });
    if (id === null) return;
    try {
      await this.session.client.remove(id);
    } catch (failure) {
      this.update({ detailError: vaultErrorText(failure) });
      return;
    }
    await this.select(null);
    await this.loadList();
  }

  // ---- the form

  openNew(): void {
    this.forgetSecrets();
    this.update({ form: this.newForm(null, EMPTY_LOGIN_FORM), password: null, totp: HIDDEN_TOTP, history: null });
  }

  // Editing needs the password, so it opens through the guarded reveal.
  async openEdit(): Promise<void> {
    const id = this.state.selectedId;
    const login = await this.revealSelected();
    if (!login || id !== this.state.selectedId) return;
    this.forgetSecrets();
    this.update({ form: this.newForm(id, formFromLogin(login)), password: null, totp: HIDDEN_TOTP, history: null });
  }

  type(change: Partial<LoginForm>): void {
    this.updateForm((form) => ({ fields: { ...form.fields, ...change } }));
  }

  toggleFormPassword(): void {
    this.updateForm((form) => ({ showPassword: !form.showPassword }));
  }

  typeLength(length: string): void {
    this.updateForm(() => ({ length }));
  }

  async generate(kind: GeneratorKind): Promise<void> {
    const form = this.state.form;
    if (!form) return;
    const { words, length } = generatorArgs(kind, form.length);
    try {
      const password = await this.session.client.generate(words, length);
      this.updateForm((now) => ({ fields: { ...now.fields, password }, showPassword: true, error: null }));
    } catch (failure) {
      this.updateForm(() => ({ error: vaultErrorText(failure) }));
    }
  }

  async save(): Promise<void> {
    const form = this.state.form;
    if (!form || !canSaveLogin(form.fields, form.saving)) return;
    this.updateForm(() => ({ saving: true, error: null }));
    const step = saveStep(form.fields, form.editingId);
    let id: string;
    try {
      if (step.command === "vault_add") {
        id = await this.session.client.add(step.args.login);
      } else {
        await this.session.client.update(step.args.id, step.args.login);
        id = step.args.id;
      }
    } catch (failure) {
      this.updateForm(() => ({ saving: false, error: vaultErrorText(failure) }));
      return;
    }
    await Promise.all([this.select(id), this.loadList()]);
  }

  cancelForm(): void {
    const id = this.state.selectedId;
    this.update({ form: null });
    // The detail's secrets were dropped when the form opened.
    if (id !== null) void this.select(id);
  }

  // ---- inner workings

  private newForm(editingId: string | null, fields: LoginForm): FormState {
    return { editingId, fields, showPassword: false, length: String(GENERATOR_LENGTH_DEFAULT), saving: false, error: null };
  }

  private revealSelected() {
    const id = this.state.selectedId;
    return id === null ? Promise.resolve(null) : this.secretly(() => this.session.client.reveal(id));
  }

  // A refused proof gives null and shows nothing; other failures go to the detail's box.
  private async secretly<T>(action: () => Promise<T>): Promise<T | null> {
    try {
      return await this.session.guarded(action);
    } catch (failure) {
      this.update({ detailError: vaultErrorText(failure) });
      return null;
    }
  }

  private async fetchCode(ticket: number, guarded: boolean): Promise<void> {
    const id = this.state.selectedId;
    if (id === null) return;
    try {
      const fetch = () => this.session.client.totp(id);
      const code = guarded ? await this.session.guarded(fetch) : await fetch();
      if (ticket !== this.selection || code === null) return;
      const wasHidden = this.state.totp.code === null;
      this.update({ totp: { code, error: null } });
      if (wasHidden) this.startCode();
    } catch (failure) {
      if (ticket !== this.selection) return;
      const outcome = totpFailure(failure);
      this.hideCode();
      if ("error" in outcome) this.update({ totp: { code: null, error: outcome.error } });
    }
  }

  private startCode(): void {
    const ticket = this.selection;
    this.ticker = setInterval(() => this.tick(ticket), 1_000);
    this.cancelCodeExpiry = this.session.hideWhenProofExpires(() => this.hideCode());
  }

  private tick(ticket: number): void {
    const code = this.state.totp.code;
    if (!code) return;
    const step = totpTick(code.seconds_remaining);
    if (!step.refresh) {
      this.update({ totp: { code: { ...code, seconds_remaining: step.seconds }, error: null } });
      return;
    }
    // One refresh at a time; the old code stays until it answers.
    if (this.refreshing) return;
    this.refreshing = true;
    void this.fetchCode(ticket, false).finally(() => {
      this.refreshing = false;
    });
  }

  private hideCode(): void {
    clearInterval(this.ticker);
    this.ticker = undefined;
    this.cancelCodeExpiry();
    this.update({ totp: HIDDEN_TOTP });
  }

  private hidePassword(): void {
    this.cancelPasswordExpiry();
    this.update({ password: null });
  }

  private hideVersion(): void {
    this.cancelVersionExpiry();
    if (this.state.history?.shown) this.update({ history: { ...this.state.history, shown: null } });
  }

  private async loadHistory(ticket: number): Promise<void> {
    const id = this.state.selectedId;
    if (id === null) return;
    try {
      const versions = await this.session.client.history(id);
      if (ticket === this.selection) this.update({ history: { versions, shown: null } });
    } catch (failure) {
      if (ticket === this.selection) this.update({ detailError: vaultErrorText(failure) });
    }
  }

  private forgetSecrets(): void {
    this.cancelPasswordExpiry();
    this.cancelVersionExpiry();
    clearInterval(this.ticker);
    this.ticker = undefined;
    this.cancelCodeExpiry();
  }

  private async copy(target: CopyTarget, text: string): Promise<void> {
    await this.session.copySecret(text);
    this.update({ copied: target });
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => this.update({ copied: null }), COPIED_MARK_MS);
  }

  private updateForm(change: (form: FormState) => Partial<FormState>): void {
    const form = this.state.form;
    if (form) this.update({ form: { ...form, ...change(form) } });
  }

  private update(change: Partial<LoginsState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }
}
