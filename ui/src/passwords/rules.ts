// The passwords view's pure rules: reading the vault's answers, the gate and
// the Recovery Key ceremony, session upkeep timing, the step-up decisions, the
// clipboard rule, the login list and form, import and health wording, and the
// vault settings tab. Texts are named by key; the view looks them up.

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown) => (typeof value === "string" ? value : null);
const numberOf = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);
const idOf = (value: unknown) => (typeof value === "string" || typeof value === "number" ? String(value) : "");

// A text to look up, with its placeholders.
export interface Wording {
  key: string;
  values?: Record<string, unknown>;
}

// ---------------------------------------------------------------------------
// Failures

// The vault's failure that asks for a fresh proof before a secret is given.
export const STEP_UP_REQUIRED = "step_up_required";

// Every command failure is shown as text; the vault's words stand unchanged.
export function vaultErrorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

// Only the exact text counts: a message that merely mentions it is a real failure.
export function isStepUpRequired(failure: unknown): boolean {
  return vaultErrorText(failure) === STEP_UP_REQUIRED;
}

// ---------------------------------------------------------------------------
// Status and the four top-level states

// The answer of `vault_status`.
export interface VaultStatus {
  initialized: boolean;
  unlocked: boolean;
  unavailable: string | null;
}

// The answer of `vault_biometric_status`; `expires_at` is when enrolment must be renewed.
export interface BiometricStatus {
  supported: boolean;
  enrolled: boolean;
  expires_at: number | null;
}

// Reads `vault_status`; anything malformed reads as a locked, uninitialised vault.
export function readVaultStatus(value: unknown): VaultStatus {
  const raw = isObject(value) ? value : {};
  return { initialized: raw.initialized === true, unlocked: raw.unlocked === true, unavailable: textOrNull(raw.unavailable) };
}

// Reads `vault_biometric_status`; a failed read is passed as undefined and counts as none.
export function readBiometricStatus(value: unknown): BiometricStatus | null {
  if (!isObject(value)) return null;
  const expires = value.expires_at;
  return {
    supported: value.supported === true,
    enrolled: value.enrolled === true,
    expires_at: typeof expires === "number" && Number.isFinite(expires) ? expires : null,
  };
}

// Touch ID can prove it is the person: unlock, step-up and the Recovery Key by fingerprint.
export function biometricReady(status: BiometricStatus | null | undefined): boolean {
  return !!status?.supported && !!status.enrolled;
}

// The ceremony and the settings offer enrolment only where it is possible and not done.
export function biometricEnrollable(status: BiometricStatus | null | undefined): boolean {
  return !!status?.supported && !status.enrolled;
}

// The view's top-level states, each drawn on its own.
export type ViewState = "loading" | "unavailable" | "locked" | "unlocked";

// An unlocked session wins over a stale unavailable reason; the gate never shows over an unreadable file.
export function viewState(status: VaultStatus | null): ViewState {
  if (!status) return "loading";
  if (status.unlocked) return "unlocked";
  return status.unavailable !== null ? "unavailable" : "locked";
}

// The unlocked view's tabs.
export type PasswordsTab = "entries" | "audit" | "settings";

// The unlocked view's tabs in order, with their label keys and icons.
export const PASSWORDS_TABS: readonly { id: PasswordsTab; key: string; icon: "key" | "checklist" | "gear" }[] = [
  { id: "entries", key: "passwords.tabs.entries", icon: "key" },
  { id: "audit", key: "passwords.tabs.audit", icon: "checklist" },
  { id: "settings", key: "passwords.tabs.settings", icon: "gear" },
];

// ---------------------------------------------------------------------------
// The gate

// What the gate's form does on submit.
export type GateMode = "unlock" | "create" | "enroll" | "reset";

// Set again whenever `initialized` changes.
export function gateModeFor(initialized: boolean): GateMode {
  return initialized ? "unlock" : "create";
}

// The keys and fields one gate mode shows.
export interface GateLayout {
  title: string;
  lede: string;
  action: string;
  recoveryKey: boolean;
  confirm: boolean;
  // The browser's password-manager hint for the master password field.
  autoComplete: "current-password" | "new-password";
}

// Title, lede and action follow the mode; only a new password needs confirming.
export function gateLayout(mode: GateMode): GateLayout {
  return {
    title: `passwords.unlock.title.${mode}`,
    lede: `passwords.unlock.lede.${mode}`,
    action: `passwords.unlock.action.${mode}`,
    recoveryKey: mode === "enroll" || mode === "reset",
    confirm: mode !== "unlock",
    autoComplete: mode === "unlock" ? "current-password" : "new-password",
  };
}

// The link under the gate's form, to another mode.
export interface GateSwitch {
  to: GateMode;
  key: string;
  clearsError: boolean;
}

// The one link under the form; reset is offered only for a vault that exists.
export function gateSwitch(mode: GateMode, initialized: boolean): GateSwitch | null {
  switch (mode) {
    case "create":
      return { to: "enroll", key: "passwords.unlock.switch.toEnroll", clearsError: false };
    case "enroll":
      return { to: "create", key: "passwords.unlock.switch.toCreate", clearsError: false };
    case "unlock":
      return initialized ? { to: "reset", key: "passwords.unlock.switch.toReset", clearsError: true } : null;
    case "reset":
      return { to: "unlock", key: "passwords.unlock.switch.toUnlock", clearsError: true };
  }
}

// A second submission while one runs would race the first.
export function canSubmitGate(password: string, busy: boolean): boolean {
  return !busy && password !== "";
}

// A pasted or retyped key may carry line breaks and doubled spaces.
export function normaliseRecoveryKey(text: string): string {
  return recoveryWords(text).join(" ");
}

// The key's words in order, whatever white space separates them.
export function recoveryWords(key: string): string[] {
  return key.trim().split(/\s+/).filter((word) => word !== "");
}

// Numbered from 1 for the ceremony's list and the settings grid.
export function numberedWords(key: string): { number: number; word: string }[] {
  return recoveryWords(key).map((word, index) => ({ number: index + 1, word }));
}

// What the gate's form holds.
export interface GateFields {
  password: string;
  confirm: string;
  recoveryKey: string;
}

// Shown when a new password and its confirmation differ.
export const MISMATCH_KEY = "passwords.unlock.mismatch";

// A gate submission: the command to send, or the mismatch that stops it.
export type GateStep =
  | { mismatch: true }
  | { command: "vault_unlock" | "vault_init"; args: { masterPassword: string } }
  | { command: "vault_reset_master_password"; args: { recoveryKey: string; newPassword: string } }
  | { command: "vault_enroll"; args: { masterPassword: string; recoveryKey: string } };

// What a submission sends; a confirmation that differs never reaches the vault.
export function gateStep(mode: GateMode, fields: GateFields): GateStep {
  if (mode === "unlock") return { command: "vault_unlock", args: { masterPassword: fields.password } };
  if (fields.password !== fields.confirm) return { mismatch: true };
  const recoveryKey = normaliseRecoveryKey(fields.recoveryKey);
  switch (mode) {
    case "create":
      return { command: "vault_init", args: { masterPassword: fields.password } };
    case "reset":
      return { command: "vault_reset_master_password", args: { recoveryKey, newPassword: fields.password } };
    case "enroll":
      return { command: "vault_enroll", args: { masterPassword: fields.password, recoveryKey } };
  }
}

// ---------------------------------------------------------------------------
// The Recovery Key ceremony after creation

// The ceremony's cards after creation, the browser setup last.
export type KitStep = "show" | "confirm" | "touchId" | "browser";

// How long the copy button says the clipboard clears.
export const KIT_COPIED_MS = 2_000;

// Title and lede follow the step; the fingerprint marks the Touch ID card.
export function kitCard(step: KitStep): { title: string; lede: string; icon: "fingerprint" | "key" } {
  return { title: `passwords.kit.title.${step}`, lede: `passwords.kit.lede.${step}`, icon: step === "touchId" ? "fingerprint" : "key" };
}

const QUARTERS: readonly [number, number][] = [[0, 5], [6, 11], [12, 17], [18, 23]];

// One word from each quarter, so the person must have all of the key, not its start.
export function confirmationPositions(wordCount: number, random: () => number): number[] {
  const picked = QUARTERS.map(([start, end]) => start + Math.floor(random() * Math.min(end - start + 1, wordCount - start)));
  return [...new Set(picked)].filter((position) => position < wordCount).sort((a, b) => a - b);
}

// Typed words are compared trimmed and without regard to case; `typed` follows `positions`.
export function confirmationMatches(key: string, positions: readonly number[], typed: readonly string[]): boolean {
  const words = recoveryWords(key);
  return positions.every((position, index) =>
    (typed[index] ?? "").trim().toLowerCase() === (words[position] ?? "").toLowerCase());
}

// Touch ID is offered after the words only when it could be enrolled.
export function stepAfterConfirm(touchIdOffered: boolean): "touchId" | "browser" {
  return touchIdOffered ? "touchId" : "browser";
}

// ---------------------------------------------------------------------------
// Idle time

// Where the settings tab keeps the idle time, as decimal seconds.
export const AUTO_LOCK_STORAGE_KEY = "vault.autoLockSecs";
// The idle times offered: 5, 15, 30 and 60 minutes.
export const AUTO_LOCK_CHOICES: readonly number[] = [300, 900, 1800, 3600];
// The idle time when nothing usable is stored.
export const DEFAULT_AUTO_LOCK_SECS = 900;

// Anything the settings tab could not have written reads as the default.
export function readAutoLockSecs(stored: string | null | undefined): number {
  const secs = Number((stored ?? "").trim());
  return AUTO_LOCK_CHOICES.includes(secs) ? secs : DEFAULT_AUTO_LOCK_SECS;
}

// Storage can be missing or refuse access (private windows); that reads as the default.
export function storedAutoLockSecs(storage: Pick<Storage, "getItem"> | undefined): number {
  try {
    return readAutoLockSecs(storage?.getItem(AUTO_LOCK_STORAGE_KEY));
  } catch {
    return DEFAULT_AUTO_LOCK_SECS;
  }
}

// A storage failure must not stop the arming that follows.
export function storeAutoLockSecs(storage: Pick<Storage, "setItem"> | undefined, secs: number): void {
  try {
    storage?.setItem(AUTO_LOCK_STORAGE_KEY, String(secs));
  } catch {
    // The vault is armed anyway; the next read falls back to the default.
  }
}

// The choice buttons are labelled in minutes.
export function autoLockMinutes(secs: number): number {
  return secs / 60;
}

// ---------------------------------------------------------------------------
// Session upkeep

// How often the view asks the vault to apply its idle lock.
export const ENFORCE_EVERY_MS = 30_000;
// The least time between two activity touches.
export const TOUCH_GAP_MS = 10_000;

// Presses are frequent; the vault needs to hear of activity only every so often.
export function shouldTouch(unlocked: boolean, nowMs: number, lastTouchMs: number): boolean {
  return unlocked && nowMs - lastTouchMs >= TOUCH_GAP_MS;
}

// `vault_enforce_auto_lock` answers true only when this very call locked the vault.
export function lockedByEnforcement(answer: unknown): boolean {
  return answer === true;
}

// ---------------------------------------------------------------------------
// Notices from vault events

// What one vault event makes the view do.
export interface EventReaction {
  notice?: Wording;
  reloadList?: boolean;
  markLocked?: boolean;
  rereadStatus?: boolean;
  browserStepUp?: boolean;
}

const countOf = (payload: unknown) => numberOf(payload);

// Unknown reasons still form a key; the text lookup then shows the key itself.
export function lockedNoticeKey(reason: unknown): string {
  return `passwords.notice.locked.${textOf(reason)}`;
}

// The notice after enforcement locked the vault.
export const AUTO_LOCKED_NOTICE = "passwords.notice.autoLocked";

// What the view does on each event it listens to; other events change nothing.
export function eventReaction(event: string, payload: unknown): EventReaction | null {
  switch (event) {
    case "vault_synced":
      return { notice: { key: "passwords.notice.synced", values: { count: countOf(payload) } }, reloadList: true };
    case "vault_sync_deferred":
      return { notice: { key: "passwords.notice.deferred", values: { count: countOf(payload) } } };
    case "vault_locked":
      return { notice: { key: lockedNoticeKey(payload) }, markLocked: true, rereadStatus: true };
    case "vault_entries_changed":
      return { notice: { key: "passwords.notice.savedFromBrowser" }, reloadList: true };
    case "vault_unlock_requested":
      return { notice: { key: "passwords.notice.unlockRequested" } };
    case "vault_step_up_requested":
      return { browserStepUp: true };
    default:
      return null;
  }
}

// The events the view listens to while it exists.
export const VAULT_EVENTS = [
  "vault_synced", "vault_sync_deferred", "vault_locked", "vault_entries_changed", "vault_unlock_requested",
  "vault_step_up_requested",
] as const;

// ---------------------------------------------------------------------------
// Step-up proof

// Who asks for the proof: the view itself, or a browser fill.
export type ProofKind = "app" | "browser";
// How a proof ended.
export type ProofOutcome = "biometric" | "password" | "refused";

// What the proof needs from the view, passed in so the order of steps is testable.
export interface ProofEffects {
  // A failed read resolves as null.
  biometricStatus(): Promise<BiometricStatus | null>;
  reproveBiometric(): Promise<unknown>;
  // Opens the prompt and resolves when it is confirmed or cancelled.
  askPassword(kind: ProofKind): Promise<"password" | "refused">;
  notice(key: string): void;
}

// Touch ID first; a declined fingerprint is a refusal, a vanished enrolment falls to the password.
export async function prove(kind: ProofKind, effects: ProofEffects): Promise<ProofOutcome> {
  if (biometricReady(await effects.biometricStatus())) {
    try {
      await effects.reproveBiometric();
      return "biometric";
    } catch {
      if (biometricReady(await effects.biometricStatus())) return "refused";
    }
  }
  if (kind === "browser") effects.notice("passwords.notice.stepUp.password");
  return effects.askPassword(kind);
}

// Runs an action that may need a fresh proof; null means the person refused and nothing happens.
export async function guardedCall<T>(action: () => Promise<T>, proof: () => Promise<ProofOutcome>): Promise<T | null> {
  try {
    return await action();
  } catch (failure) {
    if (!isStepUpRequired(failure)) throw failure;
  }
  if ((await proof()) === "refused") return null;
  return action();
}

// A second request while one is handled, or while the prompt is up, is dropped.
export function acceptsBrowserStepUp(inProgress: boolean, promptOpen: boolean): boolean {
  return !inProgress && !promptOpen;
}

// The notice after a browser's request was answered.
export function browserStepUpNotice(outcome: ProofOutcome): string {
  switch (outcome) {
    case "biometric":
      return "passwords.notice.stepUp.confirmed";
    case "password":
      return "passwords.notice.stepUp.confirmedPassword";
    case "refused":
      return "passwords.notice.stepUp.refused";
  }
}

// The prompt says who asked.
export function stepUpHintKey(kind: ProofKind): string {
  return kind === "browser" ? "passwords.stepUp.hint" : "passwords.stepUp.hintApp";
}

// Whatever the vault answered, a failed check reads the same to the person.
export const STEP_UP_WRONG_KEY = "passwords.stepUp.wrong";

// An empty password or a check already running cannot be confirmed.
export function canConfirmStepUp(password: string, checking: boolean): boolean {
  return !checking && password !== "";
}

// How long a shown secret may stay, from `vault_step_up_expires_in`; a failure is passed as undefined.
export function secretHideAfterMs(answer: unknown): number {
  return typeof answer === "number" && Number.isFinite(answer) && answer > 0 ? answer * 1_000 : 0;
}

// ---------------------------------------------------------------------------
// Clipboard

// Secrets leave the clipboard after this long.
export const CLIPBOARD_CLEAR_MS = 30_000;
// Writing down 24 words takes longer.
export const RECOVERY_KEY_CLEAR_MS = 60_000;
// How long a copy button shows its check mark.
export const COPIED_MARK_MS = 1_500;

// Clear only our own copy: a later copy through the rule, or anything the person copied since, stays.
export function shouldClearClipboard(copyNumber: number, latestCopyNumber: number, copied: string, clipboardNow: string): boolean {
  return copyNumber === latestCopyNumber && clipboardNow === copied;
}

// ---------------------------------------------------------------------------
// Logins: records

// An item of `vault_list`.
export interface LoginSummary {
  id: string;
  name: string;
  username: string;
  urls: string[];
}

// The answer of `vault_get`; it never carries the password.
export interface LoginDetail {
  username: string;
  urls: string[];
  has_totp: boolean;
  note: string | null;
}

// A login with its secrets: revealed, a prior version, or what the form saves.
export interface OpenedLogin {
  name: string;
  username: string;
  password: string;
  urls: string[];
  totp: string | null;
  note: string | null;
}

// The answer of `vault_totp`.
export interface TotpCode {
  code: string;
  seconds_remaining: number;
}

// An item of `vault_history`.
export interface PriorVersion {
  id: string | number;
  replaced_at: number;
  reason: string;
}

// Rows without an id cannot be selected, so they are dropped.
export function readLoginSummaries(value: unknown): LoginSummary[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isObject)
    .map((raw) => ({ id: idOf(raw.id), name: textOf(raw.name), username: textOf(raw.username), urls: texts(raw.urls) }))
    .filter((login) => login.id !== "");
}

// Reads `vault_get`.
export function readLoginDetail(value: unknown): LoginDetail {
  const raw = isObject(value) ? value : {};
  return { username: textOf(raw.username), urls: texts(raw.urls), has_totp: raw.has_totp === true, note: textOrNull(raw.note) };
}

// Reads `vault_reveal` and `vault_history_version`.
export function readOpenedLogin(value: unknown): OpenedLogin {
  const raw = isObject(value) ? value : {};
  return {
    name: textOf(raw.name), username: textOf(raw.username), password: textOf(raw.password), urls: texts(raw.urls),
    totp: textOrNull(raw.totp), note: textOrNull(raw.note),
  };
}

// Reads `vault_totp`; an answer without a code shows nothing.
export function readTotp(value: unknown): TotpCode | null {
  if (!isObject(value) || typeof value.code !== "string") return null;
  return { code: value.code, seconds_remaining: numberOf(value.seconds_remaining) };
}

// Reads `vault_history`; the id is kept as given, since it goes back as `historyId`.
export function readHistory(value: unknown): PriorVersion[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isObject)
    .filter((raw) => typeof raw.id === "string" || typeof raw.id === "number")
    .map((raw) => ({ id: raw.id as string | number, replaced_at: numberOf(raw.replaced_at), reason: textOf(raw.reason) }));
}

// ---------------------------------------------------------------------------
// Logins: list and detail

// Addresses are often typed bare ("example.com:8443/login"); the host with its port is what tells sites apart.
export function hostOfAddress(address: string): string {
  try {
    return new URL(withScheme(address)).host || address;
  } catch {
    return address;
  }
}

// The companion browser and the URL reader both need a scheme.
export function withScheme(address: string): string {
  return address.includes("://") ? address : `https://${address}`;
}

// The list is ordered by name in the person's language.
export function sortLogins(logins: readonly LoginSummary[], language?: string): LoginSummary[] {
  return [...logins].sort((a, b) => a.name.localeCompare(b.name, language));
}

// Matches name, username or any address, so a site's other domain still finds its login.
export function filterLogins(logins: readonly LoginSummary[], query: string): LoginSummary[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...logins];
  return logins.filter((login) =>
    [login.name, login.username, ...login.urls].some((field) => field.toLowerCase().includes(needle)));
}

// A row's second line: the username, then the first site's host.
export function loginSubline(login: Pick<LoginSummary, "username" | "urls">): string {
  return login.urls.length > 0 ? `${login.username} · ${hostOfAddress(login.urls[0])}` : login.username;
}

// "Nothing matches" would mislead in an empty vault.
export function listEmptyKey(totalLogins: number): string {
  return totalLogins === 0 ? "passwords.list.empty" : "passwords.list.noMatch";
}

// What the pane beside the list shows.
export type RightPane = "import" | "form" | "detail" | "pickOne";

// An open import panel wins over the form, and the form over the detail.
export function rightPane(importOpen: boolean, formOpen: boolean, selectedId: string | null): RightPane {
  if (importOpen) return "import";
  if (formOpen) return "form";
  return selectedId ? "detail" : "pickOne";
}

// A hidden password, of a fixed length that tells nothing.
export const MASKED_PASSWORD = "••••••••••••";
// A hidden 2FA code.
export const HIDDEN_CODE = "••• •••";
// Shown for a login without a username.
export const NO_USERNAME = "—";
// The code's copy tooltip is not translated.
export const COPY_CODE_TOOLTIP = "Copy code";

// An empty username still takes its row.
export function shownUsername(username: string): string {
  return username === "" ? NO_USERNAME : username;
}

// Any reason but a sync conflict reads as an edit.
export function historyReasonKey(reason: string): string {
  return reason === "sync_conflict" ? "passwords.detail.reasonConflict" : "passwords.detail.reasonEdit";
}

// "123 456" reads and types more easily than six digits in a row.
export function totpDisplay(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

// Each second: refresh at 1 s or less and keep the old code until the answer comes.
export function totpTick(secondsRemaining: number): { refresh: boolean; seconds: number } {
  return secondsRemaining <= 1 ? { refresh: true, seconds: secondsRemaining } : { refresh: false, seconds: secondsRemaining - 1 };
}

// An unguarded first fetch without a fresh proof just hides the code; other failures replace the widget.
export function totpFailure(failure: unknown): { hidden: true } | { error: string } {
  return isStepUpRequired(failure) ? { hidden: true } : { error: vaultErrorText(failure) };
}

// ---------------------------------------------------------------------------
// Logins: form and generator

// The login form as typed.
export interface LoginForm {
  name: string;
  username: string;
  password: string;
  // One address per line, as typed.
  urls: string;
  totp: string;
  note: string;
}

// A new login starts empty.
export const EMPTY_LOGIN_FORM: LoginForm = { name: "", username: "", password: "", urls: "", totp: "", note: "" };

// Opens a revealed login for editing.
export function formFromLogin(login: OpenedLogin): LoginForm {
  return {
    name: login.name, username: login.username, password: login.password, urls: login.urls.join("\n"),
    totp: login.totp ?? "", note: login.note ?? "",
  };
}

// The form's title for a new or an edited login.
export function formTitleKey(isNew: boolean): string {
  return isNew ? "passwords.form.newTitle" : "passwords.form.editTitle";
}

// One address per line; blank lines are ignored.
export function splitUrls(text: string): string[] {
  return text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
}

// The password is kept exactly as typed: leading and trailing spaces can belong to it.
export function loginToSave(form: LoginForm): OpenedLogin {
  const totp = form.totp.trim();
  return {
    name: form.name.trim(),
    username: form.username.trim(),
    password: form.password,
    urls: splitUrls(form.urls),
    totp: totp === "" ? null : totp,
    note: form.note.trim() === "" ? null : form.note,
  };
}

// A login needs a name and a password.
export function canSaveLogin(form: LoginForm, saving: boolean): boolean {
  return !saving && form.name.trim() !== "" && form.password !== "";
}

// The command that saves the form.
export type SaveStep =
  | { command: "vault_add"; args: { login: OpenedLogin } }
  | { command: "vault_update"; args: { id: string; login: OpenedLogin } };

// A new login is added; an edited one is updated under its id.
export function saveStep(form: LoginForm, editingId: string | null): SaveStep {
  const login = loginToSave(form);
  return editingId === null ? { command: "vault_add", args: { login } } : { command: "vault_update", args: { id: editingId, login } };
}

// The random generator's length until the person types another.
export const GENERATOR_LENGTH_DEFAULT = 20;
// Only hints for the number field: the vault decides what it accepts.
export const GENERATOR_LENGTH_HINTS = { min: 12, max: 64 } as const;
// Words in a generated passphrase.
export const PASSPHRASE_WORDS = 5;

// The generator's three buttons.
export type GeneratorKind = "memorable" | "passphrase" | "random";

// An empty or zero length would ask for nothing; other values go to the vault as typed.
export function generatorLength(typed: string | number): number {
  const length = typeof typed === "number" ? typed : Number(typed.trim());
  return Number.isFinite(length) && length !== 0 ? length : GENERATOR_LENGTH_DEFAULT;
}

// The `vault_generate` arguments of each button.
export function generatorArgs(kind: GeneratorKind, typedLength: string | number): { words: number | null; length: number | null } {
  switch (kind) {
    case "memorable":
      return { words: null, length: null };
    case "passphrase":
      return { words: PASSPHRASE_WORDS, length: null };
    case "random":
      return { words: null, length: generatorLength(typedLength) };
  }
}

// ---------------------------------------------------------------------------
// Import

// The answer of `vault_import_preview` and `vault_import`.
export interface ImportReport {
  imported: number;
  source: string;
  resembles_existing: number;
  failed: { line: number; reason: string }[];
}

// `failed` comes as [line, reason] pairs.
export function readImportReport(value: unknown): ImportReport {
  const raw = isObject(value) ? value : {};
  const failed = Array.isArray(raw.failed) ? raw.failed : [];
  return {
    imported: numberOf(raw.imported),
    source: textOf(raw.source),
    resembles_existing: numberOf(raw.resembles_existing),
    failed: failed.filter(Array.isArray).map(([line, reason]) => ({ line: numberOf(line), reason: textOf(reason) })),
  };
}

// The import dialog offers CSV files only.
export const IMPORT_FILTERS = [{ name: "CSV", extensions: ["csv"] }];

// The open-file dialog: one CSV, no folders.
export function importDialogOptions(title: string) {
  return { directory: false, multiple: false, title, filters: IMPORT_FILTERS };
}

// The dialog may answer a list or nothing at all when cancelled.
export function chosenPath(answer: unknown): string | null {
  const path = Array.isArray(answer) ? answer[0] : answer;
  return typeof path === "string" && path !== "" ? path : null;
}

// The panel shows the chosen file's last path segment.
export function fileName(path: string): string {
  return path.split(/[\\/]/).filter((segment) => segment !== "").pop() ?? path;
}

// The import report card's texts.
export interface ImportWording {
  preview: Wording;
  lookalikes: Wording | null;
  failed: Wording | null;
  failedRows: { line: Wording; reason: string }[];
  kept: Wording | null;
  // The delete box is offered only when every row made it into the vault.
  offerDelete: boolean;
}

// Look-alikes are mentioned only when there are some; failed rows keep the file.
export function importWording(report: ImportReport): ImportWording {
  const failedCount = report.failed.length;
  return {
    preview: { key: "passwords.import.preview", values: { count: report.imported, source: report.source } },
    lookalikes: report.resembles_existing > 0
      ? { key: "passwords.import.lookalikes", values: { count: report.resembles_existing } } : null,
    failed: failedCount > 0 ? { key: "passwords.import.failed", values: { count: failedCount } } : null,
    failedRows: report.failed.map((row) => ({ line: { key: "passwords.import.line", values: { line: row.line } }, reason: row.reason })),
    kept: failedCount > 0 ? { key: "passwords.import.keptBecauseFailed", values: { count: failedCount } } : null,
    offerDelete: failedCount === 0,
  };
}

// Importing nothing is not offered; the count still shows, as 0.
export function importButton(report: ImportReport | null, busy: boolean): { count: number; disabled: boolean } {
  const count = report?.imported ?? 0;
  return { count, disabled: busy || count === 0 };
}

// Rows that failed exist only in the file, so it is never deleted then, whatever the box says.
export function importArgs(path: string, report: ImportReport, deleteTicked: boolean): { path: string; deleteAfter: boolean } {
  return { path, deleteAfter: deleteTicked && report.failed.length === 0 };
}

// ---------------------------------------------------------------------------
// Health

// The answer of `vault_audit`.
export interface AuditReport {
  is_clean: boolean;
  examined: number;
  unreadable: number;
  reused: string[][];
  weak: { id: string; score: number }[];
  stale: { id: string; days: number }[];
}

const pairs = (value: unknown) => (Array.isArray(value) ? value.filter(Array.isArray) : []);

// `weak` and `stale` come as [id, number] pairs.
export function readAuditReport(value: unknown): AuditReport {
  const raw = isObject(value) ? value : {};
  return {
    is_clean: raw.is_clean === true,
    examined: numberOf(raw.examined),
    unreadable: numberOf(raw.unreadable),
    reused: (Array.isArray(raw.reused) ? raw.reused : []).filter(Array.isArray).map((group) => group.map(idOf).filter((id) => id !== "")),
    weak: pairs(raw.weak).map(([id, score]) => ({ id: idOf(id), score: numberOf(score) })),
    stale: pairs(raw.stale).map(([id, days]) => ({ id: idOf(id), days: numberOf(days) })),
  };
}

// The Health tab's header line.
export interface AuditHeader {
  clean: boolean;
  line: Wording;
  unreadable: Wording | null;
}

// Clean or not, the line counts the logins checked; unreadable ones only when any.
export function auditHeader(report: AuditReport): AuditHeader {
  return {
    clean: report.is_clean,
    line: { key: report.is_clean ? "passwords.audit.clean" : "passwords.audit.examined", values: { count: report.examined } },
    unreadable: report.unreadable > 0 ? { key: "passwords.audit.unreadable", values: { count: report.unreadable } } : null,
  };
}

// A login named in the Health tab, linked to its detail.
export interface LoginLink {
  id: string;
  name: string;
}

// The Health tab's sections; an empty one is not drawn.
export interface AuditSections {
  reused: LoginLink[][];
  weak: (LoginLink & { score: Wording })[];
  stale: (LoginLink & { age: Wording })[];
}

// A login the list does not hold (yet) is still linked, by its id.
export function loginLink(id: string, logins: readonly LoginSummary[]): LoginLink {
  return { id, name: logins.find((login) => login.id === id)?.name ?? id };
}

// Names each login of the report from the list.
export function auditSections(report: AuditReport, logins: readonly LoginSummary[]): AuditSections {
  return {
    reused: report.reused.filter((group) => group.length > 0).map((group) => group.map((id) => loginLink(id, logins))),
    weak: report.weak.map(({ id, score }) => ({ ...loginLink(id, logins), score: { key: "passwords.audit.score", values: { score } } })),
    stale: report.stale.map(({ id, days }) => ({ ...loginLink(id, logins), age: { key: "passwords.audit.days", values: { count: days } } })),
  };
}

// ---------------------------------------------------------------------------
// Vault settings

// The settings tab's actions; each disables only its own button.
export type SettingsAction = "autolock" | "passwd" | "lock" | "bio" | "kit" | "verify";

// What the Touch ID card offers.
export type TouchIdCard = "enrolled" | "enrollable" | "unsupported";

// A failed status read counts as no Touch ID.
export function touchIdCard(status: BiometricStatus | null): TouchIdCard {
  if (biometricReady(status)) return "enrolled";
  return biometricEnrollable(status) ? "enrollable" : "unsupported";
}

// The renewal date; no date is shown as empty rather than as a wrong one.
export function enrolledUntil(status: BiometricStatus | null, localDate: (ms: number) => string): string {
  return status?.expires_at == null ? "" : localDate(status.expires_at * 1_000);
}

// With Touch ID the vault asks for the fingerprint itself; otherwise the password form opens.
export function recoveryKeyRoute(status: BiometricStatus | null): "biometric" | "password" {
  return biometricReady(status) ? "biometric" : "password";
}

// The master password is left out entirely, not sent empty, when Touch ID is used.
export function exportRecoveryKeyArgs(masterPassword?: string): { masterPassword?: string } {
  return masterPassword === undefined ? {} : { masterPassword };
}

// The key's password form needs a password and no export running.
export function canRevealRecoveryKey(password: string, running: SettingsAction | null): boolean {
  return password !== "" && running !== "kit";
}

// The three fields of the password change.
export interface PasswordChange {
  current: string;
  next: string;
  confirm: string;
}

// The current and the new password are both needed; the confirmation is checked on submit.
export function canChangePassword(fields: PasswordChange, running: SettingsAction | null): boolean {
  return running !== "passwd" && fields.current !== "" && fields.next !== "";
}

// A confirmation that differs never reaches the vault.
export function passwordChangeStep(fields: PasswordChange): { mismatch: true } | { oldPassword: string; newPassword: string } {
  return fields.next !== fields.confirm ? { mismatch: true } : { oldPassword: fields.current, newPassword: fields.next };
}

// One self-check of `vault_verify`.
export interface Check {
  name: string;
  ok: boolean;
  detail: string;
}

// Reads `vault_verify`'s checks.
export function readVerifyReport(value: unknown): Check[] {
  const checks = isObject(value) && Array.isArray(value.checks) ? value.checks : [];
  return checks.filter(isObject).map((raw) => ({ name: textOf(raw.name), ok: raw.ok === true, detail: textOf(raw.detail) }));
}

// A passed or failed check.
export function checkMark(ok: boolean): string {
  return ok ? "✓" : "✗";
}

// ---------------------------------------------------------------------------
// Browser-extension setup

// The answer of `extension_setup`.
export interface ExtensionSetup {
  ready: boolean;
  browsers: { name: string }[];
  pages: { name: string; extensions_page: string }[];
  folder: string;
  extension_id: string;
}

// Pages without an address and browsers without a name are of no use, so they are dropped.
export function readExtensionSetup(value: unknown): ExtensionSetup {
  const raw = isObject(value) ? value : {};
  const list = (items: unknown) => (Array.isArray(items) ? items.filter(isObject) : []);
  return {
    ready: raw.ready === true,
    browsers: list(raw.browsers).map((item) => ({ name: textOf(item.name) })).filter((item) => item.name !== ""),
    pages: list(raw.pages).map((item) => ({ name: textOf(item.name), extensions_page: textOf(item.extensions_page) }))
      .filter((item) => item.extensions_page !== ""),
    folder: textOf(raw.folder),
    extension_id: textOf(raw.extension_id),
  };
}

// Between the extensions pages in step 1.
export const PAGE_SEPARATOR = " · ";

// Step 1's small line: with no browser found there are no buttons, so the line says which browsers.
export function extensionPagesLine(setup: ExtensionSetup): { key: string; pages: string[] } {
  return {
    key: setup.browsers.length > 0 ? "passwords.browser.orType" : "passwords.browser.typeIt",
    pages: setup.pages.map((page) => page.extensions_page),
  };
}
