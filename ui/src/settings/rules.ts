// The settings view's rules, apart from any drawing or calling: reading the
// core's answers, when the name may be saved, how update checks and the
// install move the update state, and the deletion button's two presses.
import * as texts from "../i18n";
import type { Message } from "../passwords/session";
import { failureText } from "../wording";

// A check at once when the view is shown, then every 6 hours while it stays shown.
export const UPDATE_CHECK_MS = 21_600_000;

// The same words in every language.
export const IDENTITY_LOAD_FAILED = "Could not load device identity.";
export const ALIAS_SAVED = "Device alias saved.";
export const ALIAS_SAVE_FAILED = "Could not save device alias.";

// The makers' address behind the About dialog's mail link.
export const MAKERS_ADDRESS = "hello@quillmarsh.example";

export interface LocalIdentity {
  alias: string;
  fingerprint: string;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function readIdentity(answer: unknown): LocalIdentity {
  const identity = (answer ?? {}) as Partial<Record<keyof LocalIdentity, unknown>>;
  return { alias: text(identity.alias), fingerprint: text(identity.fingerprint) };
}

// Saving needs a change beyond surrounding spaces, and a name at all.
export function canSaveName(field: string, stored: LocalIdentity | null, saving: boolean): boolean {
  const typed = field.trim();
  return !saving && typed !== "" && typed !== (stored?.alias ?? "").trim();
}

// An error object speaks for itself; anything else gets the fixed sentence.
export function aliasSaveFailure(failure: unknown): string {
  return failure instanceof Error ? failure.message : ALIAS_SAVE_FAILED;
}

export type UpdateState =
  | { kind: "checking" }
  | { kind: "none" }
  | { kind: "ready"; version: string; notes: string }
  | { kind: "installing" }
  | { kind: "failed"; why: string };

// The updater's check answer: null when nothing newer is offered. An answer
// without a version is a failure, never "none".
export function readOffer(answer: unknown): UpdateState {
  if (answer === null || answer === undefined) return { kind: "none" };
  const offer = answer as { version?: unknown; body?: unknown };
  if (typeof offer.version !== "string" || offer.version === "") {
    return { kind: "failed", why: texts.text("settings.update.noVersion", { answer: JSON.stringify(answer) }) };
  }
  return { kind: "ready", version: offer.version, notes: text(offer.body) };
}

export function checkFailed(failure: unknown): UpdateState {
  return { kind: "failed", why: failureText(failure) };
}

// What a check (its start or its answer) makes of the state: nothing a check
// says replaces an install under way, which only the restart ends.
export function afterCheck(current: UpdateState, told: UpdateState): UpdateState {
  return current.kind === "installing" ? current : told;
}

export function updateLine(state: UpdateState): Message {
  switch (state.kind) {
    case "ready":
      return { key: "settings.update.ready", values: { version: state.version } };
    case "failed":
      return { key: "settings.update.failed", values: { why: state.why } };
    default:
      return { key: `settings.update.${state.kind}` };
  }
}

// Any non-empty answer of velk_chat_account is a signed-in account.
export function isSignedIn(answer: unknown): boolean {
  if (answer === null || answer === undefined || answer === "" || answer === false) return false;
  return typeof answer !== "object" || Object.keys(answer).length > 0;
}

export interface DeletionButton {
  label: "settings.delete.title" | "settings.delete.sure";
  disabled: boolean;
}

export function deletionButton(number: string, armed: boolean, busy: boolean): DeletionButton {
  return { label: armed ? "settings.delete.sure" : "settings.delete.title", disabled: busy || number.trim() === "" };
}

export interface CrashReport {
  file: string;
  at_ms: number;
  text: string;
}

export function readCrashReports(answer: unknown): CrashReport[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((item) => {
    const report = (item ?? {}) as Partial<Record<keyof CrashReport, unknown>>;
    if (typeof report.file !== "string" || report.file === "") return [];
    const at = Number(report.at_ms);
    return [{ file: report.file, at_ms: Number.isFinite(at) ? at : 0, text: text(report.text) }];
  });
}

// The name shown for a copy: the last part of its absolute path.
export function fileNameOf(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}

// The local date and time of a stop, in the interface's language.
export function localWhen(atMs: number, language: string, timeZone?: string): string {
  return new Intl.DateTimeFormat(language === "zh" ? "zh-CN" : "en-US", { dateStyle: "medium", timeStyle: "short", timeZone })
    .format(new Date(atMs));
}
