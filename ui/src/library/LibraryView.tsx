// What the engine holds for this machine: the folders it indexes, live scan
// progress, totals and the breakdowns of the file dashboard.
import { useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { openFile } from "../openFile";
import { groupedNumber, kindSymbol, kindWord, longSize, shortSize, timeAgo } from "../format";
import { boxShortcut } from "../platform";
import { invoke } from "../bridge";
import { Icon } from "../box/Icon";
import { useFileDashboard, type DashboardStore } from "./dashboard";
import { GroupDialog, type Group } from "./GroupDialog";
import { IndexStrip } from "./IndexStrip";
import {
  barPercent, derive, progressBar, progressLine, pulse, recognitionLine, tagTiles, trackingLine,
  type CategoryCount, type Derived, type FileDashboard, type Tile,
} from "./rules";
import { useLibrary, type Library } from "./useLibrary";

const BUTTON = "rounded-lg border px-3 py-1 text-sm hover:bg-[var(--bg-secondary)] disabled:opacity-50";
const openSearch = () => window.dispatchEvent(new CustomEvent("open:search"));

function pressable(run: () => void) {
  return {
    role: "button",
    tabIndex: 0,
    onClick: run,
    onKeyDown: (event: KeyboardEvent) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      run();
    },
  };
}

function Panel({ title, line, children }: { title: string; line?: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border p-4">
      <h3 className="font-semibold">{title}</h3>
      {line && <p className="mb-2 text-sm text-[var(--fg-secondary)]">{line}</p>}
      {children}
    </section>
  );
}

function BarRows({ rows, total, empty, open }: { rows: CategoryCount[]; total: number; empty: string; open: (row: CategoryCount) => void }) {
  if (rows.length === 0) return <p className="text-sm">{empty}</p>;
  const counts = rows.map((row) => row.count);
  return (
    <ul className="space-y-1">
      {rows.map((row) => (
        <li key={row.key} data-bar={row.key} {...pressable(() => open(row))} className="cursor-pointer text-sm">
          <div className="flex gap-2">
            <span aria-hidden>{kindSymbol(row.key)}</span>
            <span className="flex-1 truncate">{row.label}</span>
            <span>{groupedNumber(row.count)}</span>
            {row.size_bytes > 0 && <span className="text-[var(--fg-secondary)]">{shortSize(row.size_bytes)}</span>}
          </div>
          <div className="h-1 rounded bg-sky-500" style={{ width: `${barPercent(row.count, total, counts)}%` }} />
        </li>
      ))}
    </ul>
  );
}

function Header({ library }: { library: Library }) {
  const { t } = useTranslation();
  return (
    <header className="flex items-start justify-between">
      <div>
        <h2 className="flex items-center gap-2 text-[24px] font-semibold">
          {t("library.title")}
          <span className="rounded-full border px-2 text-xs font-normal"><span className="text-emerald-500">●</span> {t("library.local")}</span>
        </h2>
        <p className="text-sm text-[var(--fg-secondary)]">{t("library.lead")}</p>
      </div>
      <div className="text-right text-xs">
        <p>{t("library.updated")}</p>
        <p>{library.updatedAt?.toLocaleTimeString() ?? "—"}</p>
        <button title={t("library.refresh")} aria-label={t("library.refresh")} disabled={library.loading} onClick={library.refresh}
          className={library.loading ? "animate-spin" : ""}><Icon name="refresh" /></button>
      </div>
    </header>
  );
}

function Welcome({ derived, library }: { derived: Derived; library: Library }) {
  const { t } = useTranslation();
  const keys = boxShortcut();
  return (
    <section className="rounded-xl border p-4">
      <span className="rounded-full border px-2 text-xs">{t("library.welcome.chip")}</span>
      <h3 className="mt-2 text-lg font-semibold">{t("library.welcome.heading")}</h3>
      <p className="text-sm">{t("library.welcome.line", { keys })}</p>
      <div className="mt-2 flex gap-2">
        <button className={BUTTON} onClick={openSearch}>{t("library.welcome.open", { keys })}</button>
        <button className={BUTTON} onClick={library.addFolder}>{t(derived.empty ? "library.welcome.addFirst" : "library.welcome.add")}</button>
      </div>
    </section>
  );
}

const PULSE_ICONS = { error: "⚠", complete: "✓", scanning: "〜", idle: "✦" };

function Pulse({ derived, library }: { derived: Derived; library: Library }) {
  const { status, progress, ocr, stats } = library;
  const words = pulse(status, derived, library.scanError, stats);
  const tone = status === "error" ? "border-red-400 bg-red-50" : status === "complete" ? "border-emerald-400 bg-emerald-50" : "";
  const folders = library.sources.length || stats?.data_sources.length || 0;
  const recognition = ocr && recognitionLine(ocr);
  const toneClass = { green: "text-emerald-600", amber: "text-amber-600", red: "text-red-600" };
  const { t } = useTranslation();
  return (
    <section data-pulse={status} className={`rounded-xl border p-4 ${tone}`}>
      <div className="flex justify-between gap-4">
        <div>
          <p className="text-xs"><span aria-hidden className={status === "scanning" ? "animate-pulse" : ""}>{PULSE_ICONS[status]}</span> {t("library.pulse.label")}</p>
          <h3 className="font-semibold">{words.heading}</h3>
          <p className="text-sm">{words.line}</p>
        </div>
        <div className="text-right text-sm">
          <button className={BUTTON} onClick={openSearch}>{t("library.pulse.searchNow")}</button>
          {derived.hasSources && <p>{trackingLine(folders)}</p>}
        </div>
      </div>
      {progress && (status === "scanning" || status === "complete") && (
        <div className="mt-2">
          <div className="h-2 rounded bg-[var(--bg-secondary)]">
            <div data-progress className="h-2 rounded bg-sky-500" style={{ width: `${progressBar(progress)}%` }} />
          </div>
          <p className="text-xs">{progressLine(progress, status, derived.files)}</p>
        </div>
      )}
      {recognition && <p className={`mt-2 text-xs ${toneClass[recognition.tone]}`}>{recognition.text}</p>}
    </section>
  );
}

function Card({ card, title, value, line }: { card?: string; title: string; value: string; line: string }) {
  return (
    <div data-card={card} className="rounded-xl border p-3">
      <p className="text-xs text-[var(--fg-secondary)]">{title}</p>
      <p data-card-value className="text-xl font-semibold">{value}</p>
      <p data-card-line className="text-xs">{line}</p>
    </div>
  );
}

function Cards({ library, dashboard }: { library: Library; dashboard: DashboardStore }) {
  const { t } = useTranslation();
  const { stats, loading } = library;
  const data = dashboard.data;
  const waiting = "...";
  const photos = data?.formats.find((row) => row.key === "photos");
  const allFiles = data?.totals.total_files ?? 0;
  const health = data?.health;
  const reading = t("library.cards.readingIndex");
  const photoLine = !data ? reading
    : !photos || allFiles === 0 ? t("library.cards.photos.none")
    : t("library.cards.photos.share", { percent: Math.round((photos.count / allFiles) * 100), size: longSize(photos.size_bytes) });
  const recognised = health && health.total > 0 ? Math.round((health.classified / health.total) * 100) : 0;
  return (
    <div className="grid grid-cols-1 gap-3 md:grid-cols-2 lg:grid-cols-3">
      <Card card="files" title={t("library.cards.files.title")} value={data ? groupedNumber(allFiles) : waiting}
        line={t(allFiles > 0 ? "library.cards.files.some" : "library.cards.files.none")} />
      <Card card="photos" title={t("library.cards.photos.title")} value={data ? groupedNumber(photos?.count ?? 0) : waiting} line={photoLine} />
      <Card card="pages" title={t("library.cards.pages.title")} value={loading ? waiting : groupedNumber(library.pageCount)}
        line={t(library.pageCount > 0 ? "library.cards.pages.some" : "library.cards.pages.none")} />
      <Card card="chats" title={t("library.cards.chats.title")} value={groupedNumber(stats?.total_chat_threads ?? 0)} line={t("library.cards.chats.line")} />
      <Card card="managed" title={t("library.cards.managed.title")} value={data ? longSize(data.totals.total_size_bytes) : waiting}
        line={data ? t("library.cards.managed.line", { files: groupedNumber(allFiles) }) : reading} />
      <Card card="recognised" title={t("library.cards.recognised.title")} value={health ? `${recognised}%` : waiting}
        line={health ? t("library.cards.recognised.line", { classified: groupedNumber(health.classified), total: groupedNumber(health.total) }) : reading} />
      <Card card="unread" title={t("library.cards.failed.title")} value={health ? groupedNumber(health.failed) : waiting}
        line={!health ? reading : t(health.failed === 0 ? "library.cards.failed.none" : "library.cards.failed.some")} />
    </div>
  );
}

function Breakdown({ data, open }: { data: FileDashboard; open: (group: Group) => void }) {
  const tiles = tagTiles(data);
  const formats = data.formats.map((row) => ({ ...row, label: kindWord(row.key, row.label) }));
  const total = data.totals.total_files;
  const wasted = data.duplicates.reduce((sum, group) => sum + group.wasted_bytes, 0);
  const { health } = data;
  const { t, i18n } = useTranslation();
  // A tile opens under its key, which English shows as it is.
  const tileName = (tile: Tile) => (tile.yours ? tile.label : kindWord(tile.key, tile.label));
  const groupName = (tile: Tile) => (i18n.language === "zh" ? tileName(tile) : tile.key);
  return (
    <>
      <Panel title={t("library.found.title")} line={t(tiles.length === 0 ? "library.found.noneLine" : "library.found.line")}>
        {tiles.length === 0 ? <p className="text-sm">{t("library.found.none")}</p> : (
          <div className="grid grid-cols-2 gap-2 md:grid-cols-3 lg:grid-cols-4">
            {tiles.map((tile) => (
              <div key={tile.key} data-tile={tile.key} {...pressable(() => open({ axis: "tag", key: tile.key, label: groupName(tile) }))}
                className="cursor-pointer rounded-lg border p-2 text-sm">
                <span aria-hidden>{kindSymbol(tile.key)}</span> <b>{groupedNumber(tile.count)}</b> {tileName(tile)}
                {tile.yours && <span title={t("library.found.yoursHint")} className="ml-1 rounded border px-1 text-[10px]">{t("library.found.yours")}</span>}
                {tile.size_bytes > 0 && <span className="ml-1 text-xs">{shortSize(tile.size_bytes)}</span>}
              </div>
            ))}
          </div>
        )}
      </Panel>
      <Panel title={t("library.formats.title")} line={t("library.formats.line")}>
        <BarRows rows={formats} total={total} empty={t("library.formats.none")}
          open={(row) => open({ axis: "format", key: row.key, label: row.label })} />
      </Panel>
      {data.cameras.length > 0 && (
        <Panel title={t("library.cameras.title")} line={t("library.cameras.line")}>
          <BarRows rows={data.cameras} total={total} empty="" open={(row) => open({ axis: "camera", key: row.key, label: row.label })} />
        </Panel>
      )}
      <div className="grid gap-3 lg:grid-cols-2">
        <Panel title={t("library.duplicates.title")} line={wasted > 0
          ? t("library.duplicates.recoverable", { size: shortSize(wasted) })
          : t("library.duplicates.line")}>
          {data.duplicates.length === 0 ? <p className="text-sm">{t("library.duplicates.none")}</p> : data.duplicates.map((group) => (
            <div key={group.content_hash} title={t("library.duplicates.showAll", { copies: group.copies })} className="cursor-pointer text-sm"
              {...pressable(() => open({ axis: "duplicate", key: group.content_hash, label: t("library.duplicates.copiesOf", { name: group.sample_name }) }))}>
              <span>{group.sample_name}</span>{" "}
              <span className="text-[var(--fg-secondary)]">{t("library.duplicates.wasted", { copies: group.copies, size: shortSize(group.wasted_bytes) })}</span>
            </div>
          ))}
        </Panel>
        <Panel title={t("library.busiest.title")} line={t("library.busiest.line")}>
          <BarRows rows={data.top_directories} total={total} empty={t("library.busiest.none")}
            open={(row) => open({ axis: "directory", key: row.key, label: row.label })} />
        </Panel>
      </div>
      {health.failed > 0 && health.top_errors.length > 0 && (
        <Panel title={t("library.unreadable.title")}
          line={t("library.unreadable.line", { failed: groupedNumber(health.failed), total: groupedNumber(health.total) })}>
          {health.top_errors.map((row) => (
            <p key={row.reason} className="flex justify-between font-mono text-xs"><span>{row.reason}</span><span>{groupedNumber(row.count)}</span></p>
          ))}
        </Panel>
      )}
    </>
  );
}

function DashboardPanels({ dashboard, open }: { dashboard: DashboardStore; open: (group: Group) => void }) {
  const { t } = useTranslation();
  if (dashboard.error) {
    return (
      <section role="alert" className="rounded-xl border border-red-400 bg-red-50 p-4">
        <h3 className="font-semibold text-red-700">{t("library.indexError.title")}</h3>
        <p className="font-mono text-xs">{dashboard.error}</p>
        <p className="text-sm">{t("library.indexError.why")}</p>
        <button className={BUTTON} onClick={dashboard.refetch}>{t("library.indexError.retry")}</button>
      </section>
    );
  }
  return dashboard.data ? <Breakdown data={dashboard.data} open={open} /> : null;
}

function GettingStarted() {
  const { t } = useTranslation();
  const keys = boxShortcut();
  return (
    <section>
      <h3 className="font-semibold">{t("library.start.title")}</h3>
      <div className="grid gap-3 md:grid-cols-3">
        {["pick", "run", "ask"].map((step) => (
          <Card key={step} title="" value={t(`library.start.${step}.title`)} line={t(`library.start.${step}.line`, { keys })} />
        ))}
      </div>
    </section>
  );
}

function RecentPages({ library }: { library: Library }) {
  const pages = library.pages.slice(0, 5);
  const { t } = useTranslation();
  if (pages.length === 0) return null;
  return (
    <Panel title={t("library.browsing.title")} line={t("library.browsing.line")}>
      {pages.map((page) => (
        <div key={String(page.id)} className="text-sm">
          <p className="truncate">{page.title || page.url}</p>
          <p className="text-xs text-[var(--fg-secondary)]">{t("library.browsing.words", { domain: page.domain, words: groupedNumber(page.word_count) })}</p>
        </div>
      ))}
    </Panel>
  );
}

function RecentFiles({ library }: { library: Library }) {
  const files = library.stats?.recent_files.slice(0, 10) ?? [];
  const { t } = useTranslation();
  if (files.length === 0) return null;
  return (
    <Panel title={t("library.recent.title")} line={t("library.recent.line")}>
      <button className="text-sm underline" onClick={openSearch}>{t("library.recent.search")}</button>
      {files.map((file) => (
        <div key={file.path} title={t("library.recent.open", { name: file.name })} className="flex cursor-pointer gap-2 text-sm"
          {...pressable(() => void invoke("open_file_path", { path: file.path }))}>
          <div className="min-w-0 flex-1">
            <p className="truncate">{file.name}</p>
            <p className="truncate text-xs text-[var(--fg-secondary)]">{file.path}</p>
          </div>
          <span className="text-xs">{longSize(file.size_bytes)}</span>
          <span className="text-xs">{timeAgo(file.indexed_at)}</span>
        </div>
      ))}
    </Panel>
  );
}

function Folders({ library }: { library: Library }) {
  const folders = library.stats?.data_sources ?? [];
  const { t } = useTranslation();
  if (folders.length === 0) return null;
  return (
    <Panel title={t("library.folders.title")} line={t("library.folders.line")}>
      <button className={BUTTON} title={t("library.folders.addHint")} onClick={library.addFolder}>{t("library.folders.add")}</button>
      <ul className="max-h-[600px] overflow-auto">
        {folders.map((folder) => {
          const removing = library.removing.has(folder.path);
          return (
            <li key={folder.path} data-folder={folder.path} className="flex items-center gap-2 py-1 text-sm">
              <Icon name="folder" className={folder.enabled ? "text-[var(--accent)]" : ""} />
              <div className="min-w-0 flex-1">
                <p className="truncate">{folder.path.split("/").filter(Boolean).pop() || folder.path}</p>
                <p className="truncate text-xs text-[var(--fg-secondary)]">{folder.path}</p>
              </div>
              <span className="rounded border px-1 text-[10px]">{t(folder.source === "auto-discovered" ? "library.folders.auto" : "library.folders.custom")}</span>
              <span title={t(folder.enabled ? "library.folders.active" : "library.folders.disabled")} className={folder.enabled ? "text-emerald-500" : "text-gray-400"}>●</span>
              <button title={t("library.folders.remove")} aria-label={t("library.folders.remove")} disabled={removing}
                onClick={() => library.removeFolder(folder.path)}>{removing ? <span className="animate-spin">◌</span> : "✕"}</button>
            </li>
          );
        })}
      </ul>
    </Panel>
  );
}

export function LibraryView({ deviceId = "all" }: { deviceId?: string }) {
  const dashboard = useFileDashboard(deviceId);
  const library = useLibrary(deviceId, dashboard.reread);
  const [group, setGroup] = useState<Group | undefined>();
  const derived = derive(library.loading, library.sources, library.stats, dashboard.data);
  const { t } = useTranslation();

  if (!library.stats && library.loading) return <p role="status">{t("library.preparing")}</p>;
  if (!library.stats && library.error) {
    return (
      <section role="alert">
        <h3 className="font-semibold">{t("library.failed")}</h3>
        <p>{library.error}</p>
        <button className={BUTTON} onClick={library.refresh}>{t("library.retry")}</button>
      </section>
    );
  }
  return (
    <div data-library className="space-y-4">
      <Header library={library} />
      {library.addProblem && <p role="alert" className="text-sm text-red-600">{library.addProblem}</p>}
      <Welcome derived={derived} library={library} />
      <Pulse derived={derived} library={library} />
      <IndexStrip />
      {derived.empty && <GettingStarted />}
      {derived.warming && (
        <div data-warming>
          <Panel title={t("library.warming.title")} line={t("library.warming.line")}>
            <button className={BUTTON} onClick={library.refresh}>{t("library.warming.refresh")}</button>
          </Panel>
        </div>
      )}
      <Cards library={library} dashboard={dashboard} />
      <DashboardPanels dashboard={dashboard} open={setGroup} />
      <RecentPages library={library} />
      <div className="grid gap-3 lg:grid-cols-2">
        <RecentFiles library={library} />
        <Folders library={library} />
      </div>
      {group && <GroupDialog group={group} deviceId={deviceId} onClose={() => setGroup(undefined)} />}
    </div>
  );
}
