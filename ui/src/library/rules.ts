// The library view's pure rules: its derived states, the pulse wording, the
// tag tiles, the bar widths and the index status strip.
import { groupedNumber, noTextReason, shortSize } from "../format";

export interface DataSource {
  path: string;
  enabled?: boolean;
  source?: string;
}

export interface RecentFile {
  name: string;
  path: string;
  size_bytes: number;
  indexed_at: number;
}

export interface KnowledgeStats {
  total_files: number;
  total_web_pages: number;
  total_chat_threads: number;
  data_sources: DataSource[];
  recent_files: RecentFile[];
}

export interface CategoryCount {
  key: string;
  label: string;
  count: number;
  size_bytes: number;
}

export interface DuplicateGroup {
  content_hash: string;
  sample_name: string;
  copies: number;
  wasted_bytes: number;
}

export interface FileDashboard {
  totals: { total_files: number; total_size_bytes: number };
  health: { total: number; indexed: number; pending: number; classified: number; failed: number; top_errors: { reason: string; count: number }[] };
  kinds: CategoryCount[];
  origins: CategoryCount[];
  user_tags: CategoryCount[];
  formats: CategoryCount[];
  cameras: CategoryCount[];
  top_directories: CategoryCount[];
  duplicates: DuplicateGroup[];
}

export interface IndexStatus {
  files: number;
  content_with_text: number;
  queue_extract: number;
  queue_ocr: number;
  queue_enrich: number;
  queue_embed_text: number;
  queue_embed_image: number;
  // Vectors no stage will make until a model is here; never part of the queue.
  waiting_for_model?: number;
  unread: [string, number][];
  index_bytes: number | null;
  managed_bytes: number | null;
  not_running?: { service: string; message: string }[];
}

export interface ScanProgress {
  files_scanned: number;
  files_indexed: number;
  percentage: number;
}

export type ScanStatus = "idle" | "scanning" | "complete" | "error";

export interface Derived {
  hasSources: boolean;
  hasContent: boolean;
  empty: boolean;
  warming: boolean;
}

export function derive(loading: boolean, sources: DataSource[], stats?: KnowledgeStats): Derived {
  const hasSources = sources.length > 0 || (stats?.data_sources.length ?? 0) > 0;
  const hasContent = (stats?.total_files ?? 0) > 0 || (stats?.total_web_pages ?? 0) > 0;
  return { hasSources, hasContent, empty: !loading && !hasSources, warming: !loading && hasSources && !hasContent };
}

export interface Wording {
  heading: string;
  line: string;
}

export function pulse(status: ScanStatus, derived: Derived, message: string, stats?: KnowledgeStats): Wording {
  if (derived.empty) {
    return {
      heading: "Start by choosing a folder",
      line: "Connect a folder you care about most. Velk will index it in the background and make it searchable automatically.",
    };
  }
  if (status === "error") {
    return {
      heading: "Indexing attention needed",
      line: message || "The indexer reported a failure. Check your configured folders and try another refresh after the next scan cycle.",
    };
  }
  if (status === "complete") {
    return { heading: "Indexing pass completed", line: "Fresh indexing finished. Open search to find the newest content right away." };
  }
  if (status === "scanning") {
    return { heading: "Scanning your files", line: "Reading your files in the background. Search works already and improves as it goes." };
  }
  if (derived.warming) {
    return {
      heading: "Folders are connected. Waiting for searchable content.",
      line: "Your folders are attached, but search won’t return file hits until the first indexing pass finishes.",
    };
  }
  return {
    heading: "Ready to search.",
    line: `Search is ready across ${stats?.total_files ?? 0} indexed files and ${stats?.total_chat_threads ?? 0} saved chats.`,
  };
}

export function trackingLine(count: number): string {
  return `Tracking ${count} folder${count === 1 ? "" : "s"}`;
}

export function progressBar(progress: ScanProgress): number {
  const percent = Math.round(Number(progress.percentage) || 0);
  return Math.min(100, Math.max(0, percent));
}

export function progressLine(progress: ScanProgress, status: ScanStatus): string {
  if (status === "complete") return `${progress.files_indexed} files ready to search.`;
  return `Read ${progress.files_indexed} of ${Math.max(progress.files_scanned, progress.files_indexed)} files so far.`;
}

export function recognitionLine(ocr: { available: boolean; pdfium_ready: boolean }): { text: string; tone: "green" | "amber" | "red" } {
  if (ocr.available && ocr.pdfium_ready) return { text: "Text inside photos and scanned PDFs is searchable", tone: "green" };
  if (ocr.available) return { text: "Text inside photos is searchable; scanned PDFs may only be partly readable", tone: "amber" };
  return {
    text: "Text inside photos and scanned PDFs can’t be read on this machine — those files are still searchable by name",
    tone: "red",
  };
}

export interface Tile extends CategoryCount {
  yours: boolean;
}

// A key seen in several lists keeps its strictly highest count, the earlier row on a tie.
export function tagTiles(dashboard: Pick<FileDashboard, "kinds" | "origins" | "user_tags">): Tile[] {
  const rows = [
    ...dashboard.kinds.map((row) => ({ ...row, yours: false })),
    ...dashboard.origins.map((row) => ({ ...row, yours: false })),
    ...dashboard.user_tags.map((row) => ({ ...row, yours: true })),
  ];
  const best = new Map<string, Tile>();
  for (const row of rows) {
    if (row.count <= 0) continue;
    const kept = best.get(row.key);
    if (!kept || row.count > kept.count) best.set(row.key, row);
  }
  return [...best.values()].sort((a, b) => b.count - a.count);
}

export function barPercent(count: number, denominator: number, counts: number[]): number {
  const scale = Math.max(denominator, ...counts, 1);
  return Math.max(1.5, (count / scale) * 100);
}

export function groupCountLine(count: number): string {
  return `${count}${count === 500 ? "+" : ""} files`;
}

export function capitalised(label: string): string {
  return label.replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}

export function queueOf(status: IndexStatus): number {
  return status.queue_extract + status.queue_ocr + status.queue_enrich + status.queue_embed_text + status.queue_embed_image;
}

export interface Strip {
  indexing: boolean;
  meaningWaits: boolean;
  stopped: string;
  text: string;
  progress: string;
  unread: string;
  size: string;
}

export function strip(status: IndexStatus, working: ReadonlySet<string>): Strip {
  const queue = queueOf(status);
  const failures = status.not_running ?? [];
  // A queue nobody works on is not progress: a stopped service says so instead.
  const indexing = failures.length === 0 && (working.size > 0 || queue > 0);
  const known = status.index_bytes !== null && status.managed_bytes !== null;
  return {
    indexing,
    meaningWaits: (status.waiting_for_model ?? 0) > 0,
    stopped: failures.map(({ service, message }) => `${capitalised(service)} is not running (${message}); Velk keeps trying.`).join(" "),
    text: `${groupedNumber(status.content_with_text)} of ${groupedNumber(status.files)} files have searchable text`,
    progress: indexing ? `· still indexing${queue > 0 ? ` (${groupedNumber(queue)} to go)` : "…"}` : "",
    unread: status.unread.length
      ? `· ${status.unread.map(([reason, count]) => `${groupedNumber(count)} ${noTextReason(reason)}`).join(", ")}`
      : "",
    size: known && (status.managed_bytes ?? 0) > 0
      ? `· ${shortSize(status.index_bytes ?? 0, 10)} of index for ${shortSize(status.managed_bytes ?? 0, 10)} managed`
      : "",
  };
}
