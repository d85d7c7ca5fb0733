// The library view's pure rules: its derived states, the pulse wording, the
// tag tiles, the bar widths and the index status strip.
import { groupedNumber, noTextReason, shortSize } from "../format";
import { text } from "../i18n";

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
  // Newer figures are being measured; these predate the last change.
  measuring?: boolean;
}

export interface ScanProgress {
  files_scanned: number;
  files_indexed: number;
  files_validated?: number;
  errors?: number;
  percentage: number;
}

// The scanner sends its figures on a timer whether or not it has work: only
// files found and not yet read, checked or failed mean a scan is under way.
export function scanUnderWay(progress: ScanProgress): boolean {
  const done = progress.files_indexed + (progress.files_validated ?? 0) + (progress.errors ?? 0);
  return done < progress.files_scanned;
}

export function sameFigures(a: ScanProgress, b: ScanProgress): boolean {
  return a.files_scanned === b.files_scanned && a.files_indexed === b.files_indexed &&
    (a.files_validated ?? 0) === (b.files_validated ?? 0) && (a.errors ?? 0) === (b.errors ?? 0);
}

export type ScanStatus = "idle" | "scanning" | "complete" | "error";

export interface Derived {
  // The files catalogued, as the dashboard counts them once it has answered.
  files: number;
  hasSources: boolean;
  hasContent: boolean;
  empty: boolean;
  warming: boolean;
}

// Every count of files the view shows is the dashboard's, so no panel can
// speak of files the cards do not count.
export function derive(loading: boolean, sources: DataSource[], stats?: KnowledgeStats,
  dashboard?: Pick<FileDashboard, "totals">): Derived {
  const files = dashboard?.totals.total_files ?? stats?.total_files ?? 0;
  const hasSources = sources.length > 0 || (stats?.data_sources.length ?? 0) > 0;
  const hasContent = files > 0 || (stats?.total_web_pages ?? 0) > 0;
  return { files, hasSources, hasContent, empty: !loading && !hasSources, warming: !loading && hasSources && !hasContent };
}

export interface Wording {
  heading: string;
  line: string;
}

export function pulse(status: ScanStatus, derived: Derived, message: string, stats?: KnowledgeStats): Wording {
  const words = (state: string, values?: Record<string, unknown>) =>
    ({ heading: text(`library.pulse.${state}.heading`), line: text(`library.pulse.${state}.line`, values) });
  if (derived.empty) return words("empty");
  if (status === "error") return message ? { ...words("error"), line: message } : words("error");
  if (status === "complete") return words("complete");
  if (status === "scanning") return words("scanning");
  if (derived.warming) return words("warming");
  return words("ready", { files: derived.files, chats: stats?.total_chat_threads ?? 0 });
}

export function trackingLine(count: number): string {
  return text("library.pulse.tracking", { count });
}

export function progressBar(progress: ScanProgress): number {
  const percent = Math.round(Number(progress.percentage) || 0);
  return Math.min(100, Math.max(0, percent));
}

// A finished pass names the files catalogued: the scan also counts those it
// passed over, such as a link that leads nowhere.
export function progressLine(progress: ScanProgress, status: ScanStatus, files: number): string {
  if (status === "complete") return text("library.pulse.readyFiles", { read: files });
  return text("library.pulse.readSoFar", { read: progress.files_indexed, found: Math.max(progress.files_scanned, progress.files_indexed) });
}

export function recognitionLine(ocr: { available: boolean; pdfium_ready: boolean }): { text: string; tone: "green" | "amber" | "red" } {
  if (ocr.available && ocr.pdfium_ready) return { text: text("library.pulse.recognition.all"), tone: "green" };
  if (ocr.available) return { text: text("library.pulse.recognition.photos"), tone: "amber" };
  return { text: text("library.pulse.recognition.none"), tone: "red" };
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
  return text(count === 500 ? "library.group.filesCapped" : "library.group.files", { count });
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
    stopped: failures.map(({ service, message }) => text("library.strip.stopped", { service: capitalised(service), message })).join(" "),
    text: text("library.strip.text", { read: groupedNumber(status.content_with_text), files: groupedNumber(status.files) }),
    progress: !indexing ? "" : queue > 0 ? text("library.strip.toGo", { queue: groupedNumber(queue) }) : text("library.strip.indexing"),
    unread: status.unread.length
      ? `· ${status.unread.map(([reason, count]) => `${groupedNumber(count)} ${noTextReason(reason)}`).join(", ")}`
      : "",
    size: known && (status.managed_bytes ?? 0) > 0
      ? text("library.strip.size", { index: shortSize(status.index_bytes ?? 0, 10), managed: shortSize(status.managed_bytes ?? 0, 10) })
      : "",
  };
}
