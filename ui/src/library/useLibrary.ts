// The library view's live data: statistics, folders, saved pages, whether
// pictures can be read, and the scan's progress from the core's events. The
// file dashboard is fetched again on every refresh but the header's, after a
// folder changes and whenever a stage finishes a pass, so its cards never lag
// behind what was read.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, shell, subscribe } from "../bridge";
import { text } from "../i18n";
import { failureText } from "../wording";
import type { DataSource, KnowledgeStats, ScanProgress, ScanStatus } from "./rules";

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
  refreshStats: () => void;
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
    const refresh = () => {
      refreshStats();
      refreshSources();
      void refreshPages();
    };
    refresh();
    // The dashboard fetches itself when first drawn; later it is read with the rest.
    const timer = setInterval(() => {
      refresh();
      dashboard.current();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [refreshStats, refreshSources, refreshPages]);

  useEffect(() => {
    invoke("get_ocr_status").then((answer) => setOcr(answer as Library["ocr"]), () => undefined);
    const releases = [
      subscribe("file_scan_progress", (payload) => {
        setProgress(payload as ScanProgress);
        setStatus("scanning");
        setScanError("");
        setUpdatedAt(new Date());
      }),
      subscribe("file_scan_error", (payload) => {
        setStatus("error");
        setScanError(typeof payload === "string" && payload ? payload : text("library.pulse.scanFailed"));
      }),
      subscribe("fleet_synced", () => {
        refreshStats();
        dashboard.current();
      }),
      subscribe("index_stage_event", (payload) => {
        if ((payload as { kind?: string } | null)?.kind === "complete") dashboard.current();
      }),
    ];
    return () => releases.forEach((release) => release());
  }, [refreshStats]);

  useEffect(() => {
    const release = subscribe("file_scan_complete", () => {
      setStatus("complete");
      setScanError("");
      refreshStats();
      refreshSources();
      dashboard.current();
      clearTimeout(backToIdle.current);
      backToIdle.current = setTimeout(() => setStatus((now) => (now === "complete" ? "idle" : now)), COMPLETE_SHOWN_MS);
    });
    return () => {
      release();
      clearTimeout(backToIdle.current);
    };
  }, [refreshStats, refreshSources]);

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
        refreshStats();
        dashboard.current();
      })
      .catch((failure) => console.error("Failed to add data source:", failure));
  };

  const removeFolder = (path: string) => {
    setRemoving((paths) => new Set(paths).add(path));
    invoke("remove_data_source", { path })
      .then(() => {
        refreshStats();
        refreshSources();
        dashboard.current();
      }, (failure) => console.error("Failed to remove data source:", failure))
      .finally(() => setRemoving((paths) => {
        const next = new Set(paths);
        next.delete(path);
        return next;
      }));
  };

  return {
    stats, loading, error, updatedAt, sources, pages, pageCount, ocr, status, scanError, progress, removing, addProblem,
    refreshStats, addFolder, removeFolder,
  };
}
