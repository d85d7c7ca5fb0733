// The devices view's pure rules: reading the account's devices and the
// devices chat from the core, what a device holds, how long ago it was seen,
// whom a message went to, and which thumbnails may be drawn.
import { ALL_DEVICES, type DeviceMessage } from "../deviceChat";
import { visibleName } from "../names";

export interface AccountDevice {
  device_id: string;
  name: string;
  kind: string;
  current: boolean;
  summary: string;
  last_seen_at_ms: number;
  signed_in_at_ms: number;
}

export interface Attachment {
  kind: string;
  name: string;
  thumbnail: string;
}

export interface ChatMessage extends DeviceMessage {
  // False when the core named no addressed device at all (not even all of them).
  addressed: boolean;
  notice: boolean;
  text: string;
  from: string;
  attachment: Attachment | null;
}

export interface Pending {
  id: string;
  text: string;
  to: string;
  failed: boolean;
}

type Fields = Record<string, unknown>;
const isRecord = (value: unknown): value is Fields => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === "string" ? value : "");
const name = (value: unknown) => visibleName(text(value));
const time = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// A list from the core, or nothing when the answer is no list.
export function readDevices(value: unknown): AccountDevice[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.filter(isRecord).filter((row) => typeof row.device_id === "string").map((row) => ({
    device_id: row.device_id as string, name: name(row.name), kind: text(row.kind), current: row.current === true,
    summary: text(row.summary), last_seen_at_ms: time(row.last_seen_at_ms), signed_in_at_ms: time(row.signed_in_at_ms),
  }));
}

function readAttachment(value: unknown): Attachment | null {
  if (!isRecord(value)) return null;
  return { kind: text(value.kind), name: name(value.name), thumbnail: text(value.thumbnail) };
}

// One chat line; a line without a positive whole seq has no place in the chat.
export function readMessage(value: unknown): ChatMessage | undefined {
  if (!isRecord(value) || !Number.isSafeInteger(value.seq) || (value.seq as number) <= 0) return undefined;
  return {
    seq: value.seq as number, mine: value.mine === true, notice: value.notice === true, text: text(value.text),
    by: text(value.by), to: text(value.to), addressed: typeof value.to === "string", from: name(value.from), at_ms: time(value.at_ms),
    attachment: readAttachment(value.attachment),
  };
}

export function readMessages(value: unknown): ChatMessage[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.map(readMessage).filter((message): message is ChatMessage => message !== undefined);
}

const HOLDINGS = ["photos", "papers", "receipts", "ids", "songs"] as const;

// What a device holds, from its summary's JSON object: each count above 0, in order.
export function holdings(summary: string): { key: string; count: number }[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(summary);
  } catch {
    return [];
  }
  if (!isRecord(parsed)) return [];
  const counts = parsed;
  return HOLDINGS.filter((name) => typeof counts[name] === "number" && (counts[name] as number) > 0)
    .map((name) => ({ key: `devices.holds.${name}`, count: counts[name] as number }));
}

const DAY_MS = 86_400_000;

// Whole days between then and now; a time in the future is today.
const daysAgo = (atMs: number, nowMs: number) => Math.max(0, Math.floor((nowMs - atMs) / DAY_MS));

// "today", "yesterday", "3 days ago" in the interface language.
export function relativeDay(atMs: number, nowMs: number, language: string): string {
  return new Intl.RelativeTimeFormat(language, { numeric: "auto" }).format(-daysAgo(atMs, nowMs), "day");
}

export type Status = { key: "devices.thisMac" } | { key: "devices.seen" | "devices.signedIn"; atMs: number };

export function statusOf(device: AccountDevice): Status {
  if (device.current) return { key: "devices.thisMac" };
  return device.last_seen_at_ms > 0
    ? { key: "devices.seen", atMs: device.last_seen_at_ms }
    : { key: "devices.signedIn", atMs: device.signed_in_at_ms };
}

// Any kind the view does not know is drawn as a phone.
export function iconOf(kind: string): "laptop" | "globe" | "phone" {
  return kind === "computer" ? "laptop" : kind === "web" ? "globe" : "phone";
}

// A label is a text key, a device's own name, or nothing.
export type Label = { key: string } | { name: string } | null;

const nameOf = (id: string, devices: AccountDevice[]): Label => {
  const device = devices.find((entry) => entry.device_id === id);
  return device ? { name: device.name } : { key: "devices.chat.another" };
};

// Whom the chat's next message goes to.
export function targetLabel(target: string, devices: AccountDevice[]): Label {
  return target === ALL_DEVICES ? { key: "devices.chat.allYours" } : nameOf(target, devices);
}

// Whom a message in the chat went to; nothing for a message to this device.
export function sentToLabel(message: Pick<ChatMessage, "to" | "addressed">, devices: AccountDevice[], thisDevice: string): Label {
  if (!message.addressed || (message.to !== ALL_DEVICES && message.to === thisDevice)) return null;
  return message.to === ALL_DEVICES ? { key: "devices.chat.all" } : nameOf(message.to, devices);
}

// Only the core's own picture data is drawn; anything else could reach out of the page.
const THUMBNAIL = /^data:image\/(jpeg|png|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;
export const isThumbnail = (address: string) => THUMBNAIL.test(address);

// A text worth sending, or nothing.
export const sendable = (typed: string) => typed.trim();

export const withPending = (list: Pending[], pending: Pending) => [...list, pending];
export const withoutPending = (list: Pending[], id: string) => list.filter((entry) => entry.id !== id);
export const markPending = (list: Pending[], id: string, failed: boolean) =>
  list.map((entry) => (entry.id === id ? { ...entry, failed } : entry));
