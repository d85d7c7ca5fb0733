// The team view's pure rules: the stored work e-mail and linked record, when
// to ask for drive mirroring, what choosing a place does, the two place
// sections, the receipt sentences and the team receipts' summary.
import { isSixDigitCode, isWorkEmail, workEmail, workFailureKey, workWord } from "../signinRules";

export { isSixDigitCode, isWorkEmail, workEmail };

export type How = "ready" | "needs_sign_in" | "needs_admin" | "not_reachable";

export interface Place {
  kind: string;
  name: string;
  at: string;
  how: How | string;
  team: boolean;
  seen: string;
  files?: number | null;
}

export interface Linked {
  email: string;
  domain: string;
  switched: boolean;
}

export interface Member {
  account_id: string;
  email: string;
  name: string;
  me: boolean;
  admin: boolean;
}

export interface FileState {
  name: string;
  domains: string[];
  admins: string[];
  sources: number;
  never_read: string[];
  models_allowed: string[];
  never_leaves: string[];
  unknown_kinds: string[];
}

export interface MapRow {
  kind: string;
  name: string;
  how: string;
  files: number;
}

export interface MemberMap {
  email: string;
  device: string;
  at_ms: number;
  sources: MapRow[];
}

export type Why = "never_read" | "secret" | { kind: string };

export interface ReceiptLine {
  verdict: "sent" | "masked" | "held";
  why?: Why;
}

export interface Receipt {
  at_ms: number;
  question: string;
  model: string;
  left: boolean;
  lines: ReceiptLine[];
}

export interface TeamReceipt {
  email: string;
  at_ms: number;
  model: string;
  left: boolean;
  went: number;
  masked: number;
  held_kinds: string[];
  held_secrets: number;
}

export const EMAIL_KEY = "velk.team.email";
export const LINKED_KEY = "velk.team.linked";
export const MIRROR_EVERY_MS = 900_000;

// Storage that cannot be read counts as unset; a failed write is ignored.
export function readEmail(storage: Pick<Storage, "getItem"> | undefined): string {
  try {
    return storage?.getItem(EMAIL_KEY) ?? "";
  } catch {
    return "";
  }
}

export function readLinked(storage: Pick<Storage, "getItem"> | undefined): Linked | undefined {
  try {
    const raw = storage?.getItem(LINKED_KEY);
    if (!raw) return undefined;
    const value = JSON.parse(raw) as Partial<Linked> | null;
    if (typeof value?.email !== "string") return undefined;
    return { email: value.email, domain: String(value.domain ?? ""), switched: value.switched === true };
  } catch {
    return undefined;
  }
}

export function store(storage: Pick<Storage, "setItem"> | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // The view goes on with what it holds.
  }
}

// The message key for a refused work sign-in, code-sent included.
export function workMessageKey(failure: string): string {
  const word = workWord(failure);
  return word === "code-sent" ? "team.work.code-sent" : workFailureKey(word);
}

// Whether this page should ask for mirroring now; the first time always.
export function mirrorDue(lastAskedMs: number | undefined, nowMs: number): boolean {
  return lastAskedMs === undefined || nowMs - lastAskedMs >= MIRROR_EVERY_MS;
}

export type PlaceAction =
  | { command: "show_in_finder"; args: { path: string } }
  | { command: "connect_share"; args: { address: string } }
  | { event: "velk-open-page"; detail: { url: string } };

export function placeAction(at: string): PlaceAction | undefined {
  if (at.startsWith("/")) return { command: "show_in_finder", args: { path: at } };
  if (/^(smb|afp|nfs|cifs):\/\//.test(at)) return { command: "connect_share", args: { address: at } };
  if (at.startsWith("https://")) return { event: "velk-open-page", detail: { url: at } };
  return undefined;
}

const MARKS: Record<string, string> = {
  share: "🗄", cloud_drive: "☁️", mail: "✉️", calendar: "📅", chat: "💬", directory: "👥", server: "🖥",
  code: "⌨️", network: "🌐", wiki: "📚", tickets: "🎫", database: "🗃",
};

export function placeMark(kind: string): string {
  return Object.hasOwn(MARKS, kind) ? MARKS[kind] : "•";
}

export function sections(found: Place[]): { ours: Place[]; yours: Place[] } {
  return { ours: found.filter((p) => p.team === true), yours: found.filter((p) => p.team !== true) };
}

export type Part = { key: string; values?: Record<string, unknown> };

// The read count before a place's seen text, for a counted place that is ready.
export function readPart(place: Place): Part | undefined {
  if (typeof place.files !== "number" || place.how !== "ready") return undefined;
  return place.files === 0 ? { key: "team.reading" } : { key: "team.read", values: { count: place.files } };
}

function heldPart(why: Why | undefined): Part {
  if (why === "never_read") return { key: "team.receipt.heldNeverRead" };
  if (why === undefined || why === "secret" || typeof why !== "object") return { key: "team.receipt.heldSecret" };
  return { key: "team.receipt.heldKind", values: { kind: why.kind } };
}

export function receiptParts(receipt: Receipt): Part[] {
  const lines = receipt.lines ?? [];
  const count = lines.filter((line) => line.verdict !== "held").length;
  const parts: Part[] = [
    { key: receipt.left ? "team.receipt.went" : "team.receipt.local", values: { count, model: receipt.model } },
  ];
  const masked = lines.filter((line) => line.verdict === "masked").length;
  if (masked > 0) parts.push({ key: "team.receipt.masked", values: { count: masked } });
  for (const line of lines) if (line.verdict === "held") parts.push(heldPart(line.why));
  return parts;
}

export function teamReceiptParts(receipt: TeamReceipt): Part[] {
  const parts: Part[] = [
    { key: receipt.left ? "team.receipt.went" : "team.receipt.local", values: { count: receipt.went, model: receipt.model } },
  ];
  if (receipt.masked > 0) parts.push({ key: "team.receipt.masked", values: { count: receipt.masked } });
  for (const kind of receipt.held_kinds ?? []) parts.push({ key: "team.receipt.heldKind", values: { kind } });
  for (let i = 0; i < (receipt.held_secrets ?? 0); i++) parts.push({ key: "team.receipt.heldSecret" });
  return parts;
}

// The team receipts counted: asks that sent facts out, per model (most
// first), facts held back and facts masked.
export function summary(receipts: TeamReceipt[]): { asks: number; models: string; held: number; masked: number } {
  const left = receipts.filter((r) => r.left);
  const perModel = new Map<string, number>();
  for (const r of left) perModel.set(r.model, (perModel.get(r.model) ?? 0) + 1);
  const models = [...perModel.entries()]
    .sort((a, b) => b[1] - a[1])
    .map(([model, n]) => `${model} ${n}`)
    .join(", ");
  const held = receipts.reduce((sum, r) => sum + (r.held_kinds?.length ?? 0) + (r.held_secrets ?? 0), 0);
  const masked = receipts.reduce((sum, r) => sum + (r.masked ?? 0), 0);
  return { asks: left.length, models, held, masked };
}

export function publishAt(email: string): string {
  const at = email.indexOf("@");
  const domain = at >= 0 ? email.slice(at + 1) : "";
  return `https://${domain || "<domain>"}/.well-known/velk-team.json`;
}

export function readyOf(map: MemberMap): { ready: number; all: number } {
  return { ready: map.sources.filter((s) => s.how === "ready").length, all: map.sources.length };
}

export function mapKey(map: MemberMap): string {
  return `${map.email}\u0000${map.device}`;
}

export function memberLabel(member: Member): string {
  return member.name || member.email;
}

export function list<T>(answer: unknown): T[] {
  return Array.isArray(answer) ? (answer as T[]) : [];
}
