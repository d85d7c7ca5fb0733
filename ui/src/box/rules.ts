// The box's pure rules: the question test, the order of its lanes, which views
// and commands a text names, and the turning of search hits and readings into rows.
import { looksLikeAddress } from "../address";
import { extractionLabel, noTextReason } from "../format";
import type { IconName } from "./Icon";

export const LANES = ["mine", "web", "keep", "go", "ask"] as const;
export type Lane = (typeof LANES)[number];

export type RowKind =
  | "file" | "read" | "search" | "web" | "world" | "ask" | "askPage" | "keep" | "keepPage" | "hint"
  | "heldAsk" | "heldRelated" | "heldKeep" | "heldOpen" | "command" | "app";

export interface Row {
  id: string;
  kind: RowKind;
  lane: Lane;
  title: string;
  subtitle?: string;
  snippet?: string;
  badge?: string;
  producer?: string;
  section?: string;
  // The device a hit came from; none for this computer's own.
  device?: string;
  path?: string;
  url?: string;
  read?: string;
  view?: string;
  command?: CommandId;
}

const CJK = /[\u3400-\u9fff]/;
const CJK_OR_KANA = /[\u3040-\u30ff\u3400-\u9fff]/;
const CJK_GLOBAL = /[\u3400-\u9fff]/g;

export function isQuestion(typed: string): boolean {
  const text = typed.trim();
  if (/[?？]$/.test(text)) return true;
  if (text.split(/\s+/).filter(Boolean).length >= 4) return true;
  return (text.match(CJK_GLOBAL) ?? []).length >= 8;
}

export function isMultiLine(typed: string): boolean {
  return typed.split("\n").filter((line) => line.trim()).length >= 2;
}

export function laneOrder(typed: string, places: number, found: number, canKeep: boolean): Lane[] {
  const text = typed.trim();
  if (!text) return [];
  const address = looksLikeAddress(text);
  if (isMultiLine(text) && !address && canKeep) {
    const joined = text.replace(/\s*\n\s*/g, " ");
    return ["keep", ...laneOrder(joined, places, found, false).filter((lane) => lane !== "keep")];
  }
  const lanes: Lane[] = [];
  if (places > 0) lanes.push("go");
  if (address) lanes.push("web");
  if (found > 0) {
    lanes.push("mine");
    if (isQuestion(text)) lanes.push("ask");
  } else if (places === 0 && !address && canKeep) lanes.push("keep");
  for (const lane of ["ask", "web", "keep"] as const) {
    if (!lanes.includes(lane) && (lane !== "keep" || canKeep)) lanes.push(lane);
  }
  return lanes;
}

export interface Named<T> {
  id: T;
  names: string[];
}

function matchNames<T>(typed: string, entries: Named<T>[], shortAllowed: RegExp): T[] {
  const text = typed.trim().toLowerCase();
  if (text.length < (shortAllowed.test(text) ? 1 : 2)) return [];
  return entries
    .filter((entry) => entry.names.some((name) => name.toLowerCase().startsWith(text)))
    .map((entry) => entry.id);
}

export function matchViews(typed: string, views: Named<string>[]): string[] {
  return matchNames(typed, views, CJK);
}

export type CommandId = "record" | "newTab";
export const COMMANDS: Named<CommandId>[] = [
  { id: "record", names: ["record", "recording", "录音", "开始录音", "録音"] },
  { id: "newTab", names: ["new tab", "新标签页", "新标签", "新しいタブ"] },
];

export function matchCommands(typed: string): CommandId[] {
  return matchNames(typed, COMMANDS, CJK_OR_KANA);
}

function lastPart(path: string): string {
  return path.split(/[/\\]/).filter(Boolean).pop() ?? "";
}

export function badge(name: string): string {
  const pieces = lastPart(name).split(".");
  return pieces.length < 2 ? "file" : pieces[pieces.length - 1].toUpperCase();
}

const ARCHIVE_MEMBER = /^archive:\/\/(.+?\.(?:zip|tar|tgz|tar\.gz|tar\.bz2|tbz2|gz|bz2|rar|7z))!\/(.*)$/i;

export function shortPath(path: string): string {
  const member = ARCHIVE_MEMBER.exec(path);
  if (member) return `${shortPath(member[1])} › ${lastPart(member[2])}`;
  const parts = path.replaceAll("\\", "/").split("/").filter(Boolean);
  return parts.length <= 4 ? path : `…/${parts.slice(-3).join("/")}`;
}

const WECHAT_CONTAINER = "/Library/Containers/com\\.tencent\\.xinWeChat/Data/";
const WECHAT_PLACES = new RegExp(
  `${WECHAT_CONTAINER}(?:Documents/xwechat_files/[^/]+/msg/file/|` +
    `Library/Application Support/com\\.tencent\\.xinWeChat/[^/]+/[^/]+/Message/MessageTemp/[^/]+/File/)`,
);

export function isWeChatPath(path: string): boolean {
  return WECHAT_PLACES.test(path);
}

export function cleanSnippet(snippet: string): string {
  return snippet.replaceAll("**", "").trim();
}

export function isImageName(name: string): boolean {
  return /\.(jpe?g|png|heic|heif|gif|webp|tiff?|bmp)$/i.test(name);
}

export interface Provenance {
  extraction_type: string;
  ocr_engine?: string | null;
  ocr_confidence?: number | null;
}

export interface Hit {
  path: string;
  name: string;
  snippet?: string | null;
  copies?: string[];
  origin_device?: string | null;
  provenance?: Provenance | null;
  unread?: string | null;
}

// Only objects carrying a text path and name count; anything else adds nothing.
export function validHits(answer: unknown): Hit[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (item): item is Hit =>
      item !== null && typeof item === "object" && typeof item.path === "string" && typeof item.name === "string",
  );
}

export interface Wording {
  wechat: string;
  copies: (count: number) => string;
  read: string;
  watched: string;
}

function producer(hit: Hit): string | undefined {
  if (hit.provenance && typeof hit.provenance.extraction_type === "string") {
    const { extraction_type, ocr_engine, ocr_confidence } = hit.provenance;
    return extractionLabel(extraction_type, ocr_engine, ocr_confidence) || undefined;
  }
  return typeof hit.unread === "string" ? noTextReason(hit.unread) : undefined;
}

function hitRow(hit: Hit, position: number, wording: Wording): Row {
  const copies = Array.isArray(hit.copies) ? hit.copies.length : 0;
  const subtitle = [
    isWeChatPath(hit.path) ? wording.wechat : shortPath(hit.path),
    copies > 0 ? wording.copies(copies) : "",
  ].filter(Boolean);
  return {
    id: `file-${position}-${hit.path}`,
    kind: "file",
    lane: "mine",
    title: hit.name || lastPart(hit.path) || hit.path,
    subtitle: subtitle.join(" · "),
    snippet: cleanSnippet(hit.snippet ?? ""),
    badge: badge(hit.name || hit.path),
    path: hit.path,
    section: hit.origin_device ? `From ${hit.origin_device}` : undefined,
    device: hit.origin_device || undefined,
    producer: producer(hit),
  };
}

// What a row's lane mark says: another device's hit names that device.
export const laneLabel = (row: Row, t: (key: string) => string) => row.device ?? t(`box.lane.${row.lane}`);

// This Mac's hits first, then each other device's hits, devices in the locale's order.
export function rowsFromHits(hits: Hit[], wording: Wording, locale?: string): Row[] {
  const local = hits.filter((hit) => !hit.origin_device);
  const devices = [...new Set(hits.map((hit) => hit.origin_device).filter((device): device is string => !!device))];
  devices.sort((a, b) => a.localeCompare(b, locale));
  const ordered = [...local, ...devices.flatMap((device) => hits.filter((hit) => hit.origin_device === device))];
  return ordered.map((hit, position) => hitRow(hit, position, wording));
}

export interface Reading {
  url: string;
  open: string;
  title?: string;
  domain?: string;
  kind?: string;
  channel?: string;
  position?: number;
  duration?: number;
  snippet?: string;
}

export function clockTime(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function rowsFromReadings(readings: Reading[], wording: Wording): Row[] {
  return readings.map((reading, position) => {
    const page = (reading.kind ?? "page") === "page";
    const source = page ? reading.domain : reading.channel || reading.domain;
    const timing = !page && reading.duration ? ` · ${clockTime(reading.position ?? 0)} / ${clockTime(reading.duration)}` : "";
    return {
      id: `read-${position}-${reading.url}`,
      kind: "read",
      lane: "mine",
      title: reading.title || reading.domain || "",
      subtitle: `${source ?? ""}${timing}`,
      snippet: cleanSnippet(reading.snippet ?? ""),
      url: reading.open,
      read: reading.url,
      section: page ? wording.read : wording.watched,
    };
  });
}

// Each Chinese, Japanese kana or CJK character counts twice in a line's length.
function lineLength(line: string): number {
  let length = 0;
  for (const char of line) length += CJK_OR_KANA.test(char) ? 2 : 1;
  return length;
}

export function boxWidth(text: string, anchorWidth: number, windowWidth: number): number {
  const lines = text.split("\n");
  const longest = Math.max(...lines.map(lineLength));
  const grown = Math.min(960, 640 + 7 * (longest - 40));
  const wanted = Math.max(640, anchorWidth, lines.length >= 2 ? 820 : 0, grown);
  return Math.min(wanted, windowWidth - 32);
}

const LANE_ICONS: Record<Lane, IconName> = { mine: "magnifier", web: "globe", keep: "feather", go: "dashboard", ask: "sparkles" };
const KIND_ICONS: Partial<Record<RowKind, IconName>> = {
  file: "document", heldOpen: "document", web: "globe", world: "globe", ask: "sparkles", askPage: "sparkles",
  heldAsk: "sparkles", keep: "feather", heldKeep: "feather", keepPage: "bookmark", read: "book", search: "magnifier",
  heldRelated: "magnifier",
};

export function rowIcon(row: Pick<Row, "kind" | "lane" | "command" | "view">): IconName {
  if (row.kind === "hint") return LANE_ICONS[row.lane];
  if (row.kind === "command") return row.command === "record" ? "microphone" : "plus";
  if (row.kind === "app") return row.view === "settings" ? "gear" : "dashboard";
  return KIND_ICONS[row.kind] ?? "dot";
}
