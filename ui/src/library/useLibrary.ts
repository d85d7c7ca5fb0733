// The library view's live data: statistics, folders, saved pages, whether
// pictures can be read, and the scan's progress from the core's events. The
// statistics and the file dashboard are always read together (after a folder
// changes, whenever a stage finishes a pass, on the timer and on the refresh
// buttons), so no panel speaks of files the cards have not counted yet.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, shell, subscribe } from "../bridge";
import { text } from "../i18n";
import { failureText } from "../wording";
import { sameFigures, scanUnderWay, type DataSource, type KnowledgeStats, type ScanProgress, type ScanStatus } from "./rules";

const REFRESH_MS = 30_000;
const COMPLETE_SHOWN_MS = 6_000;

export interface WebPage {
  id: string | number;
  title: string;
  url: string;
  domain: string;
  word_count: number;
}

export interface Library {
  stats?: KnowledgeStats;
  loading: boolean;
  error: string;
  updatedAt?: Date;
  sources: DataSource[];
  pages: WebPage[];
  pageCount: number;
  ocr?: { available: boolean; pdfium_ready: boolean };
  status: ScanStatus;
  scanError: string;
  progress?: ScanProgress;
  removing: ReadonlySet<string>;
  addProblem: string;
  refresh: () => void;
  addFolder: () => void;
  removeFolder: (path: string) => void;
}

export function useLibrary(deviceId: string, rereadDashboard: () => void): Library {
  const [stats, setStats] = useState<KnowledgeStats | undefined>();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [updatedAt, setUpdatedAt] = useState<Date | undefined>();
  const [sources, setSources] = useState<DataSource[]>([]);
  const [pages, setPages] = useState<WebPage[]>([]);
  const [pageCount, setPageCount] = useState(0);
  const [ocr, setOcr] = useState<Library["ocr"]>();
  const [status, setStatus] = useState<ScanStatus>("idle");
  const [scanError, setScanError] = useState("");
  const [progress, setProgress] = useState<ScanProgress | undefined>();
  const [removing, setRemoving] = useState<ReadonlySet<string>>(new Set());
  const [addProblem, setAddProblem] = useState("");
  const backToIdle = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const dashboard = useRef(rereadDashboard);
  dashboard.current = rereadDashboard;

  const refreshStats = useCallback(() => {
    setLoading(true);
    setError("");
    invoke("get_knowledge_stats", { deviceId })
      .then((answer) => {
        setStats(answer as KnowledgeStats);
        setUpdatedAt(new Date());
      }, (failure) => {
        console.error("Failed to fetch knowledge stats:", failure);
        setError(failureText(failure));
      })
      .finally(() => setLoading(false));
  }, [deviceId]);

  const refresh = useCallback(() => {
    refreshStats();
    dashboard.current();
  }, [refreshStats]);

  const refreshSources = useCallback(() => {
    invoke("get_data_sources").then(
      (answer) => Array.isArray(answer) && setSources(answer as DataSource[]),
      (failure) => console.error("Failed to load data sources:", failure),
    );
  }, []);

  const refreshPages = useCallback(async () => {
    const recent = await invoke("get_web_archive_recent", { limit: 50 }).catch(() => []);
    setPages(Array.isArray(recent) ? (recent as WebPage[]) : []);
    setPageCount(Number(await invoke("count_web_archive_pages").catch(() => 0)) || 0);
  }, []);

  useEffect(() => {
    // The dashboard fetches itself when first drawn; later it is read with the rest.
    refreshStats();
    refreshSources();
    void refreshPages();
    const timer = setInterval(() => {
      refresh();
      refreshSources();
      void refreshPages();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh, refreshStats, refreshSources, refreshPages]);

  // A pass ends with the scanner's word, or when its figures stand still with
  // nothing under way: a folder added later gets no word of its own.
  const scanning = useRef(false);
  scanning.current = status === "scanning";
  const lastReport = useRef<ScanProgress | undefined>(undefined);
  const passEnded = useCallback(() => {
    setStatus("complete");
    setScanError("");
    refresh();
    refreshSources();
    clearTimeout(backToIdle.current);
    backToIdle.current = setTimeout(() => setStatus((now) => (now === "complete" ? "idle" : now)), COMPLETE_SHOWN_MS);
  }, [refresh, refreshSources]);

  useEffect(() => {
    invoke("get_ocr_status").then((answer) => setOcr(answer as Library["ocr"]), () => undefined);
    const releases = [
      subscribe("file_scan_progress", (payload) => {
        const report = payload as ScanProgress;
        const previous = lastReport.current;
        lastReport.current = report;
        setProgress(report);
        setUpdatedAt(new Date());
        if (scanUnderWay(report)) {
          setStatus("scanning");
          setScanError("");
        } else if (scanning.current && previous && sameFigures(previous, report)) {
          passEnded();
        }
      }),
      subscribe("file_scan_complete", passEnded),
      subscribe("file_scan_error", (payload) => {
        setStatus("error");
        setScanError(typeof payload === "string" && payload ? payload : text("library.pulse.scanFailed"));
      }),
      subscribe("fleet_synced", refresh),
      subscribe("index_stage_event", (payload) => {
        if ((payload as { kind?: string } | null)?.kind === "complete") refresh();
      }),
    ];
    return () => releases.forEach((release) => release());
  }, [refresh, passEnded]);

  useEffect(() => () => clearTimeout(backToIdle.current), []);

  const addFolder = () => {
    setAddProblem("");
    shell.open({ directory: true, multiple: false, title: text("library.folders.pick") })
      .then(async (chosen) => {
        if (typeof chosen !== "string" || !chosen) return;
        try {
          await invoke("add_data_source", { path: chosen });
        } catch (failure) {
          // The person typed or picked this path: say what is wrong with it, not the core's words.
          const missing = failureText(failure) === "Directory does not exist";
          setAddProblem(text(missing ? "addFolder.missing" : "addFolder.failed", { path: chosen }));
          throw failure;
        }
        setStatus("scanning");
        setScanError("");
        refresh();
      })
      .catch((failure) => console.error("Failed to add data source:", failure));
  };

  const removeFolder = (path: string) => {
    setRemoving((paths) => new Set(paths).add(path));
    invoke("remove_data_source", { path })
      .then(() => {
        refresh();
        refreshSources();
      }, (failure) => console.error("Failed to remove data source:", failure))
      .finally(() => setRemoving((paths) => {
        const next = new Set(paths);
        next.delete(path);
        return next;
      }));
  };

  return {
    stats, loading, error, updatedAt, sources, pages, pageCount, ocr, status, scanError, progress, removing, addProblem,
    refresh, addFolder, removeFolder,
  };
}
