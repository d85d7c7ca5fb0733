// The page history: what was read and watched in the web tabs, latest first
// under day headings, with filters, a keep toggle and forgetting on each row.
// Edits show at once; a failed one reloads the list from the application.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../bridge";
import { FILTERS, clock, hasMarks, passes, played, readHistory, snippetPieces, withDays, type Filter, type HistoryRow } from "./reading";

export interface HistoryHandlers {
  open: (url: string) => void;
  play?: (urls: string[]) => void;
  reopen?: () => void;
  read?: (row: HistoryRow) => void;
}

const CHIP = "rounded-full border px-3 py-0.5 text-sm";
const SMALL = "rounded-md px-2 py-0.5 text-xs hover:bg-[var(--bg-secondary)]";

export function PageHistory({ active, handlers }: { active: boolean; handlers: HistoryHandlers }) {
  const { t, i18n } = useTranslation();
  const [rows, setRows] = useState<HistoryRow[] | null>(null);
  const [filter, setFilter] = useState<Filter>("all");
  const [info, setInfo] = useState(false);

  const load = useCallback(() => {
    invoke("web_history").then((answer) => setRows(readHistory(answer)), () => setRows([]));
  }, []);
  useEffect(() => {
    if (active) load();
  }, [active, load]);

  const change = (url: string, edit: (row: HistoryRow) => HistoryRow | null) =>
    setRows((list) => (list ?? []).flatMap((row) => (row.url === url ? [edit(row)].filter((r): r is HistoryRow => r !== null) : [row])));

  const toggleKeep = (row: HistoryRow) => {
    change(row.url, (r) => ({ ...r, kept: !row.kept }));
    invoke(row.kept ? "web_unkeep" : "web_keep_url", { url: row.url }).catch(load);
  };
  const forget = (row: HistoryRow) => {
    const stays = row.note !== "" || row.highlights > 0;
    change(row.url, (r) => (stays ? { ...r, kept: false, read: false } : null));
    setInfo(stays);
    invoke("web_forget_page", { url: row.url }).catch(load);
  };

  const shown = (rows ?? []).filter((row) => passes(row, filter));
  const watched = (rows ?? []).filter((row) => passes(row, "watched"));
  const dayName = (day: string) => {
    if (day === "today") return t("web.home.today");
    if (day === "yesterday") return t("web.home.yesterday");
    return new Date(`${day}T00:00:00`).toLocaleDateString(i18n.language, { dateStyle: "long" });
  };

  return (
    <div data-page-history className="flex flex-col gap-2 py-2">
      <div className="flex flex-wrap items-center gap-2" role="group" aria-label={t("nav.web")}>
        {FILTERS.map((name) => (
          <button key={name} type="button" aria-pressed={filter === name} onClick={() => setFilter(name)}
            className={`${CHIP} ${filter === name ? "bg-[var(--known-chip)]" : ""}`}>{t(`web.home.${name}`)}</button>
        ))}
        <span className="flex-1" />
        {handlers.play && watched.length > 0 && (
          <button type="button" className={CHIP} onClick={() => handlers.play?.(watched.map((row) => row.open))}>
            ▶ {t("web.home.playWatched")}
          </button>
        )}
        {handlers.reopen && (
          <button type="button" className={CHIP} onClick={() => handlers.reopen?.()}>{t("web.home.reopen")}</button>
        )}
      </div>
      {info && <p className="text-xs text-[var(--fg-secondary)]">{t("web.home.wordsStay")}</p>}
      {rows !== null && shown.length === 0 && <p className="text-sm text-[var(--fg-secondary)]">{t("web.home.empty")}</p>}
      <ul className="flex flex-col">
        {withDays(shown, Date.now()).map(({ row, heading }) => (
          <li key={row.url} data-history-row={row.url}>
            {heading && <h3 className="pb-1 pt-3 text-xs font-semibold text-[var(--fg-secondary)]">{dayName(heading)}</h3>}
            <div className="flex items-start gap-2 rounded-lg px-2 py-1 hover:bg-[var(--bg-secondary)]">
              <button type="button" className="min-w-0 flex-1 text-left" title={row.url}
                onClick={() => (row.kind === "page" && handlers.read ? handlers.read(row) : handlers.open(row.open))}>
                <Row row={row} />
              </button>
              <button type="button" className={SMALL} aria-pressed={row.kept}
                title={t(row.kept ? "web.home.unkeep" : "web.home.keep")} onClick={() => toggleKeep(row)}>
                {row.kept ? "★" : "☆"} {t(row.kept ? "web.home.kept" : "web.home.keep")}
              </button>
              <button type="button" className={SMALL} onClick={() => forget(row)}>{t("box.forget")}</button>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Row({ row }: { row: HistoryRow }) {
  const { t } = useTranslation();
  const page = row.kind === "page";
  const share = played(row);
  const times = !page && row.duration > 0 ? ` · ${clock(row.position)} / ${clock(row.duration)}` : "";
  return (
    <>
      <span className="flex items-center gap-2">
        <span aria-hidden>{page ? "🌐" : "▶"}</span>
        <span className="truncate font-medium">{row.title || row.url}</span>
      </span>
      <span className="block truncate text-xs text-[var(--fg-secondary)]">{(page ? row.domain : row.channel || row.domain) + times}</span>
      {share !== null && (
        <span className="mt-1 block h-0.5 w-full rounded bg-[var(--bg-secondary)]">
          <span className="block h-full rounded bg-[var(--accent,#0a84ff)]" style={{ width: `${share * 100}%` }} />
        </span>
      )}
      {row.snippet && <Snippet text={row.snippet} />}
      {hasMarks(row) && (
        <span className="flex items-center gap-2 text-xs">
          {row.liked && <span className="text-red-500" aria-hidden>♥</span>}
          {row.highlights > 0 && <span>🖍 {t("web.home.highlights", { count: row.highlights })}</span>}
          {row.note && <span className="truncate">{row.note}</span>}
        </span>
      )}
    </>
  );
}

// Found words stand out; the snippet is page text, drawn as text nodes only.
export function Snippet({ text }: { text: string }) {
  return (
    <span className="line-clamp-2 block text-xs" data-snippet>
      {snippetPieces(text).map((piece, index) => (piece.marked ? <b key={index}>{piece.text}</b> : <span key={index}>{piece.text}</span>))}
    </span>
  );
}
