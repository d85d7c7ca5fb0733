// The vault's commands as typed operations, one per command, with the
// camel-case argument keys the shell expects. The caller passes the bridge's
// invoke, so tests script the core without a window. Every operation rejects
// with an Error carrying the vault's own text, which the view shows unchanged.
import {
  exportRecoveryKeyArgs, readAuditReport, readBiometricStatus, readExtensionSetup, readHistory, readImportReport, readLoginDetail,
  readLoginSummaries, readOpenedLogin, readTotp, readVaultStatus, readVerifyReport, vaultErrorText, withScheme,
  type AuditReport, type BiometricStatus, type Check, type ExtensionSetup, type ImportReport, type LoginDetail,
  type LoginSummary, type OpenedLogin, type PriorVersion, type TotpCode, type VaultStatus,
} from "./rules";

// The bridge's invoke, or a scripted one in tests.
export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const nothing = () => undefined;
const text = (value: unknown) => (typeof value === "string" ? value : String(value ?? ""));
const seconds = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);

function call<T>(invoke: Invoke, cmd: string, args: Record<string, unknown> | undefined, read: (answer: unknown) => T): Promise<T> {
  return invoke(cmd, args).then(read, (failure) => {
    throw new Error(vaultErrorText(failure));
  });
}

// One operation per vault command.
export interface VaultClient {
  status(): Promise<VaultStatus>;
  init(masterPassword: string): Promise<string>;
  unlock(masterPassword: string): Promise<void>;
  enroll(masterPassword: string, recoveryKey: string): Promise<void>;
  lock(): Promise<void>;
  biometricStatus(): Promise<BiometricStatus | null>;
  biometricEnroll(): Promise<void>;
  biometricUnlock(): Promise<void>;
  biometricDisenroll(): Promise<void>;
  stepUpStatus(): Promise<unknown>;
  stepUpExpiresIn(): Promise<number>;
  reprove(masterPassword: string): Promise<void>;
  reproveBiometric(): Promise<void>;
  list(): Promise<LoginSummary[]>;
  get(id: string): Promise<LoginDetail>;
  reveal(id: string): Promise<OpenedLogin>;
  add(login: OpenedLogin): Promise<string>;
  importPreview(path: string): Promise<ImportReport>;
  import(path: string, deleteAfter: boolean): Promise<ImportReport>;
  update(id: string, login: OpenedLogin): Promise<void>;
  remove(id: string): Promise<void>;
  totp(id: string): Promise<TotpCode | null>;
  generate(words: number | null, length: number | null): Promise<string>;
  history(id: string): Promise<PriorVersion[]>;
  historyVersion(id: string, historyId: string | number): Promise<OpenedLogin>;
  historyRestore(id: string, historyId: string | number): Promise<void>;
  audit(): Promise<AuditReport>;
  verify(): Promise<Check[]>;
  // Without a password the vault asks for the fingerprint.
  exportRecoveryKey(masterPassword?: string): Promise<string>;
  resetMasterPassword(recoveryKey: string, newPassword: string): Promise<void>;
  changeMasterPassword(oldPassword: string, newPassword: string): Promise<void>;
  armAutoLock(timeoutSecs: number): Promise<void>;
  touch(): Promise<void>;
  // True only when this call locked the vault.
  enforceAutoLock(): Promise<boolean>;
}

// Binds the vault operations to an invoke.
export function vaultClient(invoke: Invoke): VaultClient {
  const run = <T>(cmd: string, read: (answer: unknown) => T, args?: Record<string, unknown>) => call(invoke, cmd, args, read);
  return {
    status: () => run("vault_status", readVaultStatus),
    init: (masterPassword) => run("vault_init", text, { masterPassword }),
    unlock: (masterPassword) => run("vault_unlock", nothing, { masterPassword }),
    enroll: (masterPassword, recoveryKey) => run("vault_enroll", nothing, { masterPassword, recoveryKey }),
    lock: () => run("vault_lock", nothing),
    biometricStatus: () => run("vault_biometric_status", readBiometricStatus),
    biometricEnroll: () => run("vault_biometric_enroll", nothing),
    biometricUnlock: () => run("vault_biometric_unlock", nothing),
    biometricDisenroll: () => run("vault_biometric_disenroll", nothing),
    stepUpStatus: () => run("vault_step_up_status", (answer) => answer),
    stepUpExpiresIn: () => run("vault_step_up_expires_in", seconds),
    reprove: (masterPassword) => run("vault_reprove", nothing, { masterPassword }),
    reproveBiometric: () => run("vault_reprove_biometric", nothing),
    list: () => run("vault_list", readLoginSummaries),
    get: (id) => run("vault_get", readLoginDetail, { id }),
    reveal: (id) => run("vault_reveal", readOpenedLogin, { id }),
    add: (login) => run("vault_add", text, { login }),
    importPreview: (path) => run("vault_import_preview", readImportReport, { path }),
    import: (path, deleteAfter) => run("vault_import", readImportReport, { path, deleteAfter }),
    update: (id, login) => run("vault_update", nothing, { id, login }),
    remove: (id) => run("vault_delete", nothing, { id }),
    totp: (id) => run("vault_totp", readTotp, { id }),
    generate: (words, length) => run("vault_generate", text, { words, length }),
    history: (id) => run("vault_history", readHistory, { id }),
    historyVersion: (id, historyId) => run("vault_history_version", readOpenedLogin, { id, historyId }),
    historyRestore: (id, historyId) => run("vault_history_restore", nothing, { id, historyId }),
    audit: () => run("vault_audit", readAuditReport),
    verify: () => run("vault_verify", readVerifyReport),
    exportRecoveryKey: (masterPassword) => run("vault_export_recovery_key", text, exportRecoveryKeyArgs(masterPassword)),
    resetMasterPassword: (recoveryKey, newPassword) => run("vault_reset_master_password", nothing, { recoveryKey, newPassword }),
    changeMasterPassword: (oldPassword, newPassword) =>
      run("vault_change_master_password", nothing, { oldPassword, newPassword }),
    armAutoLock: (timeoutSecs) => run("vault_arm_auto_lock", nothing, { timeoutSecs }),
    touch: () => run("vault_touch", nothing),
    enforceAutoLock: () => run("vault_enforce_auto_lock", (answer) => answer === true),
  };
}

// The browser-bridge operations of the view.
export interface ExtensionClient {
  setup(): Promise<ExtensionSetup>;
  openBrowser(browser: string): Promise<void>;
  revealFolder(): Promise<void>;
  // Opens an address in the companion browser, in a window the person sees; bare addresses get https.
  openSite(url: string): Promise<void>;
}

// The browser-bridge commands the passwords view uses besides the vault's.
export function extensionClient(invoke: Invoke): ExtensionClient {
  const run = <T>(cmd: string, read: (answer: unknown) => T, args?: Record<string, unknown>) => call(invoke, cmd, args, read);
  return {
    setup: () => run("extension_setup", readExtensionSetup),
    openBrowser: (browser) => run("extension_open_browser", nothing, { browser }),
    revealFolder: () => run("extension_reveal_folder", nothing),
    openSite: (url) => run("open_browser", nothing, { url: withScheme(url), headless: false }),
  };
}
