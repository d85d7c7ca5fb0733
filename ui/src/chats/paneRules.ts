// The conversation pane's pure rules: reading lines and members from the
// core, the more-earlier flag and the growing since window, the bottom
// stickiness, mentions (found, suggested, chosen and kept in place, all in
// code points, as the core counts them), the reply banner, the devices
// chat's machine lines and the typing throttle.
import { visibleName } from "../names";

export interface Attachment {
  kind: string;
  name: string;
  bytes: number;
  thumbnail: string;
  width: number;
  height: number;
}
export interface Approval {
  approval_id: string;
  state: string;
  expires_at_ms: number;
  needs_biometric: boolean;
}
export interface Line {
  seq: number;
  mine: boolean;
  from: string;
  text: string;
  at_ms: number;
  notice: boolean;
  edited: boolean;
  buttons: { label: string; data: string }[];
  tapped: string;
  attachment?: Attachment;
  quote?: { seq: number; who: string; line: string };
  approval?: Approval;
  can_edit: boolean;
  can_delete: boolean;
  reactions: { emoji: string; count: number; mine: boolean }[];
  can_react: boolean;
  names_me: boolean;
}
export interface Member {
  account_id: string;
  name: string;
  role: string;
  bot: boolean;
  me: boolean;
  can_remove: boolean;
  admin_change: string;
}
export interface Mention {
  offset: number;
  length: number;
  account_id: string;
}

export const PAGE = 50;
export const BOTTOM_SLACK_PX = 40;
export const TYPING_EVERY_MS = 4000;
export const REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🙏"] as const;
export const EVERYONE = "all";

type Raw = Record<string, unknown>;
const text = (value: unknown) => (typeof value === "string" ? value : "");
const name = (value: unknown) => visibleName(text(value));
const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const record = (value: unknown): Raw | undefined =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Raw) : undefined;
const records = (value: unknown): Raw[] => (Array.isArray(value) ? value.map(record).filter((r): r is Raw => !!r) : []);

// A preview is drawn only as an inline JPEG: any other address could reach out.
const JPEG_DATA = "data:image/jpeg;base64,";
export const safeThumbnail = (address: string) => (address.startsWith(JPEG_DATA) ? address : "");

export function readLine(raw: Raw): Line {
  const attachment = record(raw.attachment);
  const quote = record(raw.quote);
  const approval = record(raw.approval);
  return {
    seq: count(raw.seq), mine: raw.mine === true, from: name(raw.from), text: text(raw.text), at_ms: count(raw.at_ms),
    notice: raw.notice === true, edited: raw.edited === true,
    buttons: records(raw.buttons).map((b) => ({ label: text(b.label), data: text(b.data) })),
    tapped: text(raw.tapped),
    attachment: attachment && {
      kind: text(attachment.kind), name: name(attachment.name), bytes: count(attachment.bytes),
      thumbnail: safeThumbnail(text(attachment.thumbnail)), width: count(attachment.width), height: count(attachment.height),
    },
    quote: quote && { seq: count(quote.seq), who: name(quote.who), line: text(quote.line) },
    approval: approval && {
      approval_id: text(approval.approval_id), state: text(approval.state), expires_at_ms: count(approval.expires_at_ms),
      needs_biometric: approval.needs_biometric === true,
    },
    can_edit: raw.can_edit === true, can_delete: raw.can_delete === true,
    reactions: records(raw.reactions).map((r) => ({ emoji: text(r.emoji), count: count(r.count), mine: r.mine === true })),
    can_react: raw.can_react === true, names_me: raw.names_me === true,
  };
}

// A history from the core; anything else is no history.
export const readLines = (value: unknown): Line[] | undefined => (Array.isArray(value) ? records(value).map(readLine) : undefined);
export const readOneLine = (value: unknown): Line | undefined => {
  const raw = record(value);
  return raw ? readLine(raw) : undefined;
};
export const readMembers = (value: unknown): Member[] =>
  records(value).map((m) => ({
    account_id: text(m.account_id), name: name(m.name), role: text(m.role) || "member", bot: m.bot === true, me: m.me === true,
    can_remove: m.can_remove === true, admin_change: text(m.admin_change),
  }));
export const readPersons = (value: unknown) => records(value).map((p) => ({ account_id: text(p.account_id), name: name(p.name) }));

// After a load: `prev` the first seq of the previous load (none before the
// first), `first` this load's, `sinceSent` whether a since went with it.
export function moreEarlier(was: boolean, prev: number | undefined, first: number | undefined, sinceSent: boolean,
  returned: number): boolean {
  if (prev === undefined) return returned >= PAGE;
  if (sinceSent && first !== undefined && first < prev) return prev - first >= PAGE;
  if (sinceSent && first === prev) return false;
  return was;
}

// The since that "Earlier messages" asks for; it never shrinks the window.
export const earlierSince = (firstShown: number) => Math.max(1, firstShown - PAGE);

export const atBottom = (scrollHeight: number, scrollTop: number, clientHeight: number) =>
  scrollHeight - scrollTop - clientHeight <= BOTTOM_SLACK_PX;

export const typingDue = (lastSent: number | undefined, now: number) => lastSent === undefined || now - lastSent >= TYPING_EVERY_MS;

export const appendUnlessThere = (lines: Line[], line: Line) => (lines.some((l) => l.seq === line.seq) ? lines : [...lines, line]);

// Lines that arrived, over the shown ones: a fresh copy replaces its seq, and
// nothing older than the first shown line widens the window.
export function mergeArrived(shown: Line[], fresh: Line[]): Line[] {
  const first = shown[0]?.seq;
  const bySeq = new Map(shown.map((line) => [line.seq, line]));
  for (const line of fresh) if (first === undefined || line.seq >= first) bySeq.set(line.seq, line);
  return [...bySeq.values()].sort((a, b) => a.seq - b.seq);
}

// A "velk-chat-changed" payload: the chat (none when the payload names none),
// and what arrived with it: a line with the list's one line for it, or a read mark.
export interface Change {
  chatId?: string;
  line?: Line;
  listLine?: string;
  read?: { seq: number; mine: boolean };
}
export function readChange(payload: unknown): Change {
  const raw = record(payload);
  if (!raw || typeof raw.chat_id !== "string") return {};
  const line = record(raw.line);
  const read = record(raw.read);
  return {
    chatId: raw.chat_id,
    ...(line && typeof raw.list_line === "string" ? { line: readLine(line), listLine: raw.list_line } : {}),
    ...(read ? { read: { seq: count(read.seq), mine: read.mine === true } } : {}),
  };
}

// Code points, as the core counts offsets.
const points = (value: string) => Array.from(value);
const isSpace = (point: string) => /\s/u.test(point);

// The mention being typed at the end of the text: the at sign's place and the word after it.
export function typedMention(value: string): { at: number; word: string } | undefined {
  const all = points(value);
  for (let i = all.length - 1; i >= 0; i--) {
    if (isSpace(all[i])) return undefined;
    if (all[i] === "@") return i === 0 || isSpace(all[i - 1]) ? { at: i, word: all.slice(i + 1).join("") } : undefined;
  }
  return undefined;
}

export interface Suggestion {
  account_id: string;  // empty for everyone
  name: string;        // the word put into the text
}

export function suggestions(members: Member[], word: string, myRole: string): Suggestion[] {
  const wanted = word.toLowerCase();
  const named = members
    .filter((m) => !m.me && m.name.toLowerCase().startsWith(wanted))
    .map((m) => ({ account_id: m.account_id, name: m.name }));
  const everyone = myRole !== "member" && EVERYONE.startsWith(wanted) ? [{ account_id: "", name: EVERYONE }] : [];
  return [...everyone, ...named];
}

// Everything from the at sign on becomes the chosen name and one space.
export function chooseSuggestion(value: string, at: number, chosen: Suggestion): { text: string; mention: Mention } {
  const tag = `@${chosen.name}`;
  return {
    text: `${points(value).slice(0, at).join("")}${tag} `,
    mention: { offset: at, length: points(tag).length, account_id: chosen.account_id },
  };
}

export function keepMentions(before: string, after: string, mentions: Mention[]): Mention[] {
  const old = points(before);
  const now = points(after);
  let prefix = 0;
  while (prefix < old.length && prefix < now.length && old[prefix] === now[prefix]) prefix++;
  let suffix = 0;
  while (suffix < old.length - prefix && suffix < now.length - prefix && old[old.length - 1 - suffix] === now[now.length - 1 - suffix])
    suffix++;
  const moved = now.length - old.length;
  return mentions.flatMap((m) => {
    if (m.offset + m.length <= prefix) return [m];
    if (m.offset >= old.length - suffix) return [{ ...m, offset: m.offset + moved }];
    return [];
  });
}

// "Replying to you: …" for the own line, else the sender's name, else the chat's.
export function replyBanner(line: Line, chatName: string, t: (key: string) => string): string {
  const who = line.mine ? t("velk.chat.you") : line.from || chatName;
  return `${t("velk.chat.replyingTo")} ${who}: ${line.text}`;
}

// A devices-chat machine line as its sentence's key and values; none leaves the text as it is.
export function machineSentence(value: string): { key: string; values: Record<string, string | number> } | undefined {
  if (!value.startsWith("velk:")) return undefined;
  const rest = value.slice("velk:".length);
  const space = rest.indexOf(" ");
  if (space < 0) return undefined;
  const verb = rest.slice(0, space);
  const remainder = rest.slice(space + 1).trimStart();
  const version = remainder.split(/\s/u, 1)[0];
  if (version !== "v0") return undefined;
  const payload = remainder.slice(version.length).trim();
  const json = (): Raw | undefined => {
    try {
      return record(JSON.parse(payload));
    } catch {
      return undefined;
    }
  };
  switch (verb) {
    case "facts": {
      const facts = json();
      const keys = ["photos", "documents", "receipts", "ids", "places"] as const;
      if (!facts || !keys.every((key) => typeof facts[key] === "number")) return undefined;
      const { photos, documents, receipts, ids } = facts as Record<string, number>;
      return { key: "velk.channel.holds", values: { photos, documents, receipts, ids } };
    }
    case "facts?":
      return { key: "velk.channel.asked", values: {} };
    case "search":
      return payload ? { key: "velk.channel.searched", values: { query: payload } } : undefined;
    case "hits": {
      const found = json();
      if (!found || typeof found.query !== "string" || !Array.isArray(found.hits)) return undefined;
      return { key: "velk.channel.found", values: { query: found.query, count: found.hits.length } };
    }
    case "device":
      return payload ? { key: "velk.channel.scanned", values: {} } : undefined;
    case "send": {
      if (!payload) return undefined;
      const last = payload.slice(payload.lastIndexOf("/") + 1);
      return { key: "velk.channel.askedFor", values: { name: last || payload } };
    }
    default:
      return undefined;
  }
}

// A picture's drawn width and height: its own width up to 240, 240 when unknown.
export function pictureBox(width: number, height: number): { width: number; height?: number } {
  const shown = width > 0 ? Math.min(width, 240) : 240;
  return width > 0 && height > 0 ? { width: shown, height: Math.round((shown * height) / width) } : { width: shown };
}

// A pending send: made once, resent under the same id.
export interface Pending {
  id: string;
  chatId: string;
  text: string;
  replyTo?: number;
  mentions: Mention[];
  failed: boolean;
}

export function sendArgs(pending: Pending): Record<string, unknown> {
  return {
    chatId: pending.chatId, text: pending.text, clientMsgId: pending.id,
    ...(pending.replyTo !== undefined ? { replyTo: pending.replyTo } : {}),
    ...(pending.mentions.length ? { mentions: pending.mentions } : {}),
  };
}
