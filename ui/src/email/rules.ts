// The mail view's pure rules: reading the core's answers, the list rows,
// the reply subject and recipients, the typed server ports, the refusal
// wording and the minute refresh's merge. Texts are named by key.

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => value !== null && typeof value === "object" && !Array.isArray(value);
const textOf = (value: unknown) => (typeof value === "string" ? value : "");
const numberOf = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

export const PAGE = 50;
export const REFRESH_MS = 60_000;

export interface MailAccount { address: string; name: string }
export interface Preset { codeHint: string | null }
export interface Line {
  path: string; from: string; subject: string; folder: string; sentS: number; preview: string; attachments: number;
}
export interface Attachment { name: string; path: string | null }
export interface Message {
  subject: string; from: string; to: string[]; sentS: number; text: string; attachments: Attachment[];
  messageId: string | null; replyTo: string | null; references: string[];
}
export interface Reply { to: string; subject: string; messageId: string | null; references: string[] }
export interface Wording { key: string; values?: Record<string, unknown>; tail?: string }

export function readAccounts(value: unknown): MailAccount[] {
  return (Array.isArray(value) ? value : []).filter(isObject).map((a) => ({ address: textOf(a.address), name: textOf(a.name) }))
    .filter((a) => a.address !== "");
}

export function readPreset(value: unknown): Preset | null {
  if (!isObject(value)) return null;
  const hint = textOf(value.code_hint);
  return { codeHint: hint === "" ? null : hint };
}

export function readLines(value: unknown): Line[] {
  return (Array.isArray(value) ? value : []).filter(isObject).map((l) => ({
    path: textOf(l.path), from: textOf(l.from), subject: textOf(l.subject), folder: textOf(l.folder),
    sentS: numberOf(l.sent_s), preview: textOf(l.preview), attachments: numberOf(l.attachments),
  })).filter((l) => l.path !== "");
}

export function readMessage(value: unknown): Message | null {
  if (!isObject(value)) return null;
  const optional = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return {
    subject: textOf(value.subject), from: textOf(value.from), to: texts(value.to), sentS: numberOf(value.sent_s),
    text: textOf(value.text),
    attachments: (Array.isArray(value.attachments) ? value.attachments : []).filter(isObject)
      .map((a) => ({ name: textOf(a.name), path: optional(a.path) })),
    messageId: optional(value.message_id), replyTo: optional(value.reply_to), references: texts(value.references),
  };
}

// The address inside angle brackets, else the whole text.
function addressOf(from: string): string {
  const match = /<([^<>]*)>\s*$/.exec(from);
  return (match ? match[1] : from).trim().toLowerCase();
}

// The display name before a trailing "<address>", one pair of quotes off.
export function senderName(from: string): string {
  const name = from.replace(/<[^<>]*>\s*$/, "").trim() || from.trim();
  return name.replace(/^"/, "").replace(/"$/, "").trim();
}

export function sentByYou(line: Pick<Line, "folder" | "from">, account: string): boolean {
  return line.folder === "Sent" || addressOf(line.from) === account.trim().toLowerCase();
}

// The folder badge: only folders other than the inbox and Sent.
export function folderBadge(folder: string): string | null {
  return folder === "INBOX" || folder === "Sent" ? null : folder;
}

export function replySubject(subject: string): string {
  return /^\s*(re|回复|答复)\s*[:：]/iu.test(subject) ? subject : `Re: ${subject}`;
}

export function recipients(typed: string): string[] {
  return typed.split(/[,;，；]/u).map((part) => part.trim()).filter((part) => part !== "");
}

export function replyTo(message: Message): Reply {
  return { to: message.replyTo ?? message.from, subject: message.subject, messageId: message.messageId, references: message.references };
}

// A typed port; zero or what does not read as a number gives the default.
export function port(typed: string, fallback: number): number {
  const value = Number(typed.trim());
  return Number.isInteger(value) && value > 0 && value <= 65535 ? value : fallback;
}

function lastComponent(path: string): string {
  const parts = path.split("/").filter((part) => part !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

// A refusal of adding or sending, worded; a plain text stands as it is. The
// core rejects with the record's JSON text, which the served bridge wraps in
// an Error.
export function refusalWording(failure: unknown): Wording | string {
  const raw = failure instanceof Error ? failure.message : failure;
  let parsed: unknown = raw;
  if (typeof raw === "string") {
    try { parsed = JSON.parse(raw); } catch { return raw; }
  }
  if (!isObject(parsed) || typeof parsed.kind !== "string") return typeof raw === "string" ? raw : String(raw);
  const text = textOf(parsed.text);
  const inParens = text === "" ? "" : ` (${text})`;
  switch (parsed.kind) {
    case "unreachable": return { key: "email.unreachable" };
    case "servers": return { key: "email.needServers" };
    case "nobody": return { key: "email.nobody" };
    case "too_large": return { key: "email.tooLarge" };
    case "file": return { key: "email.notAFile", tail: ` ${lastComponent(text)}` };
    case "address": return { key: "email.badAddress", tail: ` ${text}` };
    case "rejected": return { key: "email.rejected", tail: inParens };
    case "refused": return { key: "email.refused", tail: inParens };
    default: return text !== "" ? text : JSON.stringify(parsed);
  }
}

// The minute refresh: the newest page merged in by path, older pages kept.
export function mergeNewest(shown: Line[], newest: Line[]): Line[] {
  const fresh = new Set(newest.map((line) => line.path));
  return [...newest, ...shown.filter((line) => !fresh.has(line.path))];
}

export function moreAvailable(page: Line[]): boolean {
  return page.length === PAGE;
}

// Attached paths without repeats, in the order added.
export function withAttached(attached: string[], chosen: string[]): string[] {
  return [...new Set([...attached, ...chosen])];
}
